/*
 * Checks what load_ai_source_message hands to the model for messages stored with various senders,
 * bodies and dates, and how it refuses those it cannot use. The tests write the message row and
 * its body straight into the store and call the function itself, not a command, so they see the
 * error codes and the exact JSON text. No engine runs for the account, so a body that was not
 * stored stays missing.
 */
#include "triage/source.h"

#include "triage/test_fixture.h"

namespace tavrin::triage {
namespace {

using nlohmann::json;

class SourceMessageTest : public testing::TriageTest {
 protected:
  void SetUp() override {
    add_account("a1", "me@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox");
  }
  // Takes the timeouts of the fixture's services in place of the function's defaults.
  core::Result<SourceMessage> load(std::int64_t message) {
    return load_ai_source_message(*harness_.shell().state, message, services_->timeouts);
  }

  std::int64_t inbox_ = 0;
};

TEST_F(SourceMessageTest, DescribesTheMessageInOneFixedShape) {
  // The first fields are what is stored; `sender`, `sent_body` and `day` are what the JSON must
  // show for them.
  struct Case {
    const char* name;
    std::optional<std::string> from_name;
    std::optional<std::string> from_addr;
    std::string body;
    std::int64_t date;
    std::string sender;
    std::string sent_body;
    std::string day;
  };
  // Exactly 18000 characters, the longest body that passes uncut.
  const std::string full(kSourceBodyChars, 'x');
  // Every date is 00:30 UTC: the date is that UTC day, whatever the local zone says.
  const std::string arabic_full = std::string(kSourceBodyChars - 1, 'x') + "ب";
  // arabic_full is 17999 x and one two-byte letter: 18000 characters in 18001 bytes. With a
  // further letter added, a cut by characters returns arabic_full, whereas a cut at 18000 bytes
  // would split its last letter. A name without an address is dropped in favour of "unknown".
  const std::vector<Case> cases{
      {"name and address", "Bo Lee", "bo@example.org", "Hi", 1'741'221'000,
       "Bo Lee <bo@example.org>", "Hi", "2025-03-06"},
      {"address only", std::nullopt, "bo@example.org", "Hi", 1'741'221'000, "bo@example.org", "Hi",
       "2025-03-06"},
      {"empty name", "", "bo@example.org", "Hi", 1'741'221'000, "bo@example.org", "Hi",
       "2025-03-06"},
      {"name without address", "Bo", std::nullopt, "Hi", 1'741'221'000, "unknown", "Hi",
       "2025-03-06"},
      {"leading white space kept", "Bo", "bo@example.org", "\n  Hi", 1'741'221'000 + 86'400,
       "Bo <bo@example.org>", "\n  Hi", "2025-03-07"},
      {"exactly the limit", "Bo", "bo@example.org", full, 1'741'221'000, "Bo <bo@example.org>",
       full, "2025-03-06"},
      {"cut by characters", "Bo", "bo@example.org", arabic_full + "ج", 1'741'221'000,
       "Bo <bo@example.org>", arabic_full, "2025-03-06"},
  };
  std::uint32_t uid = 0;
  for (const auto& c : cases) {
    const auto message = add_mail("a1", inbox_, ++uid, c.date);
    // Overwrites the sender that add_mail stored; an empty optional becomes NULL. The subject is
    // NULL in all cases and must come out as an empty string, not as null.
    w([&](store::Connection& conn) -> store::Result<void> {
      TV_TRY(conn.execute(
          "UPDATE messages SET from_name = ?1, from_addr = ?2, subject = NULL WHERE id = ?3",
          c.from_name, c.from_addr, message));
      return core::ok();
    });
    put_body(message, c.body);
    auto source = load(message);
    ASSERT_TRUE(source) << c.name << ": " << source.error().debug();
    EXPECT_EQ(source->account_id, "a1");
    // The expected text below is sorted by the same JSON library, so this literal prefix is the
    // check that does not lean on the library for the order.
    EXPECT_TRUE(source->json.starts_with(R"({"body":)")) << c.name;
    EXPECT_EQ(source->json, json({{"body", c.sent_body},
                                  {"date", c.day},
                                  {"sender", c.sender},
                                  {"subject", ""},
                                  {"timestamp", c.date}})
                                .dump())
        << c.name;
  }
}

TEST_F(SourceMessageTest, RefusesMessagesWithoutText) {
  // One message has a stored body of nothing but white space, the other has none at all; both must
  // end in the same refusal.
  const auto blank = add_mail("a1", inbox_, 1, 1000);
  put_body(blank, " \n\t \n");
  const auto never_downloaded = add_mail("a1", inbox_, 2, 1000);  // no engine runs for the account
  for (auto message : {blank, never_downloaded}) {
    auto source = load(message);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().code(), "tavrin");
    EXPECT_EQ(source.error().message(),
              "Open the email and wait until its text is downloaded before analyzing it");
  }
  // An unknown id fails with the store's code, not with the advice to open the email, since there
  // is no message to open.
  auto missing = load(987654);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "db");
}

}  // namespace
}  // namespace tavrin::triage
