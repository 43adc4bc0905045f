// The catalog's name functions as the model listing calls them, once per installed model: lookup,
// the thinking-model rule and the default context window, over the catalog's own names and over 1,000
// names in the engine's style (namespaces, size and quantisation tags, mixed case, unknown families).
// One name per iteration: the time shown is the time per call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "model_catalog/model_catalog.hpp"

namespace {

// A model name paired with the family string that the family-aware functions take; an empty family
// stands for none.
struct Name {
  std::string name;
  std::string family;
};

// Each catalog model with its first variant's tag after a colon, so front() needs every catalog
// entry to have at least one variant; a missing family becomes the empty string.
const std::vector<Name>& catalog_names() {
  static const std::vector<Name> names = [] {
    std::vector<Name> out;
    for (const auto& m : model_catalog::models()) out.push_back({m.name + ":" + m.variants.front().first, m.family.value_or("")});
    return out;
  }();
  return names;
}

const std::vector<Name>& installed_names() {
  static const std::vector<Name> names = [] {
    const char* bases[] = {"qwen2.5-coder", "Qwen2.5-Coder", "qwen-coder",     "qwen3",          "QWEN3",
                           "qwen2.5",       "llama3.1",      "llama3.2",       "llama3.2-vision", "gemma3",
                           "gemma2",        "mistral",       "mistral-nemo",   "mixtral",        "phi4-mini",
                           "phi3",          "deepseek-r1",   "deepseek-coder", "codellama",      "starcoder2",
                           "nomic-embed-text", "mxbai-embed-large", "granite3-dense", "codestral", "llava",
                           "moondream",     "command-r-plus", "qwen2.5-vl",    "my_custom_model", "smollm2"};
    const char* families[] = {"qwen2", "qwen3", "llama", "gemma3", "phi3", "nomic-bert", ""};
    const char* tags[] = {"latest", "7b", "1.5b", "7b-instruct-q4_K_M", "14b-q8_0", "3b-instruct-fp16", "8x7b"};
    // The empty prefix appears three times, so three names in five carry no namespace.
    const char* prefixes[] = {"", "", "", "library/", "hf.co/someone/"};
    std::vector<Name> out;
    // The index drives each list at its own pace: prefixes and bases every step, tags every third
    // step, families every seventh. For example, i = 3 gives "library/qwen3:7b" with family
    // "qwen2", so family and base are paired independently of each other.
    for (std::size_t i = 0; out.size() < 1000; ++i) {
      std::string name = std::string(prefixes[i % std::size(prefixes)]) + bases[i % std::size(bases)] + ":" +
                         tags[(i / 3) % std::size(tags)];
      out.push_back({std::move(name), families[(i / 7) % std::size(families)]});
    }
    return out;
  }();
  return names;
}

// Calls f on one name per iteration, stepping through the list and wrapping to the start, so a run
// longer than the list repeats names; the list must not be empty, since the first iteration reads
// names[0].
template <class F>
void over(benchmark::State& state, const std::vector<Name>& names, F f) {
  (void)model_catalog::models();  // loaded before timing
  std::size_t i = 0;
  for (auto _ : state) {
    const Name& n = names[i];
    benchmark::DoNotOptimize(f(n));
    if (++i == names.size()) i = 0;
  }
  // One call per iteration, so the items rate is calls per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_LookupCatalogNames(benchmark::State& state) {
  over(state, catalog_names(), [](const Name& n) { return model_catalog::lookup(n.name); });
}
void BM_LookupInstalledNames(benchmark::State& state) {
  over(state, installed_names(), [](const Name& n) { return model_catalog::lookup(n.name); });
}
void BM_IsThinkingModel(benchmark::State& state) {
  over(state, installed_names(), [](const Name& n) { return model_catalog::is_thinking_model(n.name, n.family); });
}
void BM_DefaultContextWindow(benchmark::State& state) {
  over(state, installed_names(), [](const Name& n) { return model_catalog::default_context_window(n.name, n.family); });
}
void BM_IsCodeModel(benchmark::State& state) {
  over(state, installed_names(), [](const Name& n) { return model_catalog::is_code_model(n.name); });
}
// Names outside ASCII take the full Unicode lower-casing.
void BM_LookupUnicodeNames(benchmark::State& state) {
  // Each name holds multi-byte UTF-8 sequences alongside upper- and lower-case ASCII, so lookup
  // cannot stay on the ASCII-only path.
  static const std::vector<Name> names = {{"QWEN2.5-CODER-\xc3\x9c:7b", ""}, {"\xc4\xb0nstruct-model:latest", ""},
                                          {"\xce\xa3\xce\x91\xce\xa3:1b", ""}, {"llama3.1-\xe6\x97\xa5\xe6\x9c\xac:8b", ""}};
  over(state, names, [](const Name& n) { return model_catalog::lookup(n.name); });
}

// Registered without fixed iteration counts, so the library chooses how many iterations to run.
BENCHMARK(BM_LookupCatalogNames);
BENCHMARK(BM_LookupInstalledNames);
BENCHMARK(BM_IsThinkingModel);
BENCHMARK(BM_DefaultContextWindow);
BENCHMARK(BM_IsCodeModel);
BENCHMARK(BM_LookupUnicodeNames);

}  // namespace
