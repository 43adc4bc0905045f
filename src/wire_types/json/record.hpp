#pragma once
// Record descriptions: every JSON record of the system is declared as a table next to its struct,
// and one generic reader and one generic writer walk that table. Never write a parser per record.
//
// ---- Declaring a record ------------------------------------------------------------------------
//
//   namespace routes::rag {
//   struct IndexCancelRequest {
//     std::string workspace_id;
//     std::optional<std::string> run_id;
//   };
//   // Found by argument-dependent lookup: declare it in the struct's namespace, right after it.
//   inline constexpr auto wire_record(wire_types::For<IndexCancelRequest>) {
//     using namespace wire_types::decl;
//     using R = IndexCancelRequest;
//     return record<R>("IndexCancelRequest",                    // "struct IndexCancelRequest"
//         required("workspace_id", &R::workspace_id).alias("workspaceId"),
//         defaulted("run_id", &R::run_id).alias("runId"));
//   }
//   }  // namespace routes::rag
//
// Fields are listed in declaration order (the array form's element order and the written order).
// Presence classes:
//   required(key, &R::m)   the key must be present; the member is not a std::optional.
//   optional(key, &R::m)   the member is a std::optional: an absent key or null leaves it empty; in the
//                          array form the element must still be there (null allowed).
//   defaulted(key, &R::m)  an absent key, or a missing trailing element of the array form, keeps the
//                          member's default: give it a default member initializer when that is not
//                          value-initialisation (false, 0, empty list, empty optional). A defaulted
//                          member that is not a std::optional refuses null.
// Modifiers: .alias("otherKey") (up to two; messages name the primary key, duplicates are refused
// across all forms), .omit_when_absent() (an absent optional writes no key; by default it writes null).
// On the record: record<R>(...).skipped_values_nest_too() makes the values of unknown keys skipped
// anywhere inside it count against the depth budget (by default they are skipped without it).
//
// The value kind follows the member's C++ type:
//   std::string -> text ("a string")          bool -> boolean ("a boolean")
//   std::uint8_t..std::uint64_t -> "u8".."u64" std::int8_t..std::int64_t -> "i8".."i64"
//   double -> "f64"   float -> "f32" (written with its own 32-bit digits)
//   wire_types::JsonValue -> any JSON value (std::optional<JsonValue>: null is "not given")
//   std::optional<X>, std::vector<X> ("a sequence"), std::array<X, N> ("an array of length N"),
//   a described record (a nested record), a described enumeration.
// Give the kind explicitly when the type does not say it, as the third argument:
//   defaulted("chunk_lines", &R::chunk_lines, wire_types::as<wire_types::kinds::Usize>)
// (std::size_t is std::uint64_t here, so "usize" must be asked for). For a std::optional<X> member the
// kind of X may be given; it is wrapped as optional. A record that holds a list of itself names that
// kind too, since it is not described yet inside its own description:
//   defaulted("children", &R::children, as<kinds::List<kinds::Record<R>>>)
//
// ---- Declaring an enumeration ------------------------------------------------------------------
//
//   enum class GpuMemoryKind { Dedicated, Shared, Unknown };
//   inline constexpr auto wire_enum(wire_types::For<GpuMemoryKind>) {
//     return wire_types::enumeration<GpuMemoryKind>(
//         {{GpuMemoryKind::Dedicated, "dedicated"}, {GpuMemoryKind::Shared, "shared"},
//          {GpuMemoryKind::Unknown, "unknown"}});
//   }
//
// ---- A kind of one's own (a custom field reader) -----------------------------------------------
//
//   struct LenientMb {                               // a struct with these static members:
//     using value_type = std::optional<std::uint64_t>;
//     static bool read(wire_types::Reader& r, value_type& v);    // r.read_any(...), r.fail_data(...)
//     static void write(wire_types::Writer& w, const value_type& v);
//     static void to_value(wire_types::Converter& cx, const value_type& v, wire_types::JsonValue& out);
//     // optional: static bool from_query(std::string_view text, value_type& v, std::string& error);
//   };
//   defaulted("vram_total_mb", &R::vram_total_mb, wire_types::as<LenientMb>)
//
// ---- Using a record ----------------------------------------------------------------------------
//
//   auto body = co_await http::decode_body<RegisterRequest>(req);            // http/json_body.hpp
//   if (!body) co_return body.error().into_response();
//   auto q = http::decode_query<HistoryQuery>(req.query);                     // http/json_body.hpp
//   auto doc = wire_types::decode_document<EmbedIdentityIn>(stored_text);     // DecodeError, no path
//   auto text = wire_types::to_compact(record);   // Result<std::string, WriteError>, declaration order
//   auto pretty = wire_types::to_pretty(record);
//   auto value = wire_types::to_json_value(record);  // Result<JsonValue, WriteError>, keys byte-ordered
//   co_return http::json_reply(record);      // http/json_body.hpp: application/json, 500 on a failure

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/reader.hpp"
#include "wire_types/json/schema.hpp"
#include "wire_types/json/writer.hpp"

