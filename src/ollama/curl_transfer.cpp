/*
 * Keeps the state of one curl transfer and turns curl's header and write callbacks into results
 * for whichever reader waits. on_header builds the header block, restarting at each status line
 * and skipping 1xx blocks. on_write either gathers the body into one text up to whole_limit or
 * queues pieces up to read_ahead, and pauses curl past either limit. deliver hands queued pieces,
 * a whole body or the end to the waiter that is set, and finish records the outcome. The
 * destructor returns the curl handle and header lists to the pool on its loop.
 */
#include "ollama/curl_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

#include "common/text.hpp"

namespace ollama::client::detail {

Transfer::~Transfer() {
  // The curl handle goes back to its pool on the pool's loop, like everything else of curl's (the
  // transfer is no longer in the multi handle: a running transfer is held by its pool).
  auto release = [core = core, easy = easy, headers = header_list, resolve = resolve_list] {
    if (easy) core->give_back(easy);
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
  };
  if (core->loop().here()) {
    release();
  } else {
    core->post(release);
  }
}

TransportError Transfer::make_error(CURLcode code) const {
  using K = TransportError::Kind;
  TransportError e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = K::Timeout; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = K::Resolve; break;
    // A failed connect counts as Refused when `refused` is set; the text then names that address
    // instead of curl's message.
    case CURLE_COULDNT_CONNECT: e.kind = refused ? K::Refused : K::Connect; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: e.kind = K::Tls; break;
    case CURLE_SEND_ERROR: e.kind = K::Send; break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: e.kind = K::Receive; break;
    default: e.kind = K::Other; break;
  }
  // Only these kinds carry the system's error number; for Refused it is fixed to EACCES below.
  if (e.kind == K::Connect || e.kind == K::Send || e.kind == K::Receive) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    e.os_errno = static_cast<int>(os_errno);
  }
  e.during_body = head_done;
  // curl's error buffer is preferred when filled, being more specific than the generic text for
  // the code.
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (e.kind == K::Refused) {
    e.os_errno = EACCES;
    detail = "connection to " + refused_address + " refused: " + std::string(message(*refused));
  }
  // After the head, an error is a body error; before it, the text names the redacted URL of the
  // request.
  e.text = head_done ? "error reading response body: " + redact_url(detail)
                     : "error sending request for url (" + redacted_url() + "): " + redact_url(detail);
  return e;
}

void Transfer::on_head_complete() {
  head_done = true;
  // The head is handed over when curl's call returns, so that a body that ends in the same read goes
  // with it (one hand-over between the threads for a short reply instead of two).
  if (head_waiter) core->defer_head(shared_from_this());
}

void Transfer::hand_over_head() {
  if (!head_waiter) return;  // the caller left meanwhile
  HttpResponse r;
  r.transfer_ = shared_from_this();
  r.status_ = block_status;
  r.headers_ = headers;
  if (finished && !failure) {
    // Nothing more comes for this transfer: its body belongs to the reader now.
    r.ready_ = std::move(pieces);
    pieces.clear();
    queued = 0;
  }
  head_waiter.complete(error_code(), HeadResult(std::move(r)));
}

void Transfer::finish(std::optional<TransportError> error) {
  finished = true;
  if (error) failure = std::move(error);
  // Before a head, a failure goes to the head and whole waiters and is marked reported so deliver
  // does not repeat it; a success without a head block takes its status from curl.
  if (!head_done) {
    if (failure) {
      if (head_waiter) head_waiter.complete(error_code(), HeadResult(corvanti::err(*failure)));
      if (whole_waiter) whole_waiter.complete(error_code(), WholeResult(corvanti::err(*failure)));
      failure_reported = true;
    } else {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      block_status = static_cast<unsigned>(code);
      on_head_complete();
    }
  }
  deliver();
}

