// Admission as the generation routes see it: the execution preference, the input built from a request
// body, the refusal body and status. The procedure itself: admission_procedure_test.cpp; its pure
// parts (options, residency, pinning): admission_residency_test.cpp.

#include "resource_planning/admission.hpp"

#include <gtest/gtest.h>

#include "wire_types/chat.hpp"
#include "wire_types/json/record.hpp"

namespace {

using resource_plan::ExecutionPreference;
using resource_plan::WorkloadRole;
using wire_types::JsonValue;

// Each case pairs an optional text with the preference expected from parse_execution_preference.
// An absent text, an empty one, or one it does not recognise ("GPU ONLY", "cpu", "AUTO") falls
// back to AutoStrict. Letter case and surrounding whitespace, including the ideographic space
// U+3000, do not matter.
TEST(Admission, ExecutionPreference) {
  struct Case {
    std::optional<std::string> text;
    ExecutionPreference preference;
  } cases[] = {
      {std::nullopt, ExecutionPreference::AutoStrict}, {"", ExecutionPreference::AutoStrict},
      {"CPU_ONLY", ExecutionPreference::CpuOnly},      {" cpu_only\t", ExecutionPreference::CpuOnly},
      {"Gpu_Only", ExecutionPreference::GpuOnly},      {"\u3000GPU_ONLY\u3000", ExecutionPreference::GpuOnly},
      {"GPU ONLY", ExecutionPreference::AutoStrict},   {"cpu", ExecutionPreference::AutoStrict},
      {"AUTO", ExecutionPreference::AutoStrict},
  };
  for (const auto& c : cases) {
    // The streamed text names the failing case, and an absent text prints as "(absent)".
    EXPECT_EQ(admission::parse_execution_preference(c.text), c.preference) << c.text.value_or("(absent)");
  }
}

TEST(Admission, InputFromTheRequestsCommonFields) {
  wire_types::ChatRequest chat;
  chat.model = "qwen3:8b";
  chat.execution_preference = " cpu_only ";
  chat.maximum_proven_context_tokens = 16384;
  chat.plan_id = " plan-1 ";
  chat.num_ctx = 2048;
  // The route passes role Ghost, a context of 4096 and options {"x":1}. The request's own num_ctx
  // of 2048 is set so the test can show it is not what requested_num_ctx takes.
  const admission::AdmissionInput a =
      admission::input_from_request(chat, WorkloadRole::Ghost, 4096, wire_types::decode_json<JsonValue>(R"({"x":1})").value());
  EXPECT_EQ(a.model, "qwen3:8b");
  EXPECT_EQ(a.role, WorkloadRole::Ghost);
  EXPECT_EQ(a.preference, ExecutionPreference::CpuOnly);
  EXPECT_EQ(a.requested_num_ctx, 4096u) << "the route's context, not the request's num_ctx";
  EXPECT_EQ(a.maximum_proven_context_tokens, 16384u);
  // The preference text is trimmed before parsing, but plan_id is kept exactly as sent, spaces
  // included.
  EXPECT_EQ(a.plan_id, " plan-1 ") << "as sent";
  ASSERT_TRUE(a.options);
  EXPECT_EQ(wire_types::to_compact(*a.options).value(), R"({"x":1})");

  // The plan's requested context wins over the route's; without either, none.
  chat.resource_plan_requested_num_ctx = 0;
  // A plan context of 0 still replaces the route's 4096, so 0 counts as a value, not as absence.
  EXPECT_EQ(admission::input_from_request(chat, WorkloadRole::Chat, 4096, std::nullopt).requested_num_ctx, 0u);
  wire_types::WarmupRequest warmup;
  warmup.model = "m";
  // A warmup request with nothing set and no route context gives no context, AutoStrict, no plan
  // id and no options.
  const admission::AdmissionInput w = admission::input_from_request(warmup, WorkloadRole::Warmup, std::nullopt, std::nullopt);
  EXPECT_EQ(w.requested_num_ctx, std::nullopt);
  EXPECT_EQ(w.preference, ExecutionPreference::AutoStrict);
  EXPECT_EQ(w.plan_id, std::nullopt);
  EXPECT_FALSE(w.options);
  warmup.resource_plan_requested_num_ctx = 8192;
  // The plan's 8192 replaces the route's 2048.
  EXPECT_EQ(admission::input_from_request(warmup, WorkloadRole::Warmup, 2048, std::nullopt).requested_num_ctx, 8192u);
  wire_types::CompleteRequest complete;
  complete.model = "c";
  complete.execution_preference = "GPU_ONLY";
  // A CompleteRequest's preference text is parsed the same way as a chat request's.
  EXPECT_EQ(admission::input_from_request(complete, WorkloadRole::Ghost, 2048, std::nullopt).preference,
            ExecutionPreference::GpuOnly);
}

TEST(Admission, RefusalBodyAndStatus) {
  const admission::AdmissionError telemetry{"no telemetry", "RUNTIME_TELEMETRY_UNAVAILABLE"};
  const admission::AdmissionError stale{"resource plan is stale", "STALE_RESOURCE_PLAN"};
  // The body carries the code under "code" and the message under "error".
  EXPECT_EQ(wire_types::to_compact(admission::error_body(stale)).value(),
            R"({"code":"STALE_RESOURCE_PLAN","error":"resource plan is stale"})");
  // An unavailable-telemetry refusal maps to 503 and a stale plan to 409.
  EXPECT_EQ(admission::refusal_status(telemetry), 503u);
  EXPECT_EQ(admission::refusal_status(stale), 409u);
}

}  // namespace
