#include "http/sse.hpp"

namespace http::sse {

Response response(std::shared_ptr<BodyStream> stream) {
  Response r(200);
  r.headers.add("content-type", "text/event-stream");
  r.headers.add("cache-control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

std::string event(std::string_view data, std::optional<std::string_view> name) {
  std::string out;
  out.reserve(data.size() + 16);
  if (name) {
    out += "event: ";
    out += *name;
    out += '\n';
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t end = data.find_first_of("\r\n", start);
    out += "data: ";
    out.append(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
    if (start == data.size()) {
      // A line break at the very end still ends with an empty data line, so the data reads back whole.
      out += "data: \n";
      break;
    }
  }
  out += '\n';
  return out;
}

std::string comment(std::string_view text) {
  std::string out = ": ";
  out += text;
  out += "\n\n";
  return out;
}

}  // namespace http::sse
