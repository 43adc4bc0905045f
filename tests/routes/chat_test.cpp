// The pieces of the chat routes that need no engine: the mapping of stream items to server-sent
// events and their framing, the role tables, the context rules, and the generation slot (the wait
// within its budget, the refusal, the undo on time-out and cancellation, the slot-holding stream).

#include "routes/chat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>

#include "common/logging.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/async_run.hpp"
#include "support/wait.hpp"
#include "server_core/engine_permit.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ollama::stream::error_item;
using ollama::stream::StreamItem;
using ollama::stream::text_item;
using ollama::stream::thinking_item;
using resource_plan::WorkloadRole;
using routes::chat::frame_event;
using routes::chat::stream_item_to_event;
using wire_types::JsonValue;

// The refusal is compared byte for byte, so the key order code, error, retryable is part of what
// the route must produce.
constexpr std::string_view kQueueRefusal =
    R"({"code":"QUEUE_WAIT_EXCEEDED","error":"queue wait budget exceeded; retry later","retryable":true})";

// Mapping and framing are chained here the same way a streamed item goes to the wire.
std::string framed(const StreamItem& item) { return frame_event(stream_item_to_event(item)); }

// Each event ends with one blank line, and every line of the text becomes its own data line, so
// "line\n" yields a final empty data line: "data: line\ndata: \n\n".
TEST(ChatEvents, ItemsBecomeFramedEvents) {
  // Text that looks like the tag of another kind.
  const std::string error_like = "\x01"
                                 "CORVANTI_STREAM_ERROR\x01";
  const std::string thinking_like = "\x01"
                                    "CORVANTI_STREAM_THINKING";
  // An item paired with the exact bytes expected on the wire for it.
  struct Case {
    StreamItem item;
    std::string wire;
  } cases[] = {
      {text_item("hello"), "data: hello\n\n"},
      {text_item(""), "data: \n\n"},
      {text_item("\n\n"), "data: \ndata: \ndata: \n\n"},
      {text_item("a\nb"), "data: a\ndata: b\n\n"},
      {text_item("line\n"), "data: line\ndata: \n\n"},
      // A carriage return never reaches a line of the stream: CR, LF and CR LF each end a data line.
      {text_item("x\r\ny"), "data: x\ndata: y\n\n"},
      {text_item("x\ry"), "data: x\ndata: y\n\n"},
      {text_item("x\r\n\r\ny"), "data: x\ndata: \ndata: y\n\n"},
      {text_item("x\n\ry"), "data: x\ndata: \ndata: y\n\n"},
      {text_item("x\r"), "data: x\ndata: \n\n"},
      {error_item("x"), "event: error\ndata: x\n\n"},
      {error_item(""), "event: error\ndata: \n\n"},
      {thinking_item("a\nb"), "event: thinking\ndata: a\ndata: b\n\n"},
      {thinking_item(""), "event: thinking\ndata: \n\n"},
      // The event's name comes from the item's kind alone, never from its text.
      {text_item("CORVANTI_STREAM_ERROR\x01x"), "data: CORVANTI_STREAM_ERROR\x01x\n\n"},
      {text_item(thinking_like + "x"), "data: " + thinking_like + "x\n\n"},
      {text_item("a" + error_like + "b"), "data: a" + error_like + "b\n\n"},
      {text_item(error_like + "b"), "data: " + error_like + "b\n\n"},
  };
  // The item's text is printed in the failure message so control bytes are visible.
  for (const auto& c : cases) EXPECT_EQ(framed(c.item), c.wire) << testing::PrintToString(c.item.text);

  // The event views the item's text: the items outlive the events.
  const StreamItem boom = error_item("boom");
  // boom is a named local and not a temporary, because the event's name and data are views into it
  // and would dangle otherwise.
  const auto error = stream_item_to_event(boom);
  EXPECT_EQ(error.name, std::optional<std::string_view>("error"));
  EXPECT_EQ(error.data, "boom");
  const StreamItem plain = text_item("plain");
  const auto text = stream_item_to_event(plain);
  // A text item carries no event name, so framing writes no event line, only data lines.
  EXPECT_EQ(text.name, std::nullopt);
  EXPECT_EQ(text.data, "plain");
}

