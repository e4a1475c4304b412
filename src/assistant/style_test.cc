/*
 * Runs the style analysis against a scripted model service and checks what it leaves behind: the
 * events on the page's channel, the request body the service received and the stored settings. A
 * test that expects an answer seeds its mails and scripts that answer before it calls the command.
 * The preference cases skip the command and call load_assistant_prefs straight on the store.
 */
#include "assistant/style.h"

#include <gtest/gtest.h>

#include "assistant/completion_fixture.h"

namespace tavrin::assistant {
namespace {

using nlohmann::json;
using testing::delta;
using testing::progress;
using testing::RecordedChannel;
using testing::text_of;
using Events = std::vector<std::string>;

// Gives each test a sent folder, an inbox and a key; analyze returns the command's reply and
// copies the channel's messages out.
class StyleTest : public testing::StreamsFixture {
 protected:
  void SetUp() override {
    StreamsFixture::SetUp();
    folder("Sent", "a1", "sent");
    folder("Inbox", "a1", "inbox");
    anthropic_key();
  }

  // The date grows with `n`, so a higher number is a newer mail and is sampled earlier.
  std::int64_t sent(int n, const std::string& text) {
    auto id = mail("s" + std::to_string(n), "Sent", "Sent " + std::to_string(n), 1000 + n);
    body(id, text);
    return id;
  }

