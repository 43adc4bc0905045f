#pragma once
// The failure of an engine call whose reply is read whole: the whole-reply calls and the warm-up
// (stream.hpp) and the inline completion (complete.hpp).

#include <string>
#include <utility>
#include <vector>

namespace ollama {

struct CallError {
  enum class Kind {
    Transport,  // the request failed or no reply arrived
    Status,     // a status outside 200..299
    Body,       // the reply body could not be read (or was not UTF-8)
    Decode,     // the reply did not read as the expected record
    Engine,     // the engine reported an error in the reply body
    Timeout,    // the call's own time limit ran out (the completion's)
  };
  Kind kind = Kind::Transport;
  std::string message;              // the whole text of the error
  std::vector<std::string> causes;  // the causes under it, outermost first (none but for the completion)
  unsigned status = 0;              // for Status

  static CallError of(Kind kind, std::string message, unsigned status = 0) {
    CallError e;
    e.kind = kind;
    e.message = std::move(message);
    e.status = status;
    return e;
  }

  // The message alone.
  const std::string& text() const { return message; }
  // The message and each cause after ": ".
  std::string with_causes() const {
    std::string out = message;
    for (const auto& cause : causes) out.append(": ").append(cause);
    return out;
  }
};

}  // namespace ollama