// The error reply carries the given status, a JSON content type, and a body with code before
// error; ChatResponse and CompletionResponse are checked by their compact serialization.
TEST(ChatReplies, ErrorReplyAndWholeAnswer) {
  auto r = routes::chat::error_response(400, "invalid_model", "model name must not be empty");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers.first("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(r.body, R"({"code":"invalid_model","error":"model name must not be empty"})");
  // A default ChatResponse serializes as an empty response with done set to true.
  EXPECT_EQ(wire_types::to_compact(wire_types::ChatResponse{}).value(), R"({"response":"","done":true})");
  EXPECT_EQ(wire_types::to_compact(wire_types::ChatResponse{"a\"b", true}).value(), R"({"response":"a\"b","done":true})");
  EXPECT_EQ(wire_types::to_compact(wire_types::CompletionResponse{"x"}).value(), R"({"completion":"x"})");
}

// chat_role yields only Chat, Ghost or Warmup and falls back to Chat, so EMBED gives Chat.
// warmup_role yields every role and falls back to Warmup for an absent, empty or unknown text, so
// EMBED gives Embed there.
TEST(ChatShaping, Roles) {
  struct Case {
    std::optional<std::string> text;
    WorkloadRole chat;
    WorkloadRole warmup;
  } cases[] = {
      {std::nullopt, WorkloadRole::Chat, WorkloadRole::Warmup},
      {"", WorkloadRole::Chat, WorkloadRole::Warmup},
      {" Complete ", WorkloadRole::Ghost, WorkloadRole::Ghost},
      {"FIM", WorkloadRole::Ghost, WorkloadRole::Ghost},
      {"ghost", WorkloadRole::Ghost, WorkloadRole::Ghost},
      {"warmup", WorkloadRole::Warmup, WorkloadRole::Warmup},
      {"chat", WorkloadRole::Chat, WorkloadRole::Chat},
      {"EMBED", WorkloadRole::Chat, WorkloadRole::Embed},
      {" Embedding ", WorkloadRole::Chat, WorkloadRole::Embed},
      {"\u2003index\u2003", WorkloadRole::Chat, WorkloadRole::Index},
      {"agent", WorkloadRole::Chat, WorkloadRole::Warmup},
      {"warm", WorkloadRole::Chat, WorkloadRole::Warmup},
      {"fim complete", WorkloadRole::Chat, WorkloadRole::Warmup},
      // Not UTF-8: a broken sequence that decodes to white space is trimmed like white space.
      {"\xc0\xa0" "fim", WorkloadRole::Ghost, WorkloadRole::Ghost},
      {"warmup\xc0\xa0", WorkloadRole::Warmup, WorkloadRole::Warmup},
      {"\xe0\x80\xa0" "Embed", WorkloadRole::Chat, WorkloadRole::Embed},
      {"\xc0\x89" "chat\xc0\xa0", WorkloadRole::Chat, WorkloadRole::Chat},
      {"\xc0\xa0", WorkloadRole::Chat, WorkloadRole::Warmup},
      {"ghost\xff", WorkloadRole::Chat, WorkloadRole::Warmup},
  };
  for (const auto& c : cases) {
    // value_or("(absent)") keeps an absent text apart from an empty one in the failure message.
    EXPECT_EQ(routes::chat::chat_role(c.text), c.chat) << c.text.value_or("(absent)");
    EXPECT_EQ(routes::chat::warmup_role(c.text), c.warmup) << c.text.value_or("(absent)");
  }
}

// The cases fit this rule: raise the context to at least 8192, cap it at the admitted size when
// there is one, and never go below 512. So 4096 with nothing admitted gives 8192, 65536 capped by
// 32768 gives 32768, and 256 with 256 admitted gives 512.
TEST(ChatShaping, ImageContextFloor) {
  struct Case {
    std::uint32_t context;
    std::optional<std::uint32_t> admitted;
    std::uint32_t floor;
  } cases[] = {
      {4096, std::nullopt, 8192}, {16384, std::nullopt, 16384}, {4096, 4096, 4096},
      {256, 256, 512},            {4096, 65536, 8192},          {65536, 32768, 32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes::chat::image_context_floor(c.context, c.admitted), c.floor)
        << c.context << " " << c.admitted.value_or(0);
  }
}

