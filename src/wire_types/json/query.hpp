#pragma once
// Query strings: the application/x-www-form-urlencoded splitter and the reading of the pairs as the
// object form of a record, with the query value syntax of each kind (see decode_query in decode.hpp).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire_types/json/schema.hpp"

namespace wire_types {

// Splits at "&" (empty pieces dropped), then at the first "="; "+" becomes a space, then percent
// escapes are decoded (an invalid one stays as it is) and bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

// Reads the pairs of `query` into `record`: unknown keys dropped, a known key repeated refused
// ("duplicate field `k`") before its value is converted, then the first required field not given
// ("missing field `k`"). False with the message set.
bool read_query(const RecordInfo& info, std::string_view query, void* record, std::string& message);

}  // namespace wire_types
