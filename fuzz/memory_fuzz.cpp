// Fuzz target for what the memory and code-graph stores read: a stored graph document (the snapshot
// text of rag.db, which a restore brings back unchecked) and the request bodies of the memory routes.
// Nothing may crash; a document that reads as a graph writes back to a text that reads as the same
// graph and gives the same text again; the summary's generic counts agree with the graph.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memory/graph_document.hpp"
#include "wire_types/json/record.hpp"
#include "wire_types/memory.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What the reader refuses in a value that it keeps but not in one that it skips: a text that is not
// UTF-8 or holds a lone surrogate escape, a number out of range, nesting past the depth budget.
bool refused_only_when_kept(const wire_types::DecodeError& error) {
  static constexpr std::string_view kinds[] = {
      "invalid unicode code point", "lone leading surrogate in hex escape", "unexpected end of hex escape",
      "number out of range", "recursion limit exceeded"};
  for (std::string_view kind : kinds) {
    if (error.message == kind) return true;
  }
  return false;
}

template <class T>
void read_body(std::string_view input) {
  auto body = wire_types::decode_json<T>(input);
  if (body) {
    auto text = wire_types::to_compact(*body);
    check(text.ok());
    auto again = wire_types::decode_json<T>(text.value());
    check(again.ok() && *again == *body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto graph = wire_types::decode_document<graph_store::CpgGraphDto>(input);
  auto value = wire_types::decode_document<wire_types::JsonValue>(input);
  const graph_store::ArrayLengths lengths = value ? graph_store::array_lengths(*value) : graph_store::ArrayLengths{};
  if (graph) {
    (void)graph_store::validate_graph(*graph);
    const std::string stored = graph_store::serialize_graph(*graph);
    auto back = wire_types::decode_document<graph_store::CpgGraphDto>(stored);
    check(back.ok() && *back == *graph);
    check(graph_store::serialize_graph(*back) == stored);
    // A text that reads as a graph reads as a JSON value with both arrays, unless a member that the
    // graph does not know holds what only a value that is kept is refused for: the graph reader skips
    // such members, checking their syntax alone.
    if (value) {
      check(lengths.nodes == graph->nodes.size() && lengths.edges == graph->edges.size());
    } else {
      check(refused_only_when_kept(value.error()));
    }
  }

  read_body<wire_types::UpsertBody>(input);
  read_body<wire_types::ImportBody>(input);
  read_body<wire_types::ResetBody>(input);
  return 0;
}