// Only a plain non-negative integer that fits 32 bits is taken, with 4294967295 as the largest and
// 0 kept as 0. Integral values written as 8192.0, 1e3 or -0 are still refused, as are strings,
// null, a missing key and options that are not an object.
TEST(ChatShaping, WarmupContextFromOptions) {
  struct Case {
    std::optional<std::string> options;
    std::optional<std::uint32_t> context;
  } cases[] = {
      {std::nullopt, std::nullopt},           {R"({"num_ctx":8192})", 8192},
      {R"({"num_ctx":0})", 0},                {R"({"num_ctx":4294967295})", 4294967295u},
      {R"({"num_ctx":4294967296})", std::nullopt}, {R"({"num_ctx":4294967297})", std::nullopt},
      {R"({"num_ctx":-1})", std::nullopt},    {R"({"num_ctx":8192.5})", std::nullopt},
      {R"({"num_ctx":8192.0})", std::nullopt}, {R"({"num_ctx":1e3})", std::nullopt},
      {R"({"num_ctx":-0})", std::nullopt},
      {R"({"num_ctx":"8192"})", std::nullopt}, {R"({"num_ctx":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},       {R"([8192])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<JsonValue> options;
    // The decode is unwrapped without a check, so each options text must be valid JSON.
    if (c.options) options = wire_types::decode_json<JsonValue>(*c.options).value();
    EXPECT_EQ(routes::chat::context_from_options(options), c.context) << c.options.value_or("(absent)");
  }
}

// ---- the generation slot ------------------------------------------------------------------------

using routes::chat::SlotOrReply;

// Each test has a scheduling of its own, with a limiter of one permit.
class GenerationSlotTest : public ::testing::Test {
 protected:
  // One limiter permit means a second acquirer must wait on the limiter. The assert catches a
  // count that is non-zero from construction.
  void SetUp() override {
    scheduling.limiter().init(1);
    ASSERT_EQ(scheduling.active_generations(), 0u);
  }
  // Every test must leave the count at zero and both the engine and limiter permits free. Slots
  // still held at the end of a test body are destroyed before this runs, so destruction must
  // release them.
  void TearDown() override {
    EXPECT_EQ(scheduling.active_generations(), 0u);
    EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 1u);
    EXPECT_EQ(scheduling.limiter().snapshot().value().semaphore->available_permits(), 1u);
  }
  // Each read takes a fresh snapshot and unwraps it without a check, which relies on the init done
  // in SetUp.
  std::size_t free_limiter_permits() const { return scheduling.limiter().snapshot().value().semaphore->available_permits(); }
  // The acquisition runs to completion and gives either a held slot or the reply the route would
  // send.
  SlotOrReply acquire(std::optional<std::uint64_t> budget_ms) {
    return test_support::run_async(routes::chat::acquire_generation_slot(scheduling, "chat", budget_ms));
  }

  // Each test gets its own instance, so permits and counts never carry over from one test to the
  // next.
  concurrency_limiter::EngineScheduling scheduling;
};

// The second release must do nothing, so the count stays at 0 instead of dropping below it; no
// wait took place, so no limit message is logged.
TEST_F(GenerationSlotTest, TakesAndReleasesEverythingOnce) {
  logging::Capture capture;
  auto slot = acquire(std::nullopt);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->has_engine_permit());
  EXPECT_TRUE(slot->has_limiter_permit());
  EXPECT_EQ(scheduling.active_generations(), 1u);
  EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 0u);
  EXPECT_EQ(free_limiter_permits(), 0u);
  slot->release();
  slot->release();
  EXPECT_EQ(scheduling.active_generations(), 0u);
  EXPECT_EQ(capture.count("concurrency limit reached"), 0u);
}

