/*
 * Tests routing, placement, error answers and exception handling of the dispatcher with small
 * commands made for the purpose, plus the answer-once rule of Resolver. Timing is controlled with
 * gates instead of sleeps: a pooled command reports that it started, then blocks until the test
 * opens its gate. Commands are plain functions, so they reach the fixture's gates through a global
 * pointer that is set before each test and cleared after it. A test must add a gate before calling
 * the slow command, and open it before waiting for that reply.
 */
#include "ipc/dispatcher.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/oneshot.h"
#include "ipc/commands.h"
#include "ipc/test_harness.h"

namespace tavrin::ipc {
namespace {

using Json = nlohmann::json;
using std::chrono::seconds;

// Gates for the pooled "slow" command: each call names its gate; the command reports that it
// started and then blocks until the test opens the gate.
class Gates {
 public:
  // Has to run before the command is called, since find uses at(), which throws for an unknown
  // name.
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto [open_sender, open_receiver] = core::make_oneshot<bool>();
    auto [started_sender, started_receiver] = core::make_oneshot<bool>();
    gates_.emplace(name, Gate{std::move(open_sender), std::move(open_receiver),
                              std::move(started_sender), std::move(started_receiver)});
  }
  // Runs inside the command.
  void pass(const std::string& name) {
    // The mutex is held just for the lookup. Waiting under it would block open, which needs the
    // same mutex to find the gate, and the command would never go on. The pointer stays valid
    // afterwards because adding to a std::map does not move its elements.
    Gate* gate = find(name);
    gate->started_sender.send(true);
    (void)gate->open_receiver.wait();
  }
  // Returns once the command is running on a pool thread, so what the test does next is known to
  // overlap with it.
  void wait_started(const std::string& name) { ASSERT_TRUE(find(name)->started_receiver.wait()); }
  void open(const std::string& name) { find(name)->open_sender.send(true); }

 private:
  struct Gate {
    core::OneshotSender<bool> open_sender;
    core::OneshotReceiver<bool> open_receiver;
    core::OneshotSender<bool> started_sender;
    core::OneshotReceiver<bool> started_receiver;
  };
  Gate* find(const std::string& name) {
    std::lock_guard lock(mutex_);
    return &gates_.at(name);
  }
  std::mutex mutex_;
  std::map<std::string, Gate> gates_;
};

// Points at the running test's gates; null outside a DispatcherTest, so slow may run only within
// one.
Gates* gates = nullptr;

core::Result<std::string> slow(CommandContext&, std::string gate) {
  gates->pass(gate);
  return "slow " + gate + " done";
}

core::Result<std::string> where(CommandContext& ctx) { return ctx.window; }

// Picks the result by its argument, so one function covers three kinds of error; any other text,
// such as "none", succeeds.
core::Result<void> fails(CommandContext&, std::string kind) {
  if (kind == "other") return core::AppError::other("settings", "unknown setting: colour");
  if (kind == "db") return core::AppError::db("UNIQUE constraint failed: accounts.email");
  if (kind == "io") return core::AppError::io("No such file or directory");
  return core::ok();
}

core::Result<int> throws(CommandContext&) { throw std::runtime_error("vector::at out of range"); }
// Throws an int, which is no std::exception, to reach the catch-all branch of run_command.
core::Result<int> throws_other(CommandContext&) { throw 7; }

CommandTable test_table() {
  CommandTable table;
  add_ipc_commands(table);
  table.add("slow", Placement::Pooled, {"gate"}, &slow);
  table.add("where", Placement::Pooled, &where);
  table.add("fails", Placement::Pooled, {"kind"}, &fails);
  // The same function as above under a second name, so that both placements can be compared on
  // identical errors.
  table.add("fails_in_place", Placement::InPlace, {"kind"}, &fails);
  table.add("throws", Placement::Pooled, &throws);
  table.add("throws_in_place", Placement::InPlace, &throws);
  table.add("throws_other", Placement::Pooled, &throws_other);
  return table;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { gates = &gates_; }
  void TearDown() override { gates = nullptr; }

  // Declared before the harness and so destroyed after it, which keeps the gates alive while the
  // harness is torn down.
  Gates gates_;
  testing::DispatchHarness harness_{test_table()};
};

TEST_F(DispatcherTest, NamesAreMatchedExactly) {
  // Near misses of a real name: a wrong letter, other case, added spaces, hyphens, a shortened
  // name and the empty string. None may be matched loosely or trimmed into a match.
  const char* kCases[] = {
      "take_pending_opem", "Take_pending_open", "TAKE_PENDING_OPEN", "take_pending_open ",
      " take_pending_open", "take-pending-open", "take_pending", "", "get_settings_",
  };
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    auto outcome = harness_.call(name, Json::object());
    EXPECT_FALSE(outcome.handled);
    // An unmatched call keeps its resolver, so the shell can still answer it.
    EXPECT_TRUE(outcome.left_to_shell);
  }
  EXPECT_TRUE(harness_.shell().events.emitted().empty());
}

