// Fuzz target for the JSON reader: any input must decode or fail with a positioned error, never crash,
// hang or overflow the stack; what decodes as a JSON value must come back unchanged from the writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "decode_checks.hpp"
#include "support/wire_test_records.hpp"
#include "wire_types/chat.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/graph.hpp"
#include "wire_types/history.hpp"
#include "wire_types/ollama.hpp"
#include "wire_types/queries.hpp"
#include "wire_types/json/float_rows.hpp"
#include "wire_types/json/query.hpp"
#include "wire_types/json/record.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using fuzz_checks::check;
using fuzz_checks::check_error;

template <class T>
void decode_all_ways(std::string_view input) {
  auto decoded = wire_types::decode_json<T>(input);
  check_error(decoded, input);
  // Decoding a body in place (any text may take its buffer) gives the same value or the same error.
  std::string body(input);
  auto taken = wire_types::decode_json_taking<T>(body, 1);
  check(taken.ok() == decoded.ok());
  if (decoded) {
    auto a = wire_types::to_compact(taken.value());
    auto b = wire_types::to_compact(decoded.value());
    check(a.ok() == b.ok() && (!a.ok() || a.value() == b.value()));
  } else {
    check(taken.error().to_string() == decoded.error().to_string() && taken.error().category == decoded.error().category);
  }
  auto doc = wire_types::decode_document<T>(input);
  check_error(doc, input);
  if (doc) {
    // What was read writes and reads back.
    auto text = wire_types::to_compact(*doc);
    check(text.ok());
    check(wire_types::decode_document<T>(text.value()).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  auto value = wire_types::decode_document<wire_types::JsonValue>(input);
  check_error(value, input);
  if (value) {
    for (auto text : {wire_types::to_compact(*value), wire_types::to_pretty(*value)}) {
      check(text.ok());
      auto back = wire_types::decode_document<wire_types::JsonValue>(text.value());
      check(back.ok() && back.value() == *value);
    }
  }
  decode_all_ways<wire_types::ChatRequest>(input);
  decode_all_ways<wire_types::HistoryRequest>(input);
  decode_all_ways<wire_types::PersistBody>(input);
  decode_all_ways<wire_types::RegisterRequest>(input);
  decode_all_ways<wire_types::EmbedBatchRequest>(input);
  decode_all_ways<wire_types::SetOllamaUrlRequest>(input);
  decode_all_ways<wire_types::TokenizeRequest>(input);
  decode_all_ways<routes::ollama::DeleteRequest>(input);
  // The engine's embedding answer is only read (a number beyond the 32-bit range narrows to infinity,
  // which the writer writes as null, so it does not read back).
  auto answer = wire_types::decode_document<wire_types::OllamaEmbedResponse>(input);
  check_error(answer, input);
  // The fast reader of the same answer gives the record reader's rows, bit for bit, or leaves it.
  if (auto rows = wire_types::read_float_rows(input, "embeddings")) {
    check(answer.ok() && rows->size() == answer.value().embeddings.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const auto& a = (*rows)[i];
      const auto& b = answer.value().embeddings[i];
      check(a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0));
    }
  }
  decode_all_ways<wire_test::Kinds>(input);
  decode_all_ways<wire_test::Enums>(input);
  decode_all_ways<wire_test::Nest>(input);
  decode_all_ways<wire_test::Hardware>(input);
  decode_all_ways<wire_test::Triple>(input);

  std::string message;
  wire_types::RagQuery rag;
  (void)wire_types::read_query(wire_types::RecordOps<wire_types::RagQuery>::info, input, &rag, message);
  wire_types::ForceQuery force;
  (void)wire_types::read_query(wire_types::RecordOps<wire_types::ForceQuery>::info, input, &force, message);
  wire_types::ModelSelectionConfig sel;
  (void)wire_types::read_query(wire_types::RecordOps<wire_types::ModelSelectionConfig>::info, input, &sel, message);
  return 0;
}
