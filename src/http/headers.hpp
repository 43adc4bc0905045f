#pragma once
// Header fields and the peer address of a request: the parts of a message that the engine client, the
// records and the middleware use without the rest of the HTTP layer (and without Asio's socket headers).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in the order they arrived (or were added). Names compare without regard to ASCII case.
// The texts of all fields are kept back to back in one buffer, so that a request's or a reply's fields
// cost one or two allocations however many there are; the views handed out stay valid until the next
// change of the fields (or their move).
class Headers {
 public:
  struct Field {
    std::string_view name;
    std::string_view value;
  };

 private:
  struct Span {
    std::uint32_t at;     // the name at text_[at], the value right after it
    std::uint32_t name_size;
    std::uint32_t value_size;
  };

 public:
  // The fields in order, as views; valid until the next change of the fields.
  class Fields {
   public:
    class iterator {
     public:
      using value_type = Field;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      Field operator*() const { return owner_->field(*span_); }
      iterator& operator++() {
        ++span_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++span_;
        return old;
      }
      friend bool operator==(const iterator&, const iterator&) = default;

     private:
      friend class Fields;
      iterator(const Headers* owner, const Span* span) : owner_(owner), span_(span) {}
      const Headers* owner_ = nullptr;
      const Span* span_ = nullptr;
    };
    iterator begin() const { return iterator(owner_, owner_->spans_.data()); }
    iterator end() const { return iterator(owner_, owner_->spans_.data() + owner_->spans_.size()); }
    std::size_t size() const { return owner_->spans_.size(); }
    Field operator[](std::size_t i) const { return owner_->field(owner_->spans_[i]); }

   private:
    friend class Headers;
    explicit Fields(const Headers* owner) : owner_(owner) {}
    const Headers* owner_;
  };

  // Room that the fields of a request usually fit in (made at its first field).
  static constexpr std::size_t kTypicalFields = 12;
  static constexpr std::size_t kTypicalText = 512;

  void add(std::string_view name, std::string_view value);
  // Room for `n` fields (and `bytes` of their texts) without reallocating.
  void reserve(std::size_t n, std::size_t bytes = 0) {
    spans_.reserve(n);
    if (bytes > 0) text_.reserve(bytes);
  }
  // Replaces every field of that name with one field.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // No fields; the room they took is kept for the next ones.
  void clear() {
    spans_.clear();
    text_.clear();
  }

  // The first value of the field, as received.
  std::optional<std::string_view> first(std::string_view name) const;
  // The first value, only when it consists of visible ASCII (0x20..0x7E) and tabs; otherwise, and when
  // the field is missing, nothing (the system's convention for every x-corvanti-* header).
  std::optional<std::string_view> first_visible(std::string_view name) const;
  bool contains(std::string_view name) const { return first(name).has_value(); }

  Fields fields() const { return Fields(this); }
  // The texts of every field added since the last clear(), names and values back to back (those of
  // removed fields included): one search through them tells that no field holds a byte.
  std::string_view texts() const { return text_; }
  std::size_t size() const { return spans_.size(); }
  bool empty() const { return spans_.empty(); }

 private:
  Field field(const Span& s) const {
    const char* at = text_.data() + s.at;
    return Field{std::string_view(at, s.name_size), std::string_view(at + s.name_size, s.value_size)};
  }

  std::string text_;
  std::vector<Span> spans_;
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
