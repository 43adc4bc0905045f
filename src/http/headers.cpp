#include "http/headers.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace http {

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals_ascii(f.first, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::iequals_ascii(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::optional<std::string_view> Headers::first_visible(std::string_view name) const {
  auto v = first(name);
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return v;
}

}  // namespace http