TEST_F(DispatcherTest, InPlaceCommandAnswersWhileAPooledCommandWaits) {
  harness_.shell().state->set_pending_open(state::OpenLocation{1, 2, 3});
  gates_.add("sign-in");
  auto slow_call = harness_.call("slow", Json{{"gate", "sign-in"}});
  ASSERT_TRUE(slow_call.handled);
  // Without this the slow job might still be queued, and the quick answer would prove nothing
  // about running beside it.
  gates_.wait_started("sign-in");

  auto quick = harness_.call("take_pending_open", Json::object());
  ASSERT_TRUE(quick.handled);
  auto quick_reply = quick.reply.wait_for(seconds(0));
  ASSERT_TRUE(quick_reply.has_value()) << "the in-place answer waited for the pooled command";
  EXPECT_EQ(quick_reply->value.dump(), R"({"folderId":1,"threadId":2,"messageId":3})");
  // A zero wait just polls: the slow reply is not there yet because its gate is closed.
  EXPECT_EQ(slow_call.reply.wait_for(seconds(0)).error(), core::OneshotError::timed_out);

  gates_.open("sign-in");
  auto slow_reply = slow_call.reply.wait();
  ASSERT_TRUE(slow_reply.has_value());
  EXPECT_EQ(slow_reply->value, "slow sign-in done");
}

TEST_F(DispatcherTest, PooledCallsCompleteInAnyOrder) {
  gates_.add("first");
  gates_.add("second");
  auto first = harness_.call("slow", Json{{"gate", "first"}});
  auto second = harness_.call("slow", Json{{"gate", "second"}});
  // Both jobs must be blocked in their gates at the same time, so this needs a pool that runs at
  // least two jobs at once; with one thread the second wait would not return.
  gates_.wait_started("first");
  gates_.wait_started("second");

  // Opened in the reverse of the call order, to show that the later call can complete while the
  // earlier one is still held.
  gates_.open("second");
  auto second_reply = second.reply.wait();
  ASSERT_TRUE(second_reply.has_value());
  EXPECT_EQ(second_reply->value, "slow second done");
  EXPECT_EQ(first.reply.wait_for(seconds(0)).error(), core::OneshotError::timed_out);

  gates_.open("first");
  auto first_reply = first.reply.wait();
  ASSERT_TRUE(first_reply.has_value());
  EXPECT_EQ(first_reply->value, "slow first done");
}

TEST_F(DispatcherTest, CommandsSeeTheirCallingWindow) {
  // Goes through dispatch_call to choose the window label; calls made through the harness itself
  // arrive as "main", as a later test shows.
  auto outcome = dispatch_call(harness_.dispatcher(), "where", Json::object(), "ai-chat-3");
  auto reply = outcome.reply.wait();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->value, "ai-chat-3");
}

TEST_F(DispatcherTest, ErrorsAnswerTheirErrorPayload) {
  struct Case {
    const char* name;
    const char* command;
    const char* kind;
    const char* json;
  };
  // Compares the complete JSON text. A domain error passes its message through unchanged, while db
  // and io errors gain a prefix, and the in-place row must match its pooled twin exactly.
  const Case kCases[] = {
      {"domain error keeps its message without prefix", "fails", "other",
       R"({"code":"settings","message":"unknown setting: colour"})"},
      {"database error", "fails", "db",
       R"({"code":"db","message":"database error: UNIQUE constraint failed: accounts.email"})"},
      {"io error", "fails", "io", R"({"code":"io","message":"io error: No such file or directory"})"},
      {"in place", "fails_in_place", "other",
       R"({"code":"settings","message":"unknown setting: colour"})"},
      {"success answers null", "fails", "none", "null"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply = harness_.answer(c.command, Json{{"kind", c.kind}});
    EXPECT_EQ(reply.json_text(), c.json);
  }
}

TEST_F(DispatcherTest, AnExceptionInACommandAnswersInternalAndTheDispatcherGoesOn) {
  struct Case {
    const char* command;
    const char* message;
  };
  // The message is built in layers: the exception's text, then the command name added by the
  // dispatcher, then the prefix of a join error. The int thrown by throws_other has no text, so it
  // reads "unknown exception".
  const Case kCases[] = {
      {"throws", "task join error: command throws failed: vector::at out of range"},
      {"throws_in_place",
       "task join error: command throws_in_place failed: vector::at out of range"},
      {"throws_other", "task join error: command throws_other failed: unknown exception"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    Reply reply = harness_.answer(c.command, Json::object());
    ASSERT_EQ(reply.kind, Reply::Kind::Error);
    EXPECT_EQ(reply.error.code, "internal");
    EXPECT_EQ(reply.error.message, c.message);
  }
  // A normal call after three exceptions shows that the dispatcher and its pool still work.
  Reply after = harness_.answer("where", Json::object());
  EXPECT_EQ(after.value, "main");
}

TEST(ResolverTest, AnswersOnceAndAJoinErrorWhenDroppedUnanswered) {
  std::vector<Reply> got;
  {
    Resolver resolver([&](Reply r) { got.push_back(std::move(r)); });
    resolver.answer(Reply::of_value(5));
    // Ignored, as the resolver is already used up: the single answer stays 5, and leaving the
    // scope adds no join error either.
    resolver.answer(Reply::of_value(6));
    EXPECT_FALSE(resolver.pending());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].value, 5);

  { Resolver dropped([&](Reply r) { got.push_back(std::move(r)); }); }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].json_text(),
            R"({"code":"internal","message":"task join error: the command ended without answering"})");
}

}  // namespace
}  // namespace tavrin::ipc