namespace wire_types {

// The tag through which record and enumeration descriptions are found.
template <class T>
struct For {};

template <class T>
concept DescribedRecord = requires { wire_record(For<T>{}); };
template <class T>
concept DescribedEnum = std::is_enum_v<T> && requires { wire_enum(For<T>{}); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = IsOptional<T>::value;

template <class K>
struct KindTag {
  using kind = K;
};
// The explicit kind of a field: as<kinds::Usize>.
template <class K>
inline constexpr KindTag<K> as{};

template <class C>
struct RecordOps;
template <class E>
struct EnumOps;

// ---- kinds -------------------------------------------------------------------------------------

namespace kinds {

struct Text {
  using value_type = std::string;
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string_value(v); }
  static void to_value(Converter&, const std::string& v, JsonValue& out) { out = JsonValue(v); }
  static bool from_query(std::string_view text, std::string& v, std::string&) {
    v.assign(text);
    return true;
  }
};

struct Bool {
  using value_type = bool;
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.bool_value(v); }
  static void to_value(Converter&, bool v, JsonValue& out) { out = JsonValue(v); }
  static bool from_query(std::string_view text, bool& v, std::string& error);
};

// Query-string integer syntax: an optional sign ("-" only for signed kinds), then decimal digits.
bool parse_query_uint(std::string_view text, std::uint64_t max, std::uint64_t& out, std::string& error);
bool parse_query_int(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out,
                     std::string& error);

template <class T, class Name>
struct Unsigned {
  using value_type = T;
  static bool read(Reader& r, T& v) {
    std::uint64_t u = 0;
    if (!r.read_uint(std::numeric_limits<T>::max(), u, Name::value)) return false;
    v = static_cast<T>(u);
    return true;
  }
  static void write(Writer& w, T v) { w.uint_value(v); }
  static void to_value(Converter&, T v, JsonValue& out) { out = JsonValue(static_cast<std::uint64_t>(v)); }
  static bool from_query(std::string_view text, T& v, std::string& error) {
    std::uint64_t u = 0;
    if (!parse_query_uint(text, std::numeric_limits<T>::max(), u, error)) return false;
    v = static_cast<T>(u);
    return true;
  }
};

template <class T, class Name>
struct Signed {
  using value_type = T;
  static bool read(Reader& r, T& v) {
    std::int64_t i = 0;
    if (!r.read_int(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), i, Name::value)) return false;
    v = static_cast<T>(i);
    return true;
  }
  static void write(Writer& w, T v) { w.int_value(v); }
  static void to_value(Converter&, T v, JsonValue& out) { out = JsonValue(static_cast<std::int64_t>(v)); }
  static bool from_query(std::string_view text, T& v, std::string& error) {
    std::int64_t i = 0;
    if (!parse_query_int(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), i, error)) {
      return false;
    }
    v = static_cast<T>(i);
    return true;
  }
};

#define CORVANTI_WIRE_KIND_NAME(id, text) \
  struct id##_name {                      \
    static constexpr std::string_view value = text; \
  };
