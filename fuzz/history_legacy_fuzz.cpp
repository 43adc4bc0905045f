// Fuzz target for the readers of a project's older JSON history (stored files from outside): the
// JSON-lines conversation file and the index file. Any input must be read or skipped, never crash or
// hang; every message read writes back and reads again to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "history/legacy_reader.hpp"
#include "wire_types/json/record.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The import reads only files that are valid UTF-8.
  if (text::is_valid_utf8(input)) {
    for (const auto& m : history::parse_legacy_messages(input)) {
      auto line = wire_types::to_compact(m);
      check(line.ok());
      check(line.value().find('\n') == std::string::npos);
      auto again = history::parse_legacy_messages(line.value());
      check(again.size() == 1 && again.front() == m);
    }
  }

  if (auto index = history::parse_legacy_index(input)) {
    for (const auto& c : index->conversations) {
      check(!c.id.empty());
      (void)history::names_plain_file(c.id);
    }
    check(!index->active || !index->active->empty());
  }
  (void)history::names_plain_file(input);
  return 0;
}
