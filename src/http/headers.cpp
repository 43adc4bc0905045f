#include "http/headers.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/text.hpp"

namespace http {

bool is_visible_ascii(std::string_view value) {
  // Through the whole value, which lets the compiler look at many bytes at a time.
  bool invisible = false;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    invisible |= u != '\t' && (u < 0x20 || u > 0x7E);
  }
  return !invisible;
}

void Headers::add(std::string_view name, std::string_view value) {
  const std::size_t need = text_.size() + name.size() + value.size();
  if (need > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("header fields too large");
  const auto at = static_cast<std::uint32_t>(text_.size());
  if (need > text_.capacity()) {
    // Grown into new room before the old goes: `name` and `value` may be views of these very fields.
    std::string grown;
    grown.reserve(std::max(need, 2 * text_.capacity()));
    grown.append(text_).append(name).append(value);
    text_ = std::move(grown);
  } else {
    text_.append(name).append(value);
  }
  spans_.push_back(Span{at, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size())});
}

void Headers::set(std::string_view name, std::string_view value) {
  // Removing keeps the texts, so a name or value taken from these fields is still there to add.
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  // The texts of removed fields stay in the buffer until the fields are cleared.
  std::erase_if(spans_, [&](const Span& s) { return text::iequals_ascii(field(s).name, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const Span& s : spans_) {
    if (s.name_size != name.size()) continue;
    const Field f = field(s);
    if (text::iequals_ascii(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Headers::first_visible(std::string_view name) const {
  auto v = first(name);
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return v;
}

}  // namespace http