CORVANTI_WIRE_KIND_NAME(u8, "u8")
CORVANTI_WIRE_KIND_NAME(u16, "u16")
CORVANTI_WIRE_KIND_NAME(u32, "u32")
CORVANTI_WIRE_KIND_NAME(u64, "u64")
CORVANTI_WIRE_KIND_NAME(usize, "usize")
CORVANTI_WIRE_KIND_NAME(i8, "i8")
CORVANTI_WIRE_KIND_NAME(i16, "i16")
CORVANTI_WIRE_KIND_NAME(i32, "i32")
CORVANTI_WIRE_KIND_NAME(i64, "i64")
#undef CORVANTI_WIRE_KIND_NAME

using U8 = Unsigned<std::uint8_t, u8_name>;
using U16 = Unsigned<std::uint16_t, u16_name>;
using U32 = Unsigned<std::uint32_t, u32_name>;
using U64 = Unsigned<std::uint64_t, u64_name>;
using Usize = Unsigned<std::size_t, usize_name>;  // "usize" in messages
using I8 = Signed<std::int8_t, i8_name>;
using I16 = Signed<std::int16_t, i16_name>;
using I32 = Signed<std::int32_t, i32_name>;
using I64 = Signed<std::int64_t, i64_name>;

struct F64 {
  using value_type = double;
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.f64_value(v); }
  static void to_value(Converter&, double v, JsonValue& out) { out = JsonValue(v); }
};

// Read as a 64-bit number and narrowed; written with its own 32-bit digits; widened to 64 bits when
// converted into a JsonValue.
struct F32 {
  using value_type = float;
  static bool read(Reader& r, float& v) {
    double d = 0;
    if (!r.read_f64(d, {"f32"})) return false;
    v = narrow(d);
    return true;
  }
  // To the nearest float; beyond the largest one, from the halfway point up, infinity.
  static float narrow(double d) {
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfway = 3.4028235677973366e+38;  // kMax + half of its last step
    double m = d < 0 ? -d : d;
    if (m <= kMax) return static_cast<float>(d);
    float big = m < kHalfway ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
    return d < 0 ? -big : big;
  }
  static void write(Writer& w, float v) { w.f32_value(v); }
  static void to_value(Converter&, float v, JsonValue& out) { out = JsonValue(v); }
};

struct Any {
  using value_type = JsonValue;
  static bool read(Reader& r, JsonValue& v) { return r.read_any(v); }
  static void write(Writer& w, const JsonValue& v) { w.value(v); }
  static void to_value(Converter&, const JsonValue& v, JsonValue& out) { out = v; }
};

