#pragma once
// Header fields and the peer address of a request: the parts of a message that the engine client, the
// records and the middleware use without the rest of the HTTP layer (and without Asio's socket headers).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in the order they arrived (or were added). Names compare without regard to ASCII case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Room for `n` fields without reallocating.
  void reserve(std::size_t n) { fields_.reserve(n); }
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  // The first value of the field, as received.
  std::optional<std::string_view> first(std::string_view name) const;
  // The first value, only when it consists of visible ASCII (0x20..0x7E) and tabs; otherwise, and when
  // the field is missing, nothing (the system's convention for every x-corvanti-* header).
  std::optional<std::string_view> first_visible(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// True when every byte is a tab or in 0x20..0x7E.
bool is_visible_ascii(std::string_view value);

// The address of a connection's peer: the IP address as text ("127.0.0.1", "::1") and the port.
struct PeerAddress {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

}  // namespace http