// The engine permit is taken outside the slot, so the acquirer gets the limiter permit and the
// count but then waits on the engine until the budget runs out.
TEST_F(GenerationSlotTest, BudgetRunsOutWaitingForTheEngine) {
  logging::Capture capture;
  // Another engine user (an embedding) holds the engine permit.
  auto engine = scheduling.engine_semaphore()->try_acquire();
  ASSERT_TRUE(engine);
  const auto started = std::chrono::steady_clock::now();
  auto refused = acquire(60);
  ASSERT_FALSE(refused);
  // The refusal comes only after the whole 60 ms budget has been waited.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 60ms);
  EXPECT_EQ(refused.error().status, 503u);
  EXPECT_EQ(refused.error().body, kQueueRefusal);
  EXPECT_EQ(refused.error().headers.first("content-type"), std::optional<std::string_view>("application/json"));
  // The route label passed in appears in brackets at the start of the warning.
  EXPECT_EQ(capture.count("[chat] queue wait budget exceeded before acquiring generative slots", logging::Level::Warn), 1u);
  // The count and the limiter permit were given back.
  EXPECT_EQ(scheduling.active_generations(), 0u);
  EXPECT_EQ(free_limiter_permits(), 1u);
  EXPECT_EQ(capture.count("concurrency limit reached"), 0u);
}

// first holds the only limiter permit, so the second acquirer waits on the limiter and logs the
// info line with the limit and budget.
TEST_F(GenerationSlotTest, BudgetRunsOutWaitingForTheLimiter) {
  logging::Capture capture;
  auto first = acquire(std::nullopt);
  ASSERT_TRUE(first);
  auto refused = acquire(40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().body, kQueueRefusal);
  EXPECT_EQ(capture.count("[chat] concurrency limit reached, waiting for slot (max=1, budget_ms=40)", logging::Level::Info),
            1u);
  // The refused attempt leaves first's count alone.
  EXPECT_EQ(scheduling.active_generations(), 1u);
  first->release();

  // The completion route's label; a budget of 0 is the default budget.
  auto held = acquire(std::nullopt);
  ASSERT_TRUE(held);
  // The label only changes the log prefix; the 1 ms budget runs out almost at once while held
  // keeps the limiter permit.
  auto complete = test_support::run_async(routes::chat::acquire_generation_slot(scheduling, "complete", 1));
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().body, kQueueRefusal);
  EXPECT_EQ(capture.count("[complete] queue wait budget exceeded before acquiring generative slots"), 1u);
  // The budget is logged exactly as passed, here 1.
  EXPECT_EQ(capture.count("(max=1, budget_ms=1)"), 1u);
}

// Cancellation stands in for a real 30 s wait, and the logged budget is checked instead of elapsed
// time.
TEST_F(GenerationSlotTest, ZeroOrAbsentBudgetMeansThirtySeconds) {
  logging::Capture capture;
  auto held = acquire(std::nullopt);
  ASSERT_TRUE(held);
  // Both an explicit 0 and an absent budget go through the same path, which is why 30000 must be
  // logged twice.
  for (std::optional<std::uint64_t> budget : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>()}) {
    // Cancelled while it waits for the limiter: the log shows the budget it would have waited.
    auto outcome = test_support::run_cancelled(routes::chat::acquire_generation_slot(scheduling, "chat", budget), [this] {
      EXPECT_TRUE(test_support::eventually(
          [this] { return scheduling.limiter().snapshot().value().semaphore->waiter_count() == 1; }));
    });
    EXPECT_TRUE(outcome.aborted());
    // The cancelled waiter must be taken off the limiter's queue and not left behind.
    EXPECT_EQ(scheduling.limiter().snapshot().value().semaphore->waiter_count(), 0u);
  }
  EXPECT_EQ(capture.count("(max=1, budget_ms=30000)"), 2u);
  // held is untouched by the cancelled attempts and still counts as one generation.
  EXPECT_EQ(scheduling.active_generations(), 1u);
}

