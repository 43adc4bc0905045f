#pragma once
// The in-memory form of any JSON document, one type for the whole program.
//
// Numbers keep their kind: every integer that is zero or more is an unsigned 64-bit integer, only
// negative integers are signed 64-bit integers, every other number is a finite double. Objects are
// kept in ascending order of their keys' bytes (compared as unsigned values); inserting a key that is
// already present replaces its value. Texts are UTF-8.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wire_types {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// std::less<> over std::string compares with char_traits<char>, which orders bytes as unsigned char.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

  JsonValue() noexcept = default;
  JsonValue(std::nullptr_t) noexcept {}  // NOLINT(implicit)
  JsonValue(bool b) noexcept : v_(b) {}  // NOLINT(implicit)

  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char> && !std::is_same_v<I, char8_t>,
                                      int> = 0>
  JsonValue(I i) noexcept {  // NOLINT(implicit)
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        v_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    v_ = static_cast<std::uint64_t>(i);
  }

  // A value that is not finite becomes null.
  JsonValue(double d) noexcept {  // NOLINT(implicit)
    if (std::isfinite(d)) v_ = d;
  }
  // A 32-bit float is widened to 64 bits.
  JsonValue(float f) noexcept : JsonValue(static_cast<double>(f)) {}  // NOLINT(implicit)

  JsonValue(std::string s) noexcept : v_(std::move(s)) {}         // NOLINT(implicit)
  JsonValue(std::string_view s) : v_(std::string(s)) {}           // NOLINT(implicit)
  JsonValue(const char* s) : v_(std::string(s)) {}                // NOLINT(implicit)
  JsonValue(JsonArray a) noexcept : v_(std::move(a)) {}           // NOLINT(implicit)
  JsonValue(JsonObject o) noexcept : v_(std::move(o)) {}          // NOLINT(implicit)

  static JsonValue array() { return JsonValue(JsonArray{}); }
  static JsonValue object() { return JsonValue(JsonObject{}); }
  // An object from key/value pairs; a later pair with the same key replaces the earlier one.
  static JsonValue object(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    JsonObject o;
    for (auto& m : members) o.insert_or_assign(m.first, m.second);
    return JsonValue(std::move(o));
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_uint() const noexcept { return kind() == Kind::UInt; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_number() const noexcept { return is_uint() || is_int() || is_float(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Checked accessors: the caller has tested the kind first.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Any number as a double (integers converted to the nearest double).
  double number_as_double() const {
    switch (kind()) {
      case Kind::UInt: return static_cast<double>(as_uint());
      case Kind::Int: return static_cast<double>(as_int());
      case Kind::Float: return as_float();
      default: return 0.0;
    }
  }

  // Pointer accessors: null when the value is of another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::uint64_t* if_uint() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const double* if_float() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const JsonArray* if_array() const noexcept { return std::get_if<JsonArray>(&v_); }
  JsonArray* if_array() noexcept { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const noexcept { return std::get_if<JsonObject>(&v_); }
  JsonObject* if_object() noexcept { return std::get_if<JsonObject>(&v_); }

  // Object member lookup; null when this is not an object or the key is absent.
  const JsonValue* find(std::string_view key) const {
    const JsonObject* o = if_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
  }

  // Inserts or replaces an object member; a null value becomes an empty object first.
  JsonValue& set(std::string key, JsonValue value) {
    if (is_null()) v_ = JsonObject{};
    auto& o = as_object();
    return o.insert_or_assign(std::move(key), std::move(value)).first->second;
  }

  // Appends to an array; a null value becomes an empty array first.
  JsonValue& push_back(JsonValue value) {
    if (is_null()) v_ = JsonArray{};
    auto& a = as_array();
    a.push_back(std::move(value));
    return a.back();
  }

  // Structural equality; doubles compare by their bits, so 0.0 and -0.0 differ.
  friend bool operator==(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind()) return false;
    if (a.is_float()) {
      return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
    }
    return a.v_ == b.v_;
  }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject>
      v_;
};

}  // namespace wire_types
