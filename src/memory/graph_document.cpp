#include "memory/graph_document.hpp"

#include <string_view>
#include <tuple>
#include <unordered_set>

#include "path_validation/field_checks.hpp"
#include "wire_types/json/record.hpp"

namespace graph_store {

namespace {

using corvanti::err;
using Done = corvanti::Status<std::string>;

Done check_field(std::string_view label, std::string_view value, std::size_t limit) {
  return path_validation::validate_text_field(label, value, limit);
}

std::uint64_t array_length(const wire_types::JsonValue& document, std::string_view key) {
  if (!document.is_object()) return 0;
  const wire_types::JsonValue* value = document.find(key);
  return value && value->is_array() ? value->as_array().size() : 0;
}

}  // namespace

Done validate_graph(const CpgGraphDto& graph) {
  if (graph.nodes.size() > kMaxNodes) return err("too many nodes (max " + std::to_string(kMaxNodes) + ")");
  if (graph.edges.size() > kMaxEdges) return err("too many edges (max " + std::to_string(kMaxEdges) + ")");
  if (Done checked = check_field("project_path", graph.project_path, kMaxProjectPathBytes); !checked) return checked;
  std::unordered_set<std::string_view> ids;
  ids.reserve(graph.nodes.size());
  for (const CpgNodeDto& node : graph.nodes) {
    for (auto [label, value, limit] : {std::tuple{"node.id", std::string_view(node.id), kMaxNodeIdBytes},
                                       std::tuple{"node_type", std::string_view(node.node_type), kMaxKindBytes},
                                       std::tuple{"node.name", std::string_view(node.name), kMaxNameBytes},
                                       std::tuple{"file_path", std::string_view(node.file_path), kMaxFilePathBytes}}) {
      if (Done checked = check_field(label, value, limit); !checked) return checked;
    }
    if (!ids.insert(node.id).second) return err("duplicate node id: " + node.id);
  }
  for (const CpgEdgeDto& edge : graph.edges) {
    for (auto [label, value, limit] : {std::tuple{"from_node", std::string_view(edge.from_node), kMaxNodeIdBytes},
                                       std::tuple{"to_node", std::string_view(edge.to_node), kMaxNodeIdBytes},
                                       std::tuple{"edge_type", std::string_view(edge.edge_type), kMaxKindBytes}}) {
      if (Done checked = check_field(label, value, limit); !checked) return checked;
    }
    if (!ids.contains(edge.from_node) || !ids.contains(edge.to_node)) {
      return err("edge endpoint missing: " + edge.from_node + " -> " + edge.to_node);
    }
  }
  return corvanti::ok_unit;
}

std::string serialize_graph(const CpgGraphDto& graph) {
  // The graph's own records report no writing failure.
  return wire_types::to_compact(graph).value();
}

ArrayLengths array_lengths(const wire_types::JsonValue& document) {
  return ArrayLengths{array_length(document, "nodes"), array_length(document, "edges")};
}

}  // namespace graph_store