// Here the cancellation hits the engine wait, after the count and the limiter permit were taken,
// so both must be given back.
TEST_F(GenerationSlotTest, CancelledWhileWaitingForTheEngineGivesBackTheCountAndThePermit) {
  auto engine = scheduling.engine_semaphore()->try_acquire();
  ASSERT_TRUE(engine);
  auto outcome = test_support::run_cancelled(routes::chat::acquire_generation_slot(scheduling, "chat", std::nullopt), [this] {
    EXPECT_TRUE(test_support::eventually([this] { return scheduling.engine_semaphore()->waiter_count() == 1; }));
  });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_EQ(scheduling.active_generations(), 0u);
  EXPECT_EQ(free_limiter_permits(), 1u);
  EXPECT_EQ(scheduling.engine_semaphore()->waiter_count(), 0u);
}

// An inner stream of fixed pieces that reports the count of generations in flight when it is destroyed.
class Pieces final : public http::BodyStream {
 public:
  // on_destroy runs from the destructor, letting a test record state at the moment the inner
  // stream is dropped.
  Pieces(std::deque<std::string> pieces, std::function<void()> on_destroy)
      : pieces_(std::move(pieces)), on_destroy_(std::move(on_destroy)) {}
  ~Pieces() override { on_destroy_(); }
  // Hands out the pieces in order, then nullopt on every later call.
  asio::awaitable<std::optional<std::string>> next() override {
    if (pieces_.empty()) co_return std::nullopt;
    std::string p = std::move(pieces_.front());
    pieces_.pop_front();
    co_return p;
  }

 private:
  std::deque<std::string> pieces_;
  std::function<void()> on_destroy_;
};

// At end of stream the inner stream is destroyed while the count is still 1, and only then is the
// slot released.
TEST_F(GenerationSlotTest, SlotHoldingStreamReleasesWhenTheStreamEnds) {
  auto slot = acquire(std::nullopt);
  ASSERT_TRUE(slot);
  std::optional<std::uint64_t> in_flight_at_drop;
  routes::chat::SlotHoldingStream stream(std::move(slot).value(),
                                         std::make_unique<Pieces>(std::deque<std::string>{"a", "b"}, [&] {
                                           in_flight_at_drop = scheduling.active_generations();
                                         }));
  auto pull = [&] { return test_support::run_async(stream.next()); };
  EXPECT_EQ(pull(), std::optional<std::string>("a"));
  EXPECT_EQ(pull(), std::optional<std::string>("b"));
  EXPECT_EQ(scheduling.active_generations(), 1u);
  EXPECT_EQ(pull(), std::nullopt);
  // The inner stream went first, then the slot.
  EXPECT_EQ(in_flight_at_drop, std::optional<std::uint64_t>(1));
  EXPECT_EQ(scheduling.active_generations(), 0u);
  EXPECT_EQ(scheduling.engine_semaphore()->available_permits(), 1u);
  // Pulling past the end gives nullopt again and releases nothing a second time.
  EXPECT_EQ(pull(), std::nullopt);
  EXPECT_EQ(scheduling.active_generations(), 0u);
}

// Destroying the wrapper before the end drops the inner stream first and then releases the slot.
TEST_F(GenerationSlotTest, SlotHoldingStreamReleasesWhenDroppedEarly) {
  auto slot = acquire(std::nullopt);
  ASSERT_TRUE(slot);
  std::optional<std::uint64_t> in_flight_at_drop;
  auto stream = std::make_unique<routes::chat::SlotHoldingStream>(
      std::move(slot).value(), std::make_unique<Pieces>(std::deque<std::string>{"a", "b"}, [&] {
        in_flight_at_drop = scheduling.active_generations();
      }));
  EXPECT_EQ(test_support::run_async(stream->next()), std::optional<std::string>("a"));
  stream.reset();
  EXPECT_EQ(in_flight_at_drop, std::optional<std::uint64_t>(1));
  EXPECT_EQ(scheduling.active_generations(), 0u);
  // The limiter permit is back too, so the next acquirer does not have to wait.
  EXPECT_EQ(free_limiter_permits(), 1u);
}

}  // namespace
