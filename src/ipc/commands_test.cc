/*
 * Checks the IPC layer's own commands through a dispatcher harness, and frontend_log_text directly
 * as a plain function. The fixture builds a harness from a table holding just these commands, and
 * the tests then look at the reply, the recorded events, the count of main window showings or the
 * log file on disk. The log file test first redirects APPDATA to a temporary folder, which has to
 * happen before the command runs.
 */
#include "ipc/commands.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/test_harness.h"
#include "support/temp_dir.h"

namespace tavrin::ipc {
namespace {

using Json = nlohmann::json;

CommandTable ipc_table() {
  CommandTable table;
  add_ipc_commands(table);
  return table;
}

class IpcCommandsTest : public ::testing::Test {
 protected:
  testing::DispatchHarness harness_{ipc_table()};
};

TEST_F(IpcCommandsTest, PendingOpenTargetIsTakenOnce) {
  harness_.shell().state->set_pending_open(state::OpenLocation{3, 17, 9001});

  // Uses call rather than answer because the test needs the pending reply itself, to show that it
  // is filled without any waiting.
  auto first = harness_.call("take_pending_open", Json::object());
  ASSERT_TRUE(first.handled);
  // Answered in place: the answer is there when the dispatcher returns.
  auto reply = first.reply.wait_for(std::chrono::seconds(0));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->kind, Reply::Kind::Value);
  EXPECT_EQ(reply->value.dump(), R"({"folderId":3,"threadId":17,"messageId":9001})");

  // The first call emptied the stored target, so the same command now answers null instead of
  // repeating the location.
  Reply second = harness_.answer("take_pending_open", Json::object());
  ASSERT_EQ(second.kind, Reply::Kind::Value);
  EXPECT_TRUE(second.value.is_null());
}

// Null arguments are accepted here because the command declares no argument keys.
TEST_F(IpcCommandsTest, NoPendingOpenTargetAnswersNull) {
  Reply reply = harness_.answer("take_pending_open", Json(nullptr));
  ASSERT_EQ(reply.kind, Reply::Kind::Value);
  EXPECT_TRUE(reply.value.is_null());
}

TEST_F(IpcCommandsTest, OpenThreadInMainEmitsTheTargetAndShowsTheMainWindow) {
  struct Case {
    const char* name;
    Json args;
    const char* payload;
  };
  // A null threadId and a missing one must give the same payload, with the key present and null.
  // The negative folder id shows that the sign survives the trip through JSON.
  const Case kCases[] = {
      {"with a thread", Json{{"folderId", 4}, {"threadId", 8}, {"messageId", 15}},
       R"({"folderId":4,"threadId":8,"messageId":15})"},
      {"thread null", Json{{"folderId", -1}, {"threadId", nullptr}, {"messageId", 15}},
       R"({"folderId":-1,"threadId":null,"messageId":15})"},
      {"thread absent", Json{{"folderId", 4}, {"messageId", 15}},
       R"({"folderId":4,"threadId":null,"messageId":15})"},
  };
  // The harness is shared by all rows, so showings add up: 1 after the first row, 2 after the
  // second, 3 after the third.
  int shown = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Events pile up across the rows as well, so each row compares against the count taken just
    // before its own call.
    auto before = harness_.shell().events.payloads_of("mail:open-thread").size();
    Reply reply = harness_.answer("open_thread_in_main", c.args);
    ASSERT_EQ(reply.kind, Reply::Kind::Value) << reply.text;
    EXPECT_TRUE(reply.value.is_null());
    auto payloads = harness_.shell().events.payloads_of("mail:open-thread");
    ASSERT_EQ(payloads.size(), before + 1);
    EXPECT_EQ(payloads.back(), c.payload);
    EXPECT_EQ(harness_.shell().windows.main_shown, ++shown);
  }
}

TEST_F(IpcCommandsTest, OpenThreadInMainWithoutFolderIsRejectedAndDoesNothing) {
  Reply reply = harness_.answer("open_thread_in_main", Json{{"threadId", 8}, {"messageId", 15}});
  ASSERT_EQ(reply.kind, Reply::Kind::ShellError);
  EXPECT_EQ(reply.text,
            "command `open_thread_in_main` cannot read argument `folderId`: missing required key");
  // Arguments are read before the command body starts, so a rejected call leaves neither an event
  // nor a window showing behind.
  EXPECT_TRUE(harness_.shell().events.emitted().empty());
  EXPECT_EQ(harness_.shell().windows.main_shown, 0);
}

