// Fuzz target for the clean-up of engine completions (the engine's answer is outside input): any pair
// of texts must give a result that is valid UTF-8, has no white space at either end, is never longer
// than the answer (after its bad bytes became U+FFFD), and must not crash or hang; the helpers must
// accept any text, and the prompt must hold the texts it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "ollama/fim_protocol.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte chooses where the answer ends and the suffix begins.
  std::size_t split = 0;
  if (!input.empty()) split = static_cast<std::size_t>(static_cast<unsigned char>(input.front())) * input.size() / 256;
  const std::string_view body = input.empty() ? input : input.substr(1);
  split = std::min(split, body.size());
  const std::string_view completion = body.substr(0, split);
  const std::string_view suffix = body.substr(split);

  namespace fim = ollama::fim_protocol;
  const std::string cleaned = fim::clean_completion(completion, suffix);
  check(text::is_valid_utf8(cleaned));
  check(text::trim(cleaned).size() == cleaned.size());
  check(cleaned.size() <= text::from_utf8_lossy(completion).size());

  (void)fim::looks_incomplete(body);
  (void)fim::looks_like_signature(body);
  (void)fim::ends_with_delimiter(body);
  (void)fim::is_identifier(body);

  const fim::FimPrompt prompt = fim::build_prompt(suffix, completion, suffix, completion);
  check(prompt.prompt.find(completion) != std::string::npos);
  check(prompt.prompt.size() >= completion.size() * 2 + suffix.size());
  return 0;
}
