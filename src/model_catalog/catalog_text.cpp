// The stored catalog document. The text below is written with LF line ends for readability; the
// program stores it with CRLF line ends (converted at compile time), as the document is kept.

#include <array>
#include <cstddef>
#include <string_view>

#include "model_catalog/model_catalog.hpp"

namespace model_catalog {

namespace {

// The catalog JSON as written here, with LF line ends: 22 model entries, each variant a pair of
// size tag and megabyte estimate. The appended "\n" literal joins the raw string during
// compilation, so the text ends with one newline, which becomes CRLF like every other line end.
// Entry order matters. Lookup returns the first entry whose normalised name matches, and an alias
// only counts when no name matches at all.
constexpr std::string_view kDocument = R"json({
  "models": [
    {
      "name": "nomic-embed-text",
      "family": "nomic",
      "aliases": ["nomic-embed"],
      "tags": ["embed"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["latest", 274]]
    },
    {
      "name": "qwen2.5-coder",
      "family": "qwen",
      "aliases": ["qwen-coder", "qwen2.5-coder-instruct"],
      "tags": ["code", "fim", "chat"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["0.5b", 500], ["1.5b", 1000], ["3b", 2000], ["7b", 4500], ["14b", 9000], ["32b", 20000]]
    },
    {
      "name": "deepseek-coder-v2",
      "family": "deepseek",
      "aliases": ["deepseek-coder", "deepseek-v2"],
      "tags": ["code", "fim", "chat"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["16b", 10000], ["236b", 130000]]
    },
    {
      "name": "codegemma",
      "family": "gemma",
      "aliases": ["code-gemma"],
      "tags": ["code", "fim"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["2b", 1600], ["7b", 5000]]
    },
    {
      "name": "codellama",
      "family": "llama",
      "aliases": ["code-llama"],
      "tags": ["code", "fim"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["7b", 4000], ["13b", 7500], ["34b", 20000]]
    },
    {
      "name": "starcoder2",
      "family": "starcoder",
      "aliases": ["star-coder2", "starcoder"],
      "tags": ["code", "fim"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["3b", 1800], ["7b", 4200], ["15b", 9000]]
    },
    {
      "name": "qwen3",
      "family": "qwen",
      "aliases": ["qwen-3"],
      "tags": ["chat", "tools", "thinking"],
      "tools": true,
      "vision": false,
      "thinking": true,
      "variants": [["0.6b", 500], ["1.7b", 1200], ["4b", 2500], ["8b", 5000], ["14b", 9000], ["32b", 20000]]
    },
    {
      "name": "qwen2.5-1m",
      "family": "qwen",
      "aliases": ["qwen2.5-1m-instruct", "qwen25-1m"],
      "tags": ["long-context"],
      "tools": false,
      "vision": false,
      "thinking": false,
      "variants": [["7b", 4700], ["14b", 9000]]
    },
    {
      "name": "qwen2.5",
      "family": "qwen",
      "aliases": ["qwen-2.5", "qwen2.5-instruct"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["0.5b", 400], ["1.5b", 900], ["3b", 1900], ["7b", 4400], ["14b", 9000], ["32b", 20000], ["72b", 42000]]
    },
    {
      "name": "llama3.1",
      "family": "llama",
      "aliases": ["llama-3.1", "llama3.1-instruct"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["8b", 4700], ["70b", 40000], ["405b", 230000]]
    },
    {
      "name": "llama3.2",
      "family": "llama",
      "aliases": ["llama-3.2", "llama3.2-instruct"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["1b", 700], ["3b", 2000]]
    },
    {
      "name": "llama3.3",
      "family": "llama",
      "aliases": ["llama-3.3", "llama3.3-instruct"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["70b", 40000]]
    },
    {
      "name": "gemma3",
      "family": "gemma",
      "aliases": ["gemma-3"],
      "tags": ["chat", "tools", "vision"],
      "tools": true,
      "vision": true,
      "thinking": false,
      "variants": [["1b", 800], ["4b", 2600], ["12b", 8000], ["27b", 17000]]
    },
    {
      "name": "mistral",
      "family": "mistral",
      "aliases": ["mistral-7b", "mistral-instruct"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["7b", 4300]]
    },
    {
      "name": "mixtral",
      "family": "mistral",
      "aliases": ["mixtral-8x7b", "mixtral-8x22b"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["8x7b", 26000], ["8x22b", 88000]]
    },
    {
      "name": "phi4",
      "family": "phi",
      "aliases": ["phi-4"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["14b", 8500]]
    },
    {
      "name": "phi4-mini",
      "family": "phi",
      "aliases": ["phi-4-mini"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["latest", 2600]]
    },
    {
      "name": "phi3",
      "family": "phi",
      "aliases": ["phi-3", "phi-3-mini"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["3.8b", 2300], ["14b", 7800]]
    },
    {
      "name": "command-r",
      "family": "cohere",
      "aliases": ["command-r-plus"],
      "tags": ["chat", "tools"],
      "tools": true,
      "vision": false,
      "thinking": false,
      "variants": [["35b", 20000]]
    },
    {
      "name": "llava",
      "family": "llama",
      "aliases": ["llava-llama"],
      "tags": ["chat", "vision"],
      "tools": false,
      "vision": true,
      "thinking": false,
      "variants": [["7b", 4400], ["13b", 7500], ["34b", 20000]]
    },
    {
      "name": "qwen2.5-vl",
      "family": "qwen",
      "aliases": ["qwen-vl", "qwen2.5-vision"],
      "tags": ["chat", "tools", "vision"],
      "tools": true,
      "vision": true,
      "thinking": false,
      "variants": [["3b", 1900], ["7b", 4400], ["32b", 20000], ["72b", 42000]]
    },
    {
      "name": "moondream",
      "family": "moondream",
      "aliases": ["moondream2"],
      "tags": ["chat", "vision"],
      "tools": false,
      "vision": true,
      "thinking": false,
      "variants": [["latest", 1700]]
    }
  ]
})json"
    "\n";

// Length the text will have once every bare LF gets a CR before it: the original size plus one for
// each LF not already preceded by CR. For "a\nb\r\n" (5 characters) only the first LF is bare, so
// the result is 6. Existing CRLF pairs are left alone, so text that already uses CRLF keeps its
// size.
constexpr std::size_t crlf_size(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The i == 0 test keeps s[i - 1] from reading before the start when the text opens with a
    // newline.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++n;
  }
  return n;
}

// Copies the text into an array of exactly N characters, writing a CR before each bare LF. It uses
// the same bare-LF test as crlf_size, so when N comes from crlf_size on the same text, o ends at
// exactly N. A smaller N would index past the array, which makes the constant evaluation
// ill-formed instead of producing a truncated document.
template <std::size_t N>
constexpr std::array<char, N> to_crlf(std::string_view s) {
  // Value-initialised because a constexpr function may not leave elements uninitialised; with N
  // from crlf_size every slot is overwritten, and no terminating NUL is kept.
  std::array<char, N> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out[o++] = '\r';
    out[o++] = s[i];
  }
  return out;
}

// Built during compilation: crlf_size supplies the array length that to_crlf fills, so the program
// carries only the CRLF form and no conversion runs at start-up.
constexpr auto kStored = to_crlf<crlf_size(kDocument)>(kDocument);

}  // namespace

// The view spans the whole array, and kStored has static storage, so the view stays valid for the
// life of the program. There is no trailing NUL, so callers must use the view's size rather than
// treat data() as a C string.
std::string_view embedded_catalog_text() { return std::string_view(kStored.data(), kStored.size()); }

}  // namespace model_catalog
