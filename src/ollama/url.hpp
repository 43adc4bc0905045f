#pragma once
// Engine endpoint URLs: parsing by the WHATWG URL Standard, the local/remote rule, the validation of
// endpoints set at run time, the address classes, and the removal of credentials from URL texts.
//
// `parse_url` implements the WHATWG basic URL parser for absolute URLs (no base URL): the leading and
// trailing C0/space bytes are stripped and tabs and line breaks removed, the scheme is lower-cased,
// "\" counts as "/" in special URLs, "http:host" and "http:///host" reach the host like "http://host",
// the last "@" ends the user-info, an empty port and a scheme's default port are dropped. Hosts follow
// the WHATWG host parser: percent-decoding, IDNA (UTS #46, non-transitional, through ICU's uidna), the
// forbidden code points, the IPv4 number forms ("127.1", "0x7f.0.0.1", "2130706433") and IPv6 literals
// (parsed by Boost.URL, serialised compressed in brackets). The parsed form is kept as components plus
// an RFC 3986 serialisation (`href`), which is what the HTTP client hands to libcurl, so the host that
// was judged is the host that is connected.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ollama::client {

struct ParsedUrl {
  enum class HostKind {
    None,    // no host at all ("localhost:11434", "mailto:x")
    Empty,   // an empty host (file URLs, "foo://")
    Domain,  // an ASCII domain, lower case (after IDNA)
    Ipv4,
    Ipv6,
    Opaque,  // the host of a non-special URL, kept as written (percent-encoded)
  };

  std::string scheme;                  // lower case
  std::string username;                // percent-encoded; empty when none
  std::string password;                // percent-encoded; empty when none
  HostKind host_kind = HostKind::None;
  std::string host;                    // serialised: domain, dotted IPv4, "[v6]", opaque; "" otherwise
  std::uint32_t ipv4 = 0;              // for Ipv4
  std::array<std::uint16_t, 8> ipv6{}; // for Ipv6
  std::optional<std::uint16_t> port;   // the explicit port; absent when none or the scheme's default
  std::string path;                    // percent-encoded; "/" at least for special schemes
  std::optional<std::string> query;    // without the "?"; present (maybe empty) when a "?" was given
  std::optional<std::string> fragment; // without the "#"

  bool has_host() const { return host_kind != HostKind::None; }
  bool special() const;
  // 80 for http and ws, 443 for https and wss, 21 for ftp; none otherwise.
  std::optional<std::uint16_t> default_port() const;
  // The explicit port, else the scheme's default port.
  std::optional<std::uint16_t> effective_port() const;
  // The host as an IP address when it is an IPv4 or IPv6 literal.
  std::optional<boost::asio::ip::address> ip_address() const;
  // The whole URL as RFC 3986 text.
  std::string href() const;
};

// Parses an absolute URL by the WHATWG rules; none when it does not parse.
std::optional<ParsedUrl> parse_url(std::string_view text);

// Why an endpoint was refused. `message` gives the whole text each value displays.
enum class UrlValidationError {
  InvalidUrl,
  SchemeNotAllowed,
  MissingHost,
  EmptyUrl,
  MetadataHost,
  LinkLocal,
  Multicast,
  Broadcast,
  Unspecified,
  Private,
  CouldNotResolve,
  ComponentsNotAllowed,
};
std::string_view message(UrlValidationError e);

// True when the endpoint counts as remote: anything but 127.0.0.0/8, [::1], "localhost" and names
// ending in ".localhost"; a text that does not parse is remote. Pure; never fails.
bool is_remote_url(std::string_view url);
// The same for a URL parsed already.
bool is_remote_url(const ParsedUrl& url);

// True for the cloud instance-metadata host names and for every name ending in ".internal".
bool is_metadata_host(std::string_view host);

// The address rules: allowed, or why the address is refused. allow_private lifts only `Private`.
// Besides IPv4-mapped and IPv4-compatible addresses, NAT64 (64:ff9b::/96, 64:ff9b:1::/48) and 6to4
// (2002::/16) addresses are judged by the IPv4 address they carry.
corvanti::Status<UrlValidationError> classify_ip(const boost::asio::ip::address& address, bool allow_private);

// A name lookup: the host name (trimmed, ASCII lower case) and port give the addresses, or none (or
// no address) for a lookup failure.
using Resolver = std::function<std::optional<std::vector<boost::asio::ip::address>>(const std::string& host,
                                                                                     std::uint16_t port)>;

// The system resolver: getaddrinfo, every address in the resolver's order. BLOCKS the calling thread.
std::optional<std::vector<boost::asio::ip::address>> system_resolve(const std::string& host, std::uint16_t port);

// The addresses of the URL's host: a literal gives itself; a name is looked up with `resolver`.
// BLOCKS the calling thread for the lookup: call it on the blocking pool.
corvanti::Result<std::vector<boost::asio::ip::address>, UrlValidationError> resolve_host_addresses(
    const ParsedUrl& url, const Resolver& resolver = system_resolve);

// The whole validation of an endpoint set at run time, names looked up with `resolver`. BLOCKS for the
// name lookup: asynchronous callers use `validate_ollama_url` (client.hpp), which runs this on the
// blocking pool.
corvanti::Status<UrlValidationError> validate_ollama_url_blocking(std::string_view url, bool allow_private,
                                                                  const Resolver& resolver = system_resolve);

// The URL text with any user-info replaced by "***" (also in URLs embedded in a longer text, such as
// an error message). Used for every URL written to a log line or an error text.
std::string redact_url(std::string_view text);

}  // namespace ollama::client
