/*
 * Parses URL text by the WHATWG rules into a `ParsedUrl`, writes it back out, and uses the result
 * to decide whether an endpoint is local, whether it names a metadata host, and whether its
 * addresses fall in blocked ranges. `parse_url` cleans the text and reads the scheme, then the
 * authority through `parse_authority` and `parse_host`, then path, query and fragment through
 * `parse_tail`. Special-scheme hosts pass through percent-decoding, IDNA mapping from a single
 * process-wide ICU handle, and the IPv4 number parser. `validate_ollama_url_blocking` chains
 * parsing, the component checks, the metadata check, resolution through a caller-supplied
 * `Resolver`, and `classify_ip` on every resolved address. `redact_url` works on free text and
 * masks the user-info of any URL it finds.
 */
#include "ollama/url.hpp"

#include <boost/url/ipv6_address.hpp>
#include <unicode/uidna.h>

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "common/text.hpp"

namespace ollama::client {

namespace ip = boost::asio::ip;

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// `text::hex_digit` returns a negative value for a byte that is not a hex digit; this relies on
// that.
bool is_hex_digit(char c) { return text::hex_digit(c) >= 0; }

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// `file` and every non-special scheme have no default port, so both give nullopt.
std::optional<std::uint16_t> scheme_default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

// RFC 3986 character classes, for the serialisation handed to libcurl.
bool is_unreserved(unsigned char c) {
  return is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=';
}

// Picks which extra characters `encode_component` leaves as they are.
enum class Component { Userinfo, Path, QueryOrFragment };

// Percent-encodes every byte the component may not hold; a "%" that starts a valid escape stays.
std::string encode_component(std::string_view in, Component comp) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // Every component keeps the unreserved characters, the sub-delimiters and ":". The user-info
    // therefore escapes "@" and "/", so they cannot end it when `href` writes it back.
    bool keep = is_unreserved(c) || is_sub_delim(c) || c == ':';
    if (comp != Component::Userinfo) keep = keep || c == '@' || c == '/';
    if (comp == Component::QueryOrFragment) keep = keep || c == '?';
    // A "%" is kept only before two hex digits, so "%41" stays as written while "%zz" becomes
    // "%25zz" and a "%4" at the end becomes "%254". Any other byte that is not kept, such as space
    // or a UTF-8 byte like 0xC3, becomes "%20" or "%C3".
    if (c == '%') keep = i + 2 < in.size() && is_hex_digit(in[i + 1]) && is_hex_digit(in[i + 2]);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// WHATWG percent-decoding: "%" followed by two hex digits becomes that byte; anything else stays.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex_digit(in[i + 1]) && is_hex_digit(in[i + 2])) {
      // For example, "a%2Eb" decodes to "a.b"; "%G1" is copied unchanged.
      out += static_cast<char>(text::hex_digit(in[i + 1]) * 16 + text::hex_digit(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied to the IDNA output: it adds C0 controls, "%" and DEL to the host set.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part: "" gives {""} and "a.b." gives {"a","b",""}. Callers rely on
// this when they read `parts.back()` without a check.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The WHATWG IPv4 number parser. Values are capped well above 2^32 so that they cannot overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  // A bare "0x" is zero; a lone "0" is shorter than two bytes and takes the decimal path.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    int d;
    if (radix == 16) {
      if (!is_hex_digit(c)) return std::nullopt;
      d = text::hex_digit(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      d = c - '0';
      if (d >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Clamping at 2^40 keeps the multiply from wrapping. Any clamped value is still above every
    // limit in `parse_ipv4` (at most 2^32), so such a part still fails there.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing empty label, as in "host.", is ignored. The empty domain gives {""} and is not a
  // number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // An all-digit last label counts even when it is too large. `parse_ipv4` then rejects the host
  // instead of it being read as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Every part but the last must fit in one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  // The last part fills the remaining bytes: the limit is 2^32 for one part and 2^8 for four. For
  // example, "127.1" gives {127,1} with a limit of 2^24, so v = 1 + (127 << 24) = 0x7F000001,
  // written as 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// WHATWG IPv6 serialisation: the first longest run of two or more zero pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& p) {
  // `best_len` starts at 1, so only runs of two or more zero pieces are compressed. The strict ">"
  // keeps the first of several equally long runs.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (p[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && p[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A run that does not start at piece 0 needs only one ":", because the piece before it
      // already wrote its own. After skipping, the loop's ++i moves past the run. Example:
      // {0,0,0,0,0,0,0,1} gives "[::1]", and {1,0,0,0,0,0,0,0} gives "[1::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = p[i];
    char buf[4];
    int len = 0;
    do {
      buf[len++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (len > 0) out += buf[--len];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const UIDNA* uts46() {
  // The handle is built once on first use; C++ makes that initialisation thread-safe. If opening
  // fails, nullptr is kept for good, and every later `domain_to_ascii` fails.
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return idna;
}

// WHATWG "domain to ASCII" with CheckHyphens and VerifyDnsLength off.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  // Four bytes per input byte plus 64 is the first guess at the output size.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &err);
    // On overflow ICU reports the size it needs, and the one retry uses that. A second overflow
    // leaves the loop and fails.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    // These flags cover the hyphen and length checks, which are off here. Any other flagged error
    // rejects the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(len));
    // A domain that maps to nothing, for example only ignorable code points, is rejected.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// The WHATWG host parser. `special` selects domain parsing; otherwise the host is opaque.
bool parse_host(std::string_view in, bool special, ParsedUrl& u) {
  if (!in.empty() && in.front() == '[') {
    if (in.size() < 2 || in.back() != ']') return false;
    // The brackets are removed before boost.url parses the address.
    auto v6 = boost::urls::parse_ipv6_address(in.substr(1, in.size() - 2));
    if (!v6) return false;
    auto bytes = v6->to_bytes();
    for (int i = 0; i < 8; ++i) {
      // The 16 bytes are in network order, so each piece is its high byte followed by its low
      // byte.
      u.ipv6[i] = static_cast<std::uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
    u.host_kind = ParsedUrl::HostKind::Ipv6;
    // The host text becomes the canonical compressed form, not the text as written.
    u.host = serialize_ipv6(u.ipv6);
    return true;
  }
  if (!special) {
    std::string out;
    for (char ch : in) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_code_point(c)) return false;
      // Opaque hosts keep their bytes but percent-encode controls and every byte from 0x7F up. An
      // empty result gives the Empty kind, not Opaque.
      if (c <= 0x1F || c >= 0x7F) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += ch;
      }
    }
    u.host_kind = out.empty() ? ParsedUrl::HostKind::Empty : ParsedUrl::HostKind::Opaque;
    u.host = std::move(out);
    return true;
  }
  // Escapes are decoded before IDNA, so "%41" takes part in the mapping as "A".
  auto ascii = domain_to_ascii(percent_decode(in));
  if (!ascii) return false;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return false;
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return false;
    u.host_kind = ParsedUrl::HostKind::Ipv4;
    u.ipv4 = *v4;
    u.host = serialize_ipv4(*v4);
    return true;
  }
  u.host_kind = ParsedUrl::HostKind::Domain;
  u.host = std::move(*ascii);
  return true;
}

// Parses "[user[:password]@]host[:port]" of a URL with an authority.
bool parse_authority(std::string_view auth, bool special, ParsedUrl& u) {
  // The last "@" is taken, so an "@" inside the password stays in the user-info, where
  // `encode_component` escapes it. The name ends at the first ":".
  std::size_t at = auth.rfind('@');
  std::string_view hostport = auth;
  if (at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    hostport = auth.substr(at + 1);
    if (hostport.empty()) return false;
    std::size_t colon = userinfo.find(':');
    u.username = encode_component(userinfo.substr(0, colon), Component::Userinfo);
    if (colon != std::string_view::npos) {
      u.password = encode_component(userinfo.substr(colon + 1), Component::Userinfo);
    }
  }
  std::string_view host = hostport;
  std::optional<std::string_view> port_text;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    // For a bracketed host, anything after "]" other than ":port" fails.
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
    }
  } else {
    std::size_t colon = hostport.find(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port_text = hostport.substr(colon + 1);
    }
  }
  // Uses `u.scheme`, so the caller must set the scheme before this call.
  if (special && host.empty()) return false;
  if (!parse_host(host, special, u)) return false;
  // An empty port, as in "host:", is accepted and sets nothing.
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return false;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return false;
    }
    if (port != scheme_default_port(u.scheme)) u.port = static_cast<std::uint16_t>(port);
  }
  return true;
}

// Splits path, query and fragment off the text that follows the authority (or the scheme).
void parse_tail(std::string_view rest, ParsedUrl& u) {
  // The fragment is split off first, so a "?" after "#" belongs to the fragment. "?" and "#" with
  // nothing after still set an empty query or fragment.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = encode_component(rest.substr(hash + 1), Component::QueryOrFragment);
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = encode_component(rest.substr(q + 1), Component::QueryOrFragment);
    rest = rest.substr(0, q);
  }
  u.path = encode_component(rest, Component::Path);
  if (u.special() && u.path.empty()) u.path = "/";
}

}  // namespace