template <class K>
struct Opt {
  using value_type = std::optional<typename K::value_type>;
  static bool read(Reader& r, value_type& v) {
    bool is_null = false;
    if (!r.read_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    return K::read(r, v.emplace());
  }
  static void write(Writer& w, const value_type& v) {
    if (v) {
      K::write(w, *v);
    } else {
      w.null_value();
    }
  }
  static void to_value(Converter& cx, const value_type& v, JsonValue& out) {
    if (v) {
      K::to_value(cx, *v, out);
    } else {
      out = JsonValue();
    }
  }
  static bool from_query(std::string_view text, value_type& v, std::string& error)
    requires requires(typename K::value_type& x, std::string& e) { K::from_query(std::string_view{}, x, e); }
  {
    return K::from_query(text, v.emplace(), error);
  }
};

// Writing of lists and fixed-length arrays: the elements in order; converted, an array with room
// reserved for all of them.
template <class K, class Container>
struct SequenceWriting {
  static void write(Writer& w, const Container& v) {
    w.begin_array();
    for (const auto& e : v) K::write(w, e);
    w.end_array();
  }
  static void to_value(Converter& cx, const Container& v, JsonValue& out) {
    JsonArray a;
    a.reserve(v.size());
    for (const auto& e : v) K::to_value(cx, e, a.emplace_back());
    out = JsonValue(std::move(a));
  }
};

template <class K>
struct List : SequenceWriting<K, std::vector<typename K::value_type>> {
  using value_type = std::vector<typename K::value_type>;
  static bool read(Reader& r, value_type& v) {
    if (!r.begin_seq({"a sequence"})) return false;
    Reader::Seq seq;
    bool ok = true;
    for (std::size_t i = 0;; ++i) {
      bool has = false;
      if (!r.next_element(seq, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      if (!r.charge(sizeof(typename K::value_type))) {
        ok = false;
        break;
      }
      if (!K::read(r, v.emplace_back())) {
        r.on_error_index(i);
        ok = false;
        break;
      }
    }
    return r.end_seq(ok);
  }
};

template <class K, std::size_t N>
struct Array : SequenceWriting<K, std::array<typename K::value_type, N>> {
  using value_type = std::array<typename K::value_type, N>;
  static constexpr auto digits = [] {
    std::array<char, 21> d{};
    std::size_t n = N, len = 0;
    char tmp[21];
    do {
      tmp[len++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    for (std::size_t i = 0; i < len; ++i) d[i] = tmp[len - 1 - i];
    return d;
  }();
  static constexpr std::string_view length_text{digits.data()};
  static bool read(Reader& r, value_type& v) {
    if (!r.begin_seq({"an array of length ", length_text})) return false;
    Reader::Seq seq;
    bool ok = true;
    for (std::size_t i = 0; i < N; ++i) {
      bool has = false;
      if (!r.next_element(seq, has)) {
        ok = false;
        break;
      }
      if (!has) {
        r.fail_data("invalid length " + std::to_string(i) + ", expected an array of length " +
                    std::string(length_text));
        ok = false;
        break;
      }
      if (!K::read(r, v[i])) {
        r.on_error_index(i);
        ok = false;
        break;
      }
    }
    return r.end_seq(ok);
  }
};

template <class C>
struct Record {
  using value_type = C;
  static bool read(Reader& r, C& v) { return r.read_record(RecordOps<C>::info, &v); }
  static void write(Writer& w, const C& v) { w.record(RecordOps<C>::info, &v); }
  static void to_value(Converter& cx, const C& v, JsonValue& out) { cx.record(RecordOps<C>::info, &v, out); }
};

template <class E>
struct Enum {
  using value_type = E;
  static bool read(Reader& r, E& v) {
    std::size_t i = 0;
    if (!r.read_enum(EnumOps<E>::info, i)) return false;
    v = EnumOps<E>::decl.values[i];
    return true;
  }
  static void write(Writer& w, E v) { w.string_value(EnumOps<E>::name_of(v)); }
  static void to_value(Converter&, E v, JsonValue& out) { out = JsonValue(EnumOps<E>::name_of(v)); }
};

}  // namespace kinds

// ---- the kind of a C++ type --------------------------------------------------------------------

template <class T>
struct DefaultKind {
  static_assert(sizeof(T) == 0,
                "no JSON kind for this member type: describe it (wire_record / wire_enum) or give "
                "the kind with wire_types::as<...>");
};
template <> struct DefaultKind<std::string> { using type = kinds::Text; };
template <> struct DefaultKind<bool> { using type = kinds::Bool; };
template <> struct DefaultKind<std::uint8_t> { using type = kinds::U8; };
template <> struct DefaultKind<std::uint16_t> { using type = kinds::U16; };
template <> struct DefaultKind<std::uint32_t> { using type = kinds::U32; };
template <> struct DefaultKind<std::uint64_t> { using type = kinds::U64; };
template <> struct DefaultKind<std::int8_t> { using type = kinds::I8; };
template <> struct DefaultKind<std::int16_t> { using type = kinds::I16; };
template <> struct DefaultKind<std::int32_t> { using type = kinds::I32; };
template <> struct DefaultKind<std::int64_t> { using type = kinds::I64; };
template <> struct DefaultKind<double> { using type = kinds::F64; };
template <> struct DefaultKind<float> { using type = kinds::F32; };
template <> struct DefaultKind<JsonValue> { using type = kinds::Any; };

template <class T>
using kind_of = typename DefaultKind<T>::type;

template <class T>
struct DefaultKind<std::optional<T>> { using type = kinds::Opt<kind_of<T>>; };
template <class T>
struct DefaultKind<std::vector<T>> { using type = kinds::List<kind_of<T>>; };
template <class T, std::size_t N>
struct DefaultKind<std::array<T, N>> { using type = kinds::Array<kind_of<T>, N>; };
template <DescribedRecord T>
struct DefaultKind<T> { using type = kinds::Record<T>; };
template <DescribedEnum T>
struct DefaultKind<T> { using type = kinds::Enum<T>; };

// The kind K given for a member of type M: K itself, or optional K for a std::optional member.
template <class M, class K>
struct ResolveKind {
  static_assert(sizeof(M) == 0, "the kind given does not read this member's type");
};
template <class M, class K>
  requires std::is_same_v<M, typename K::value_type>
struct ResolveKind<M, K> {
  using type = K;
};
template <class M, class K>
  requires(!std::is_same_v<M, typename K::value_type> && std::is_same_v<M, std::optional<typename K::value_type>>)
struct ResolveKind<M, K> {
  using type = kinds::Opt<K>;
};

// ---- declarations ------------------------------------------------------------------------------

template <class C, class M, class K>
struct Field {
  using record_type = C;
  using member_type = M;
  using kind = K;

  M C::*member;
  std::string_view key;
  Presence presence;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;
  bool omit = false;

  // Another key that fills the same field.
  constexpr Field alias(std::string_view other) const {
    Field f = *this;
    if (f.alias_count == kMaxAliases) throw "too many alternative keys";  // fails the constant evaluation
    f.aliases[f.alias_count++] = other;
    return f;
  }
  // Writing: an absent value writes neither key nor value (instead of null).
  constexpr Field omit_when_absent() const {
    static_assert(is_optional_v<M>, "only a std::optional member can be left out when absent");
    Field f = *this;
    f.omit = true;
    return f;
  }
};

template <class C, class... F>
struct RecordDecl {
  std::string_view name;
  std::tuple<F...> fields;
  bool skipped_values_nest = false;

  // Reading: the values of unknown keys skipped inside this record (at any depth) count against the
  // depth budget, so that a document refuses nesting beyond the budget wherever it stands.
  constexpr RecordDecl skipped_values_nest_too() const {
    RecordDecl d = *this;
    d.skipped_values_nest = true;
    return d;
  }
};

template <class E, std::size_t N>
struct EnumDecl {
  std::array<E, N> values;
  std::array<std::string_view, N> names;
};

// Variants in declaration order, each with its wire name.
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(const std::pair<E, std::string_view> (&variants)[N]) {
  EnumDecl<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) {
    d.values[i] = variants[i].first;
    d.names[i] = variants[i].second;
  }
  return d;
}

namespace decl {

template <class C, class... F>
constexpr RecordDecl<C, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_same_v<typename F::record_type, C> && ...), "every field must be a member of the record");
  static_assert(sizeof...(F) >= 1 && sizeof...(F) <= kMaxFields, "a record has 1 to 64 fields");
  return RecordDecl<C, F...>{name, std::tuple<F...>(fields...)};
}

template <class C, class M>
constexpr auto required(std::string_view key, M C::*member) {
  static_assert(!is_optional_v<M>, "a required member is not a std::optional: use optional() or defaulted()");
  return Field<C, M, kind_of<M>>{member, key, Presence::Required};
}
template <class C, class M, class K>
constexpr auto required(std::string_view key, M C::*member, KindTag<K>) {
  static_assert(!is_optional_v<M>, "a required member is not a std::optional: use optional() or defaulted()");
  return Field<C, M, typename ResolveKind<M, K>::type>{member, key, Presence::Required};
}
template <class C, class M>
constexpr auto optional(std::string_view key, M C::*member) {
  static_assert(is_optional_v<M>, "an optional member is a std::optional");
  return Field<C, M, kind_of<M>>{member, key, Presence::Optional};
}
template <class C, class M, class K>
constexpr auto optional(std::string_view key, M C::*member, KindTag<K>) {
  static_assert(is_optional_v<M>, "an optional member is a std::optional");
  return Field<C, M, typename ResolveKind<M, K>::type>{member, key, Presence::Optional};
}
template <class C, class M>
constexpr auto defaulted(std::string_view key, M C::*member) {
  return Field<C, M, kind_of<M>>{member, key, Presence::Defaulted};
}
template <class C, class M, class K>
constexpr auto defaulted(std::string_view key, M C::*member, KindTag<K>) {
  return Field<C, M, typename ResolveKind<M, K>::type>{member, key, Presence::Defaulted};
}

}  // namespace decl

