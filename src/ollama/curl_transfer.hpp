#pragma once
// One request of the engine client on its pool (internal to http_client.cpp and its parts): the curl
// handle and its request, the reply head and body as curl delivers them, and the waiting reader.

#include <boost/system/error_code.hpp>
#include <curl/curl.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/headers.hpp"
#include "ollama/caller_handoff.hpp"
#include "ollama/curl_pool.hpp"
#include "ollama/http_client.hpp"
#include "ollama/url.hpp"

namespace ollama::client::detail {

using boost::system::error_code;
using HeadResult = corvanti::Result<HttpResponse, TransportError>;
using PieceResult = corvanti::Result<std::optional<std::string>, TransportError>;
using HeadSignature = void(error_code, HeadResult);
using PieceSignature = void(error_code, PieceResult);
using WholeResult = corvanti::Result<WholeReply, TransportError>;
using WholeSignature = void(error_code, WholeResult);
using BodyResult = corvanti::Result<std::string, TransportError>;

// The failure of a transfer whose reader, client or loop let it go before it ended.
constexpr std::string_view kAbandoned = "request abandoned";

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientCore> c, std::shared_ptr<const ClientSettings> s)
      : core(std::move(c)), settings(std::move(s)) {}
  ~Transfer();

  std::shared_ptr<ClientCore> core;
  std::shared_ptr<const ClientSettings> settings;  // the settings of the client that sent it
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string body;
  std::string url_text;  // the URL as it was understood, credentials included
  std::string redacted_url() const { return redact_url(url_text); }
  char errbuf[CURL_ERROR_SIZE] = {};
  AddressPolicy policy;
  std::optional<UrlValidationError> refused;
  std::string refused_address;

  bool in_multi = false;
  bool abandoned = false;
  bool head_done = false;
  unsigned block_status = 0;
  http::Headers headers;

  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool take_all = false;  // the waiting reader takes every queued piece at once
  // The waiting reader takes the rest of the body whole (read_all): the pieces are gathered here,
  // without pausing, and handed over once, when the body has ended or is over `whole_limit` bytes.
  bool whole = false;
  std::size_t whole_limit = 0;
  bool paused = false;
  bool finished = false;
  std::optional<TransportError> failure;
  bool failure_reported = false;

  Waiter<HeadSignature> head_waiter;
  Waiter<PieceSignature> piece_waiter;
  Waiter<WholeSignature> whole_waiter;  // send_whole: head and body together

  TransportError make_error(CURLcode code) const;
  void on_head_complete();
  void hand_over_head();
  void finish(std::optional<TransportError> error);
  void deliver();
  // For a whole-body reader: the body once it has ended, or the failure that ended it (TooLarge past
  // the limit); nothing while it goes on.
  std::optional<BodyResult> take_whole();
  bool gathering() const { return whole && (piece_waiter || whole_waiter); }
  // Room for a whole body: its announced length when that is within the reader's limit.
  std::size_t expected_size(std::size_t at_least) const;

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
};

}  // namespace ollama::client::detail