bool ParsedUrl::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> ParsedUrl::default_port() const { return scheme_default_port(scheme); }

// Returns nullopt only for a scheme with no default port and no explicit port.
std::optional<std::uint16_t> ParsedUrl::effective_port() const { return port ? port : default_port(); }

// Only literal IP hosts give an address; domains must go through a resolver.
std::optional<ip::address> ParsedUrl::ip_address() const {
  if (host_kind == HostKind::Ipv4) return ip::address(ip::address_v4(ipv4));
  if (host_kind == HostKind::Ipv6) {
    ip::address_v6::bytes_type b;
    for (int i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<unsigned char>(ipv6[i] >> 8);
      b[2 * i + 1] = static_cast<unsigned char>(ipv6[i] & 0xFF);
    }
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

std::string ParsedUrl::href() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::None) {
    out += "//";
    // A password without a name still writes ":password@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  // Leading and trailing bytes up to 0x20 (C0 controls and space) are trimmed. Tab, LF and CR are
  // removed anywhere inside.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];
  }
  if (in.empty() || !is_ascii_alpha(in[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < in.size() && (is_ascii_alpha(in[i]) || is_ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' ||
                           in[i] == '.')) {
    ++i;
  }
  // Text with no scheme fails. "localhost:11434" parses with scheme "localhost" and "11434" as its
  // path, with no host parsed.
  if (i >= in.size() || in[i] != ':') return std::nullopt;

  ParsedUrl u;
  u.scheme = text::ascii_lower(std::string_view(in).substr(0, i));
  std::string rest = in.substr(i + 1);
  const bool special = u.special();
  if (special) {
    // A backslash counts as a slash everywhere before the query and the fragment.
    std::size_t end = std::min(rest.find_first_of("?#"), rest.size());
    std::replace(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
  }
  std::string_view r = rest;

  auto split_authority = [](std::string_view s) {
    // The authority ends at the first "/", "?" or "#", or at the end.
    std::size_t end = std::min(s.find_first_of("/?#"), s.size());
    return std::pair{s.substr(0, end), s.substr(end)};
  };

  if (u.scheme == "file") {
    // A file URL has an empty host unless "//" brings a host other than "localhost".
    u.host_kind = ParsedUrl::HostKind::Empty;
    if (r.substr(0, 2) == "//") {
      auto [auth, tail] = split_authority(r.substr(2));
      if (!auth.empty()) {
        if (!parse_host(auth, true, u)) return std::nullopt;
        if (u.host == "localhost") {
          u.host_kind = ParsedUrl::HostKind::Empty;
          u.host.clear();
        }
      }
      r = tail;
    }
    parse_tail(r, u);
    return u;
  }
  if (special) {
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    auto [auth, tail] = split_authority(r);
    if (!parse_authority(auth, true, u)) return std::nullopt;
    parse_tail(tail, u);
    return u;
  }
  if (r.substr(0, 2) == "//") {
    auto [auth, tail] = split_authority(r.substr(2));
    if (!parse_authority(auth, false, u)) return std::nullopt;
    parse_tail(tail, u);
    return u;
  }
  // A non-special URL without "//" has no authority; all the remaining text is path, query and
  // fragment.
  parse_tail(r, u);
  return u;
}

std::string_view message(UrlValidationError e) {
  switch (e) {
    case UrlValidationError::InvalidUrl: return "invalid URL";
    case UrlValidationError::SchemeNotAllowed: return "only http and https schemes are allowed";
    case UrlValidationError::MissingHost: return "missing host";
    case UrlValidationError::EmptyUrl: return "empty URL";
    case UrlValidationError::MetadataHost: return "metadata / cloud hostnames are not allowed";
    case UrlValidationError::LinkLocal: return "link-local address is not allowed";
    case UrlValidationError::Multicast: return "multicast address is not allowed";
    case UrlValidationError::Broadcast: return "broadcast address is not allowed";
    case UrlValidationError::Unspecified: return "unspecified address is not allowed";
    case UrlValidationError::Private:
      return "private/internal address is not allowed without explicit allow_private";
    case UrlValidationError::CouldNotResolve: return "could not resolve hostname";
    case UrlValidationError::ComponentsNotAllowed:
      return "URL userinfo, query, and fragment components are not allowed";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid URL";
}

bool is_remote_url(std::string_view url) {
  auto u = parse_url(url);
  // Text that does not parse counts as remote.
  return !u || is_remote_url(*u);
}

bool is_remote_url(const ParsedUrl& u) {
  switch (u.host_kind) {
    case ParsedUrl::HostKind::Ipv4: return (u.ipv4 >> 24) != 127;
    case ParsedUrl::HostKind::Ipv6: {
      const std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
      return u.ipv6 != loopback;
    }
    case ParsedUrl::HostKind::None: return true;
    default: break;
  }
  // Domains are lower case already (IDNA maps them); opaque hosts are compared as written.
  std::string host = text::ascii_lower(u.host);
  // An empty or opaque host other than "localhost" or a name ending in ".localhost" counts as
  // remote.
  if (host == "localhost") return false;
  constexpr std::string_view kSuffix = ".localhost";
  if (host.size() >= kSuffix.size() && host.compare(host.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    return false;
  }
  return true;
}

bool is_metadata_host(std::string_view host) {
  std::string h = text::ascii_lower(host);
  // The name with a trailing dot is listed on its own because it does not end in ".internal". The
  // IPv4 literal matches however it was written: "0xA9FEA9FE" parses to that dotted form first.
  if (h == "169.254.169.254" || h == "metadata.google.internal" || h == "metadata.google.internal.") return true;
  constexpr std::string_view kSuffix = ".internal";
  return h.size() >= kSuffix.size() && h.compare(h.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

namespace {

corvanti::Status<UrlValidationError> classify_v4(std::uint32_t a, bool allow_private) {
  using E = UrlValidationError;
  if (a == 0xFFFFFFFFu) return corvanti::err(E::Broadcast);
  if (a == 0) return corvanti::err(E::Unspecified);
  if ((a >> 28) == 0xE) return corvanti::err(E::Multicast);
  if ((a >> 16) == 0xA9FE) return corvanti::err(E::LinkLocal);
  const bool is_private = (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 ||
                          (a >> 8) == 0xC00002 || (a >> 8) == 0xC63364 || (a >> 8) == 0xCB0071;
  if (is_private && !allow_private) return corvanti::err(E::Private);
  return corvanti::ok_unit;
}

}  // namespace

corvanti::Status<UrlValidationError> classify_ip(const ip::address& address, bool allow_private) {
  using E = UrlValidationError;
  if (address.is_v4()) return classify_v4(address.to_v4().to_uint(), allow_private);
  const auto b = address.to_v6().to_bytes();
  auto word = [&](int i) { return static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]); };
  auto low32 = [&](int from) {
    return (std::uint32_t{b[from]} << 24) | (std::uint32_t{b[from + 1]} << 16) | (std::uint32_t{b[from + 2]} << 8) |
           std::uint32_t{b[from + 3]};
  };
  bool first96_zero = true;
  for (int i = 0; i < 12; ++i) first96_zero = first96_zero && b[i] == 0;
  const std::uint32_t last32 = low32(12);
  if (first96_zero && last32 == 0) return corvanti::err(E::Unspecified);
  if (b[0] == 0xFF) return corvanti::err(E::Multicast);
  // ::1 passes before the IPv4-embedding rules are applied, which would otherwise read it as
  // 0.0.0.1.
  if (first96_zero && last32 == 1) return corvanti::ok_unit;
  // fc00::/7 is private; fe80::/10 is link-local.
  if ((b[0] & 0xFE) == 0xFC) {
    if (!allow_private) return corvanti::err(E::Private);
    return corvanti::ok_unit;
  }
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return corvanti::err(E::LinkLocal);
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  mapped = mapped && b[10] == 0xFF && b[11] == 0xFF;
  if (mapped || first96_zero) return classify_v4(last32, allow_private);
  // NAT64: the well-known prefix 64:ff9b::/96 and the local-use prefix 64:ff9b:1::/48 carry the IPv4
  // address in their last 32 bits; 6to4 (2002::/16) carries it right after the prefix.
  if (word(0) == 0x0064 && word(1) == 0xFF9B) {
    bool wkp = true;
    for (int i = 4; i < 12; ++i) wkp = wkp && b[i] == 0;
    if ((wkp && word(2) == 0 && word(3) == 0) || word(2) == 0x0001) return classify_v4(last32, allow_private);
  }
  if (word(0) == 0x2002) return classify_v4(low32(2), allow_private);
  return corvanti::ok_unit;
}

corvanti::Result<std::vector<ip::address>, UrlValidationError> resolve_host_addresses(const ParsedUrl& url,
                                                                                     const Resolver& resolver) {
  using E = UrlValidationError;
  // A literal address is returned without calling the resolver.
  if (auto literal = url.ip_address()) return std::vector<ip::address>{*literal};
  if (!url.has_host()) return corvanti::err(E::MissingHost);
  std::string host = text::ascii_lower(text::trim(url.host));
  if (host.empty()) return corvanti::err(E::MissingHost);
  // Checked again here on the trimmed, lower-cased host, so direct callers get it as well.
  if (is_metadata_host(host)) return corvanti::err(E::MetadataHost);
  // Port 0 stands for no known port when the scheme has no default.
  const std::uint16_t port = url.effective_port().value_or(0);
  auto found = resolver(host, port);
  // An empty answer counts as a failure, so callers always get at least one address.
  if (!found || found->empty()) return corvanti::err(E::CouldNotResolve);
  return std::move(*found);
}

std::optional<std::vector<ip::address>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // The call blocks until the system resolver answers. The list is freed on the failure path as
  // well.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    return std::nullopt;
  }
  std::vector<ip::address> out;
  // Only IPv4 and IPv6 entries are kept. IPv6 entries keep their scope id, and the vector may end
  // up empty.
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      out.emplace_back(ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (p->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::copy(sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16, bytes.begin());
      out.emplace_back(ip::address_v6(bytes, sa->sin6_scope_id));
    }
  }
  freeaddrinfo(res);
  return out;
}

corvanti::Status<UrlValidationError> validate_ollama_url_blocking(std::string_view url, bool allow_private,
                                                                  const Resolver& resolver) {
  using E = UrlValidationError;
  std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return corvanti::err(E::EmptyUrl);
  auto parsed = parse_url(trimmed);
  if (!parsed) return corvanti::err(E::InvalidUrl);
  if (parsed->scheme != "http" && parsed->scheme != "https") return corvanti::err(E::SchemeNotAllowed);
  // An empty "?" or "#" counts too, because parsing sets the query or fragment even when it is
  // empty.
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment) {
    return corvanti::err(E::ComponentsNotAllowed);
  }
  if (!parsed->has_host()) return corvanti::err(E::MissingHost);
  if (is_metadata_host(parsed->host)) return corvanti::err(E::MetadataHost);
  auto addresses = resolve_host_addresses(*parsed, resolver);
  if (!addresses) return corvanti::err(addresses.error());
  // Every address must pass; the first one that fails decides the error.
  for (const auto& a : *addresses) {
    auto verdict = classify_ip(a, allow_private);
    if (!verdict) return verdict;
  }
  return corvanti::ok_unit;
}

std::string redact_url(std::string_view text) {
  // Every "scheme:" followed by "//" (or, for the special schemes, by any number of "/" and "\\",
  // none included, as the URL parser reads them) starts an authority; the part before its last "@"
  // is the user-info. Tabs and line breaks do not end an authority: the parser drops them.
  auto scheme_char = [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.'; };
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;  // text before pos is in out
  for (std::size_t colon = text.find(':'); colon != std::string_view::npos; colon = text.find(':', colon + 1)) {
    // Colons inside text already copied or redacted are skipped.
    if (colon < pos) continue;
    std::size_t begin = colon;
    while (begin > pos && scheme_char(text[begin - 1])) --begin;
    while (begin < colon && !is_ascii_alpha(text[begin])) ++begin;
    if (begin == colon) continue;
    const bool special = is_special_scheme(text::ascii_lower(text.substr(begin, colon - begin)));
    std::size_t auth_start = colon + 1;
    if (text.substr(auth_start, 2) == "//") {
      auth_start += 2;
    } else if (!special) {
      continue;
    }
    if (special) {
      while (auth_start < text.size() && (text[auth_start] == '/' || text[auth_start] == '\\')) ++auth_start;
    }
    // The authority ends at "/", "?", "#", space, quotes or angle brackets, and for special
    // schemes also at a backslash.
    std::size_t auth_end = text.find_first_of(special ? "/?#\\ \"'<>" : "/?# \"'<>", auth_start);
    if (auth_end == std::string_view::npos) auth_end = text.size();
    const std::string_view auth = text.substr(auth_start, auth_end - auth_start);
    const std::size_t at = auth.rfind('@');
    if (at == std::string_view::npos) continue;
    out.append(text.substr(pos, auth_start - pos));
    out += "***";
    out.append(auth.substr(at));
    pos = auth_end;
    // The next search starts at the end of this authority.
    colon = auth_end == 0 ? 0 : auth_end - 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace ollama::client