// ---- the type-erased tables built from a declaration ---------------------------------------------

template <class C>
struct RecordOps {
  static constexpr auto decl = wire_record(For<C>{});
  static constexpr std::size_t N = std::tuple_size_v<decltype(decl.fields)>;

  template <std::size_t I>
  using FieldAt = std::remove_cvref_t<decltype(std::get<I>(decl.fields))>;

  template <std::size_t I>
  static auto& member(void* rec) {
    return static_cast<C*>(rec)->*(std::get<I>(decl.fields).member);
  }
  template <std::size_t I>
  static const auto& member(const void* rec) {
    return static_cast<const C*>(rec)->*(std::get<I>(decl.fields).member);
  }
  template <std::size_t I>
  static bool read(Reader& r, void* rec) {
    return FieldAt<I>::kind::read(r, member<I>(rec));
  }
  template <std::size_t I>
  static void write(Writer& w, const void* rec) {
    FieldAt<I>::kind::write(w, member<I>(rec));
  }
  template <std::size_t I>
  static void to_value(Converter& cx, const void* rec, JsonValue& out) {
    FieldAt<I>::kind::to_value(cx, member<I>(rec), out);
  }
  template <std::size_t I>
  static bool is_absent(const void* rec) {
    return !member<I>(rec).has_value();
  }
  template <std::size_t I>
  static bool from_query(std::string_view text, void* rec, std::string& error) {
    return FieldAt<I>::kind::from_query(text, member<I>(rec), error);
  }
  template <std::size_t I>
  static constexpr bool has_query_syntax =
      requires(typename FieldAt<I>::member_type & m, std::string & e) { FieldAt<I>::kind::from_query("", m, e); };

