#pragma once
// A fast reader for the one large document the system reads on a hot path: an object whose member
// `key` is an array of arrays of numbers, such as the engine's embedding answer
// {"model":"m","embeddings":[[0.1,-0.2],[...]],"total_duration":123}.
//
// It handles only the plain form of such a document: ASCII keys and texts without escapes, other
// members holding a text or a number, no member named twice, nothing after the object. Whatever it
// does not handle (and every malformed document) makes it answer nullopt, and the caller decodes the
// document with the record reader instead, which also gives the error. For every document it does
// handle, it gives exactly what decoding a record with a required `std::vector<std::vector<float>>`
// field under that key gives: each number read as the nearest 64-bit value, then narrowed with
// kinds::F32::narrow.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wire_types {

using FloatRows = std::vector<std::vector<float>>;

std::optional<FloatRows> read_float_rows(std::string_view document, std::string_view key);

// Appends the rows, each as the compact writer writes a std::vector<float> ("[1.5,-0.25]": each float
// with its own shortest digits as format_f32 gives them, a float that is not finite as null),
// separated by commas; with `continued`, a comma goes before the first row too (rows that follow
// others in the same array). "[" + rows + "]" is the writer's text of the whole list.
void append_float_rows(std::string& out, const FloatRows& rows, bool continued = false);

// The number token `text` (the whole of it) as the record reader reads it into a double; nullopt
// when the token is not one this reader handles (malformed, out of range, or beyond the exact
// conversions below).
std::optional<double> read_plain_number(std::string_view text);

}  // namespace wire_types
