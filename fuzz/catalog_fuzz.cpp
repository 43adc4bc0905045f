// Fuzz target for the model catalog's readers of outside text: model references and the name rules
// (any bytes, as names arrive from requests and the engine) must give a defined result; a catalog
// document must load or fail with a classified error, never crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/logging.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::apply(logging::Filter::nothing(), false);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Names.
  if (auto ref = model_catalog::parse_model_ref(input)) {
    check(!ref->name.empty());
    check(!ref->tag || !ref->tag->empty());
    check(!ref->name_space || !ref->name_space->empty());
  }
  (void)model_catalog::normalize_name(input);
  if (const auto* entry = model_catalog::lookup(input)) check(!entry->name.empty());
  const std::size_t half = size / 2;
  (void)model_catalog::is_thinking_model(input.substr(0, half), input.substr(half));
  const std::uint32_t window = model_catalog::default_context_window(input.substr(0, half), input.substr(half));
  check(window == 4096 || window == 8192 || window == 32768 || window == 131072 || window == 1000000);
  (void)model_catalog::is_code_model(input);

  // Documents.
  auto doc = model_catalog::read_catalog(input);
  if (doc) {
    check(!doc->models.empty());
    for (const auto& m : doc->models) check(!m.family || !m.family->empty());
  } else {
    check(!doc.error().failure_text().empty());
  }

  // Budget arithmetic on sizes taken from the input.
  if (size >= 16) {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = a << 8 | data[i];
    for (int i = 8; i < 16; ++i) b = b << 8 | data[i];
    const registry::RoleCandidate candidates[] = {{"a", a}, {"b", b}, {"c", a ^ b}};
    if (auto c = registry::pick_for_budget(candidates, b, a, static_cast<std::uint32_t>(a))) {
      check(registry::footprint_mb(c->size_mb, static_cast<std::uint32_t>(a)) <= b);
    }
    (void)registry::pick_with_headroom(registry::HeadroomPick{{candidates, candidates, candidates}, a, b}, a ^ b);
  }
  return 0;
}