  template <std::size_t I>
  static constexpr FieldInfo make_field() {
    const auto& f = std::get<I>(decl.fields);
    FieldInfo info;
    info.key = f.key;
    for (std::size_t a = 0; a < f.alias_count; ++a) info.aliases[a] = f.aliases[a];
    info.alias_count = static_cast<std::uint8_t>(f.alias_count);
    info.presence = f.presence;
    info.omit_when_absent = f.omit;
    info.read = &read<I>;
    info.write = &write<I>;
    info.to_value = &to_value<I>;
    if constexpr (is_optional_v<typename FieldAt<I>::member_type>) info.is_absent = &is_absent<I>;
    if constexpr (has_query_syntax<I>) info.from_query = &from_query<I>;
    return info;
  }
  template <std::size_t... I>
  static constexpr std::array<FieldInfo, N> make_fields(std::index_sequence<I...>) {
    return {make_field<I>()...};
  }
  template <std::size_t... I>
  static constexpr bool all_query(std::index_sequence<I...>) {
    return (has_query_syntax<I> && ...);
  }

  static constexpr std::array<FieldInfo, N> fields = make_fields(std::make_index_sequence<N>{});
  static constexpr RecordInfo info{decl.name, fields.data(), N, decl.skipped_values_nest};
  static constexpr bool query_syntax = all_query(std::make_index_sequence<N>{});