void Transfer::deliver() {
  if (whole_waiter) {
    auto body = take_whole();
    if (!body) return;
    // Read before the body is moved into the reply.
    const bool too_large = !*body && body->error().kind == TransportError::Kind::TooLarge;
    whole_waiter.complete(error_code(), WholeResult(WholeReply{block_status, headers, std::move(*body)}));
    // Nobody else holds the transfer: it is abandoned here (from the event loop, never inside curl).
    if (too_large) core->post([t = shared_from_this()] { t->core->abandon(t, false); });
    return;
  }
  if (!piece_waiter) return;
  // A whole-body reader waiting through piece_waiter gets the text as one piece, or the error,
  // once take_whole has a result.
  if (whole) {
    if (auto body = take_whole()) {
      piece_waiter.complete(error_code(), *body ? PieceResult(std::optional<std::string>(std::move(**body)))
                                                : PieceResult(corvanti::err(std::move(*body).error())));
    }
    return;
  }
  if (!pieces.empty()) {
    std::string piece = std::move(pieces.front());
    pieces.pop_front();
    // With take_all, pieces of 3, 4 and 5 bytes (queued 12) leave as one 12-byte piece and queued
    // becomes 0.
    if (take_all && !pieces.empty()) {
      piece.reserve(queued);
      for (const auto& p : pieces) piece += p;
      pieces.clear();
    }
    // Otherwise queued drops by the piece taken: 12 queued and a 3-byte piece leave 9.
    queued = pieces.empty() ? 0 : queued - piece.size();
    piece_waiter.complete(error_code(), PieceResult(std::optional<std::string>(std::move(piece))));
    // Room was freed under read_ahead, the limit on_write pauses at.
    core->resume(shared_from_this());
    return;
  }
  if (!finished) return;
  // A failure already given to a head or whole waiter is not repeated; the reader sees the end
  // instead.
  if (failure && !failure_reported) {
    failure_reported = true;
    piece_waiter.complete(error_code(), PieceResult(corvanti::err(*failure)));
  } else {
    piece_waiter.complete(error_code(), PieceResult(std::optional<std::string>{}));
  }
}

std::optional<BodyResult> Transfer::take_whole() {
  // The limit is checked even before the end; whole is turned off so later bytes are not gathered
  // again.
  if (queued > whole_limit) {
    whole = false;
    pieces.clear();
    queued = 0;
    TransportError e;
    e.kind = TransportError::Kind::TooLarge;
    e.during_body = true;
    e.text = "error reading response body: the body is longer than " + std::to_string(whole_limit) + " bytes";
    return BodyResult(corvanti::err(std::move(e)));
  }
  // nullopt means no result yet: the caller keeps waiting.
  if (!finished) return std::nullopt;
  whole = false;
  if (failure && !failure_reported) {
    failure_reported = true;
    pieces.clear();
    queued = 0;
    return BodyResult(corvanti::err(*failure));
  }
  std::string body;
  if (!pieces.empty()) {
    body = std::move(pieces.front());
    pieces.pop_front();
    body.reserve(queued);
    for (const auto& p : pieces) body += p;
    pieces.clear();
  }
  queued = 0;
  return BodyResult(std::move(body));
}

std::size_t Transfer::expected_size(std::size_t at_least) const {
  // Sizes the first gathering buffer: a valid Content-Length within whole_limit, else read_ahead,
  // never less than the first write. With Content-Length 5000 and a 1200-byte write, 5000 is
  // reserved; "12abc" falls back to read_ahead.
  std::size_t size = settings->read_ahead;
  if (auto length = headers.first("content-length")) {
    std::size_t n = 0;
    const auto r = std::from_chars(length->data(), length->data() + length->size(), n);
    if (r.ec == std::errc() && r.ptr == length->data() + length->size() && n <= whole_limit) size = n;
  }
  return std::max(size, at_least);
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new header block (after a 1xx reply, for instance).
    t->headers = http::Headers();
    t->block_status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      // Digits after the first space: "HTTP/1.1 200 OK" gives 200, and a line without digits
      // leaves 0.
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->block_status = code;
    }
    return len;
  }
  if (line.empty()) {
    // The blank line ending a 1xx block is not the reply's head; the next status line starts the
    // real block.
    if (t->block_status >= 100 && t->block_status < 200) return len;
    t->on_head_complete();
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.add(text::trim_ascii(line.substr(0, colon)), text::trim_ascii(line.substr(colon + 1)));
  }
  return len;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  // The first body byte completes the head if no blank header line did.
  if (!t->head_done) t->on_head_complete();
  if (t->gathering()) {
    // Gathered into one text; over the reader's limit, the transfer stops here (the reader then
    // abandons it).
    if (t->queued + len > t->whole_limit) {
      // queued is still raised so that take_whole, reached through deliver, sees the limit
      // exceeded and reports TooLarge.
      t->queued += len;
      t->deliver();
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The first write reserves the expected size so later writes append into one string.
    if (t->pieces.empty()) t->pieces.emplace_back().reserve(t->expected_size(len));
    t->pieces.back().append(data, len);
    t->queued += len;
    return len;
  }
  // The first piece is always taken, so one large write never stalls an empty queue; with
  // read_ahead 64 KiB and 60 KiB queued, an 8 KiB write pauses.
  if (!t->pieces.empty() && t->queued + len > t->settings->read_ahead) {
    // The reader is behind: curl keeps these bytes and stops reading until resumed.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pieces.emplace_back(data, len);
  t->queued += len;
  t->deliver();
  return len;
}

}  // namespace ollama::client::detail
