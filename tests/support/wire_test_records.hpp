/*
 * Declares small test records and enumerations, each paired with a wire_record or wire_enum
 * overload selected by its For<T> tag. Together they put every declaration form the decoder and
 * writer handle into one place. Fields are marked required, defaulted or optional, and the cases
 * include aliases, explicit kinds given through wire_types::as, and a record holding a list of
 * itself. Enumerations have one, two, three and nine names.
 */
#pragma once
// Records declared only for the JSON engine's tests: one of each kind, presence class and form that
// the system's records use.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_types/documents.hpp"
#include "wire_types/json/record.hpp"

namespace wire_test {

using wire_types::For;
using wire_types::JsonValue;

// Three fields, the last required: the array-form cases.
struct Triple {
  std::string a;
  std::optional<std::string> b;
  std::string c;
  // The defaulted equality lets a test compare a whole decoded Triple against an expected value.
  friend bool operator==(const Triple&, const Triple&) = default;
};
inline constexpr auto wire_record(For<Triple>) {
  using namespace wire_types::decl;
  // The defaulted b sits between the required a and c, so its absence or presence is tested at a
  // middle position.
  return record<Triple>("Triple", required("a", &Triple::a), defaulted("b", &Triple::b), required("c", &Triple::c));
}

// Alternative keys.
struct Aliased {
  std::string workspace_id;
  std::optional<std::string> run_id;
};
inline constexpr auto wire_record(For<Aliased>) {
  using namespace wire_types::decl;
  // Each field carries a second key given by .alias; for example, workspaceId stands beside
  // workspace_id.
  return record<Aliased>("Aliased", required("workspace_id", &Aliased::workspace_id).alias("workspaceId"),
                         defaulted("run_id", &Aliased::run_id).alias("runId"));
}

// Every scalar kind, all defaulted.
struct Kinds {
  std::optional<std::uint32_t> u32;
  std::optional<std::int64_t> i64;
  std::optional<std::uint64_t> u64;
  // usz is the only scalar declared below with an explicit kind, wire_types::as<Usize>.
  std::optional<std::size_t> usz;
  std::optional<double> f64;
  std::optional<float> f32;
  std::optional<bool> b;
  std::optional<std::string> s;
  // flag and list are plain members rather than optionals: flag starts false and list starts
  // empty.
  bool flag = false;
  std::vector<std::string> list;
  std::optional<JsonValue> any;
  // raw holds a JsonValue directly while any wraps one in optional, so an arbitrary value is
  // declared in both forms.
  JsonValue raw;
  // The narrow widths give small range edges: 255 for u8, and -2147483648 and 2147483647 for i32.
  std::optional<std::uint8_t> u8;
  std::optional<std::int32_t> i32;
};
inline constexpr auto wire_record(For<Kinds>) {
  using namespace wire_types::decl;
  using R = Kinds;
  return record<R>("Kinds", defaulted("u32", &R::u32), defaulted("i64", &R::i64), defaulted("u64", &R::u64),
                   defaulted("usz", &R::usz, wire_types::as<wire_types::kinds::Usize>),
                   defaulted("f64", &R::f64), defaulted("f32", &R::f32), defaulted("b", &R::b),
                   defaulted("s", &R::s), defaulted("flag", &R::flag), defaulted("list", &R::list),
                   defaulted("any", &R::any), defaulted("raw", &R::raw), defaulted("u8", &R::u8),
                   defaulted("i32", &R::i32));
}

// Three names. MemKind is reused as a required field of Hardware and Enums and inside Nest.
enum class MemKind { Dedicated, Shared, Unknown };
inline constexpr auto wire_enum(For<MemKind>) {
  return wire_types::enumeration<MemKind>(
      {{MemKind::Dedicated, "dedicated"}, {MemKind::Shared, "shared"}, {MemKind::Unknown, "unknown"}});
}
// Nine names, the many-name enumeration.
enum class JobState { Discovering, Indexing, Embedding, Writing, Paused, Cancelling, Cancelled, Ready, Error };
inline constexpr auto wire_enum(For<JobState>) {
  return wire_types::enumeration<JobState>({{JobState::Discovering, "discovering"},
                                            {JobState::Indexing, "indexing"},
                                            {JobState::Embedding, "embedding"},
                                            {JobState::Writing, "writing"},
                                            {JobState::Paused, "paused"},
                                            {JobState::Cancelling, "cancelling"},
                                            {JobState::Cancelled, "cancelled"},
                                            {JobState::Ready, "ready"},
                                            {JobState::Error, "error"}});
}
// A single name, the smallest enumeration.
enum class One { Only };
inline constexpr auto wire_enum(For<One>) { return wire_types::enumeration<One>({{One::Only, "only"}}); }
enum class Two { A, B };
inline constexpr auto wire_enum(For<Two>) { return wire_types::enumeration<Two>({{Two::A, "a"}, {Two::B, "b"}}); }

struct Enums {
  // kind has the in-class default Unknown yet is declared required below.
  MemKind kind = MemKind::Unknown;
  std::optional<JobState> state;
  std::optional<One> one;
  std::optional<Two> two;
};
inline constexpr auto wire_record(For<Enums>) {
  using namespace wire_types::decl;
  using R = Enums;
  return record<R>("Enums", required("kind", &R::kind), defaulted("state", &R::state), defaulted("one", &R::one),
                   defaulted("two", &R::two));
}

// Records nested in lists of themselves, with enumerations: the depth budget cases.
struct Nest {
  // std::vector accepts the still-incomplete Nest as its element type, which is what lets the
  // record hold itself.
  std::vector<Nest> children;
  std::optional<MemKind> e;
  std::vector<MemKind> es;
};
inline constexpr auto wire_record(For<Nest>) {
  using namespace wire_types::decl;
  // A record that holds itself names its kind explicitly: it is not described yet at this point.
  using Children = wire_types::kinds::List<wire_types::kinds::Record<Nest>>;
  // Only children names its kind, a List of Record<Nest>; e and es take no explicit kind.
  return record<Nest>("Nest", defaulted("children", &Nest::children, wire_types::as<Children>),
                      defaulted("e", &Nest::e),
                      defaulted("es", &Nest::es));
}

// A kind of its own (the lenient megabyte count of the policy qualification) inside a record.
struct Hardware {
  std::string device_kind;
  std::optional<std::uint64_t> vram_total_mb;
  MemKind memory_kind = MemKind::Unknown;
  std::optional<std::uint64_t> ram_mb;
  std::string os;
};
inline constexpr auto wire_record(For<Hardware>) {
  using namespace wire_types::decl;
  using R = Hardware;
  // vram_total_mb and ram_mb use the LenientMb kind rather than plain uint64 decoding, while
  // memory_kind reuses MemKind as a required enumeration.
  return record<R>("Hardware", required("device_kind", &R::device_kind),
                   defaulted("vram_total_mb", &R::vram_total_mb, wire_types::as<policy_4gb::LenientMb>),
                   required("memory_kind", &R::memory_kind),
                   defaulted("ram_mb", &R::ram_mb, wire_types::as<policy_4gb::LenientMb>), required("os", &R::os));
}

// Writer cases: declaration order, left-out and null marks, fixed arrays, f32 lists.
struct Latency {
  std::uint64_t count = 0;
  // A fixed array of three counters, for the fixed-array writer case.
  std::array<std::uint64_t, 3> buckets{};
};
inline constexpr auto wire_record(For<Latency>) {
  using namespace wire_types::decl;
  return record<Latency>("Latency", required("count", &Latency::count), required("buckets", &Latency::buckets));
}

struct Evidence {
  std::string source;
  std::string kind;
  std::string value;
  std::int64_t captured_at_ms = 0;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> note;
};
inline constexpr auto wire_record(For<Evidence>) {
  using namespace wire_types::decl;
  using R = Evidence;
  return record<R>("Evidence", required("source", &R::source), required("kind", &R::kind),
                   required("value", &R::value), required("captured_at_ms", &R::captured_at_ms),
                   optional("expires_at_ms", &R::expires_at_ms).omit_when_absent(),
                   optional("note", &R::note).omit_when_absent());
}

struct Report {
  std::string name;
  std::vector<std::string> tags;
  // A nested record as a field, so Report's output contains Latency's.
  Latency latency;
  // A list of float, for the f32 list writer case.
  std::vector<float> embedding;
  std::optional<std::string> inactive_reason;
};
inline constexpr auto wire_record(For<Report>) {
  using namespace wire_types::decl;
  using R = Report;
  return record<R>("Report", required("name", &R::name), required("tags", &R::tags),
                   required("latency", &R::latency), required("embedding", &R::embedding),
                   optional("inactive_reason", &R::inactive_reason));
}

}  // namespace wire_test