  static constexpr bool keys_unique() {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view ki[1 + kMaxAliases] = {fields[i].key, fields[i].aliases[0], fields[i].aliases[1]};
      for (std::size_t a = 0; a <= fields[i].alias_count; ++a) {
        for (std::size_t j = i; j < N; ++j) {
          std::string_view kj[1 + kMaxAliases] = {fields[j].key, fields[j].aliases[0], fields[j].aliases[1]};
          for (std::size_t b = (i == j ? a + 1 : 0); b <= fields[j].alias_count; ++b) {
            if (ki[a] == kj[b]) return false;
          }
        }
      }
    }
    return true;
  }
  static_assert(keys_unique(), "two fields of a record share a key");
};

template <class E>
struct EnumOps {
  static constexpr auto decl = wire_enum(For<E>{});
  static constexpr EnumInfo info{decl.names.data(), decl.names.size()};
  static std::string_view name_of(E v) {
    for (std::size_t i = 0; i < decl.values.size(); ++i) {
      if (decl.values[i] == v) return decl.names[i];
    }
    return {};
  }
};

// ---- reading and writing -----------------------------------------------------------------------

// Reads the first JSON value of `input` as T, with the error path; what follows is not looked at.
template <class T>
corvanti::Result<T, DecodeError> decode_json(std::string_view input) {
  Reader r(input);
  T out{};
  if (!kind_of<T>::read(r, out)) return corvanti::err(r.take_error());
  return corvanti::Result<T, DecodeError>(std::move(out));
}

// decode_json over a buffer that the caller gives up (a request body): a large text member of T may
// take the buffer over instead of being copied (Reader::allow_adoption), so that the body is not held
// twice. The value and the errors are those of decode_json; `input` is left unspecified.
template <class T>
corvanti::Result<T, DecodeError> decode_json_taking(std::string& input, std::size_t smallest = Reader::kSmallestAdopted) {
  Reader r(input);
  T out{};
  r.allow_adoption(input, &out, sizeof(T), smallest);
  if (!kind_of<T>::read(r, out)) return corvanti::err(r.take_error());
  r.finish_adoption();
  return corvanti::Result<T, DecodeError>(std::move(out));
}

// Reads a stored document or an engine reply: one value followed only by blanks ("trailing
// characters" otherwise); the error carries no path.
template <class T>
corvanti::Result<T, DecodeError> decode_document(std::string_view input) {
  Reader r(input);
  T out{};
  if (!kind_of<T>::read(r, out) || !r.expect_end()) {
    DecodeError e = r.take_error();
    e.path.clear();
    return corvanti::err(std::move(e));
  }
  return corvanti::Result<T, DecodeError>(std::move(out));
}

// Compact layout: records in declaration order, JsonValue objects in key order.
template <class T>
corvanti::Result<std::string, WriteError> to_compact(const T& v) {
  Writer w(Layout::Compact);
  kind_of<T>::write(w, v);
  return w.finish();
}

// The same, into a text that reserves `reserve_bytes` at once (an estimate of the text's size, which
// saves the copies of a growing text for large values; the bytes written do not depend on it).
template <class T>
corvanti::Result<std::string, WriteError> to_compact(const T& v, std::size_t reserve_bytes) {
  Writer w(Layout::Compact);
  w.reserve(reserve_bytes);
  kind_of<T>::write(w, v);
  return w.finish();
}

// Pretty layout: two-space indentation, no line feed after the last bracket.
template <class T>
corvanti::Result<std::string, WriteError> to_pretty(const T& v) {
  Writer w(Layout::Pretty);
  kind_of<T>::write(w, v);
  return w.finish();
}

// A record (or any described value) as a JsonValue: objects with keys in byte order, 32-bit floats
// widened, non-finite floats null, left-out-when-absent fields not inserted.
template <class T>
corvanti::Result<JsonValue, WriteError> to_json_value(const T& v) {
  Converter cx;
  JsonValue out;
  kind_of<T>::to_value(cx, v, out);
  if (cx.failed()) return corvanti::err(WriteError{*cx.failure()});
  return corvanti::Result<JsonValue, WriteError>(std::move(out));
}

}  // namespace wire_types