TEST(FrontendLogText, KeepsOneReportOnOneLineAndCutsAtCharacters) {
  struct Case {
    const char* name;
    std::string message;
    std::string expected;
  };
  // The limit counts code points, not bytes: 1999 x's and two "é" are 2001 characters, so one "é"
  // is kept whole although it takes two bytes in UTF-8. In the last row the break becomes three
  // characters, of which the cut at 2000 keeps two.
  const Case kCases[] = {
      {"single line", "TypeError: x is undefined", "TypeError: x is undefined"},
      {"three-line stack", "boot: Error: no\n  at a (app.js:1)\n  at b (app.js:2)",
       "boot: Error: no |   at a (app.js:1) |   at b (app.js:2)"},
      {"CR LF is one break", "a\r\nb", "a | b"},
      {"lone CR cannot forge a line", "a\r[1700000000] forged", "a | [1700000000] forged"},
      {"LF CR are two breaks", "a\n\rb", "a |  | b"},
      {"trailing break", "a\n", "a | "},
      {"5000 characters keep 2000", std::string(5000, 'x'), std::string(2000, 'x')},
      {"multi-byte characters cut at a character boundary",
       std::string(1999, 'x') + "éé", std::string(1999, 'x') + "é"},
      {"replacement counts in characters", std::string(1998, 'x') + "\nyz",
       std::string(1998, 'x') + " |"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frontend_log_text(c.message), c.expected);
  }
}

// Points the log files' folder at a temporary folder for one test.
class ScopedAppData {
 public:
  explicit ScopedAppData(const std::filesystem::path& dir) {
    // Copies the old value into a string, since the pointer from getenv may not stay valid once
    // setenv changes the variable. If APPDATA was not set, old_ stays empty and the destructor
    // unsets the variable again.
    if (const char* old = std::getenv("APPDATA")) old_ = old;
    ::setenv("APPDATA", dir.c_str(), 1);
  }
  ~ScopedAppData() {
    if (old_) {
      ::setenv("APPDATA", old_->c_str(), 1);
    } else {
      ::unsetenv("APPDATA");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST_F(IpcCommandsTest, FrontendErrorsLandInTheFrontendLogOneLineEach) {
  tavrin::testing::TempDir appdata("tavrin-appdata");
  // Declared after the temporary folder and so destroyed before it: APPDATA gets its old value
  // back while the folder still exists.
  ScopedAppData scoped(appdata.path());

  Reply first = harness_.answer("log_frontend_error",
                                Json{{"message", "mailbox: Error: boom\n  at load (app.js:9)"}});
  ASSERT_EQ(first.kind, Reply::Kind::Value);
  EXPECT_TRUE(first.value.is_null());
  // The lone CR followed by a bracketed number imitates the start of a new log line; it must end
  // up inside the second line instead.
  Reply second =
      harness_.answer("log_frontend_error", Json{{"message", "x\r[0] forged line"}});
  ASSERT_EQ(second.kind, Reply::Kind::Value);

  std::string log = tavrin::testing::read_file(appdata.path() / "com.tavrin.mail" /
                                               std::string(kFrontendLogFileName));
  std::vector<std::string> lines;
  // Collects the text before each LF. A tail without a closing LF would not be collected, so the
  // count of two also shows that both lines were terminated.
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(log.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  // Only the start and end of a line are compared, because the bracketed prefix that is written
  // before the text is not fixed by the test.
  EXPECT_TRUE(lines[0].ends_with("] mailbox: Error: boom |   at load (app.js:9)")) << lines[0];
  EXPECT_TRUE(lines[0].starts_with("[")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("] x | [0] forged line")) << lines[1];
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

// The key is present but holds an integer, so the rejection comes from the type check, and the
// text names both the expected and the found type.
TEST_F(IpcCommandsTest, FrontendErrorWithoutMessageIsRejected) {
  Reply reply = harness_.answer("log_frontend_error", Json{{"message", 5}});
  ASSERT_EQ(reply.kind, Reply::Kind::ShellError);
  EXPECT_EQ(reply.text,
            "command `log_frontend_error` cannot read argument `message`: expected a string, "
            "found integer");
}

}  // namespace
}  // namespace tavrin::ipc