  ipc::Reply analyze(Events& events) {
    RecordedChannel page;
    auto reply = stream_call("ai_analyze_style", json::object(), page);
    events = page.messages();
    return reply;
  }
};

// Well over the 25-character minimum by itself, so a mail counts as too short only if the quote
// really is removed.
const std::string kQuote = "\n\nOn Mon, 1 Jan 2024, Bob wrote:\n> " + std::string(300, 'q');

// Three sent mails give three progress events, the skipped one included; the inbox mail is the
// newest of all yet adds none. The delta keeps the model's spaces, the stored profile does not.
TEST_F(StyleTest, SamplesFromSentMailBecomeAStoredProfile) {
  sent(1, std::string(25, 'a') + kQuote);  // exactly 25 characters after the quote goes: used
  sent(2, std::string(24, 'b') + kQuote);  // 24: skipped
  sent(3, std::string(1300, 'c'));         // cut to 1200
  mail("in", "Inbox", "Not sent", 9000);
  answer_anthropic({"  Short, ", "warm.  "});
  Events events;
  ASSERT_EQ(analyze(events).json_text(), "null");
  EXPECT_EQ(events, (Events{progress(1, 3), progress(2, 3), progress(3, 3), delta("  Short, warm.  "),
                            text_of(StreamDone{})}));
  EXPECT_EQ(stored_setting("ai_style_profile"), "Short, warm.");
  EXPECT_EQ(stored_setting("ai_style"), "mine");

  const json sent_body = request_bodies().at(0);
  EXPECT_EQ(sent_body["max_tokens"], 4096);
  const std::string user = sent_body["messages"][0]["content"];
  EXPECT_NE(user.find(std::string(1200, 'c') + "\n\u2026(truncated)"), std::string::npos);
  EXPECT_NE(user.find(std::string(25, 'a')), std::string::npos);
  EXPECT_EQ(user.find(std::string(24, 'b')), std::string::npos);
}

// The trigger refuses the profile's insert. The reply and the events look like success, and
// `ai_style` stays unset because its write is not tried after the failure.
TEST_F(StyleTest, AProfileThatCannotBeStoredStillEndsWithDone) {
  sent(1, "A long enough sample of my writing.");
  must([](store::Connection& c) {
    return c.execute(
        "CREATE TRIGGER no_profile BEFORE INSERT ON settings WHEN NEW.key = 'ai_style_profile' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  answer_anthropic({"Plain."});
  Events events;
  ASSERT_EQ(analyze(events).json_text(), "null");
  EXPECT_EQ(events, (Events{progress(1, 1), delta("Plain."), text_of(StreamDone{})}));
  EXPECT_EQ(stored_setting("ai_style"), std::nullopt);
}

// Newest first, mails 45 down to 6 make the 40 samples. Event 41 belongs to mail 5, announced
// before the loop stops. The search for "number 5." cannot hit "number 45.", where a 4 follows the
// space.
TEST_F(StyleTest, AtMostFortySamplesAreRead) {
  for (int i = 1; i <= 45; ++i) sent(i, "A sample of my writing, number " + std::to_string(i) + ".");
  answer_anthropic({"Plain."});
  Events events;
  ASSERT_EQ(analyze(events).json_text(), "null");
  Events want;
  for (std::uint64_t i = 1; i <= 41; ++i) want.push_back(progress(i, 45));
  want.push_back(delta("Plain."));
  want.push_back(text_of(StreamDone{}));
  EXPECT_EQ(events, want);
  const std::string user = request_bodies().at(0)["messages"][0]["content"];
  EXPECT_NE(user.find("number 45."), std::string::npos);
  EXPECT_NE(user.find("number 6."), std::string::npos);
  EXPECT_EQ(user.find("number 5."), std::string::npos);
}

// Without ids the command fails before any event; with ids whose text is too short it fails after
// one event each. "ok" has 2 characters once the quote is gone.
TEST_F(StyleTest, WithoutUsableSentMailTheCommandFails) {
  Events events;
  EXPECT_EQ(analyze(events).json_text(), R"({"code":"ai_no_sent","message":"no sent messages to analyze"})");
  EXPECT_TRUE(events.empty());
  for (int i = 1; i <= 3; ++i) sent(i, "ok" + kQuote);
  EXPECT_EQ(analyze(events).json_text(),
            R"({"code":"ai_no_sent","message":"no sent messages with text to analyze"})");
  EXPECT_EQ(events, (Events{progress(1, 3), progress(2, 3), progress(3, 3)}));
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(StyleTest, PreferencesFollowTheirFallbacks) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::optional<std::string> display_name;  // of the first account
    AssistantPrefs want;
  };
  // Blankness decides whether the stored name is used, but the name itself is not trimmed: " Me "
  // comes back with its spaces.
  const Case kCases[] = {
      {"a blank user name: the account's address", {{"ai_user_name", "  "}, {"ai_style", "auto"}}, std::nullopt,
       {"me@example.org", std::nullopt, std::nullopt, std::nullopt}},
      {"the account's display name", {{"ai_style", ""}}, "Dana D", {"Dana D", std::nullopt, std::nullopt, std::nullopt}},
      {"everything set",
       {{"ai_user_name", " Me "}, {"ai_style", "mine"}, {"ai_instructions", "Sign as D."}, {"ai_style_profile", "Terse."}},
       std::nullopt,
       {" Me ", "mine", "Sign as D.", "Terse."}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    must([&](store::Connection& conn) -> core::Result<void> {
      TV_TRY(conn.execute("DELETE FROM settings"));
      // An absent display name is bound as NULL and falls through to the address.
      TV_TRY(conn.execute("UPDATE accounts SET display_name = ?1 WHERE id = 'a1'", c.display_name));
      return core::ok();
    });
    for (const auto& [key, value] : c.settings) setting(key, value);
    auto prefs = must(load_assistant_prefs);
    EXPECT_EQ(prefs.name, c.want.name);
    EXPECT_EQ(prefs.style, c.want.style);
    EXPECT_EQ(prefs.instructions, c.want.instructions);
    EXPECT_EQ(prefs.style_profile, c.want.style_profile);
  }
  must([](store::Connection& conn) -> core::Result<void> {
    TV_TRY(conn.execute("DELETE FROM settings"));
    TV_TRY(conn.execute("DELETE FROM accounts"));
    return core::ok();
  });
  EXPECT_EQ(must(load_assistant_prefs).name, "the user");
}

}  // namespace
}  // namespace tavrin::assistant
