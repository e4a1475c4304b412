/*
 * Pins the JSON text of the store's records and the behaviour of the three readers. The tests are
 * tables: each row holds a name, an input or finished text, and the expected text or error, and a
 * loop runs the same checks on each row. SCOPED_TRACE adds the row's name to a failure. Values
 * that the shared loop doesn't look at are checked separately after it.
 */
#include "store/json_forms.h"

#include <gtest/gtest.h>

namespace tavrin::store {
namespace {

// Whole strings are compared, so a change in key order, spacing, null handling or a record's
// default value fails here.
TEST(JsonForms, RecordsAreCompactWithEveryKeyInOrder) {
  // Ports, security and auth kind are left unset on purpose of the comparison: the expected 993,
  // 587, starttls and password come from the defaults of Account.
  Account account;
  account.id = "a1";
  account.email = "ann@example.org";
  account.provider = "custom";
  account.imap_host = "imap.x";
  account.smtp_host = "smtp.x";
  // These rows are filled by position, so reordering the fields of ThreadRow changes their
  // meaning. The second and third values are message_id and latest_message_id; this row has only
  // the latter, and the next one only the former.
  ThreadRow thread_row{5, std::nullopt, 9, "a1", "Bob", "bob@x", "Hi", "…", 100, true, false, true, 3};
  ThreadRow message_row{5, 9, std::nullopt, "a1", "Bob", "bob@x", "Hi", "", 100, false, true, false, 1};
  // Only the id, folder and sender are set, which makes the expected text show the defaults too:
  // empty arrays for to and cc, null for threadId and uidValidity, and 0 for bodyState and uid.
  ThreadMessage message;
  message.id = 9;
  message.folder_id = 2;
  message.from = Address{std::nullopt, "bob@x"};
  ThreadView view{5, "Hi", {message}};
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  } kCases[] = {
      {"account without name or signature", to_json_text(account),
       R"({"id":"a1","email":"ann@example.org","imapUser":null,"displayName":null,"provider":"custom","imapHost":"imap.x","imapPort":993,"smtpHost":"smtp.x","smtpPort":587,"smtpSecurity":"starttls","authKind":"password","signature":null})"},
      {"folder", to_json_text(Folder{-1, "*", "", std::string("inbox"), "Inbox", 4, 0, std::nullopt}),
       R"({"id":-1,"accountId":"*","imapName":"","role":"inbox","displayName":"Inbox","unreadCount":4,"sortOrder":0,"delimiter":null})"},
      {"thread row", to_json_text(thread_row),
       R"({"id":5,"messageId":null,"latestMessageId":9,"accountId":"a1","fromName":"Bob","fromAddr":"bob@x","subject":"Hi","snippet":"…","date":100,"isRead":true,"isStarred":false,"hasAttachments":true,"messageCount":3})"},
      {"message row", to_json_text(message_row),
       R"({"id":5,"messageId":9,"latestMessageId":null,"accountId":"a1","fromName":"Bob","fromAddr":"bob@x","subject":"Hi","snippet":"","date":100,"isRead":false,"isStarred":true,"hasAttachments":false,"messageCount":1})"},
      {"thread view with a message without recipients", to_json_text(view),
       R"({"id":5,"subject":"Hi","messages":[{"id":9,"folderId":2,"threadId":null,"subject":"","from":{"name":null,"addr":"bob@x"},"to":[],"cc":[],"date":0,"snippet":"","isRead":false,"isStarred":false,"hasAttachments":false,"bodyState":0,"canUnsubscribe":false,"uidValidity":null,"uid":0}]})"},
      {"attachment without a name", to_json_text(AttachmentInfo{3, 9, std::nullopt, std::string("image/png"), 0, false}),
       R"({"id":3,"messageId":9,"filename":null,"mimeType":"image/png","size":0,"isInline":false})"},
      {"draft", to_json_text(Draft{1, "a1", 9, "reply", "t", "", "", "Re: x", "b", std::nullopt}),
       R"({"id":1,"accountId":"a1","replyToMessageId":9,"mode":"reply","to":"t","cc":"","bcc":"","subject":"Re: x","body":"b","originMessageId":null})"},
      {"draft attachment list", to_json_text(std::vector<DraftAttachment>{{1, 2, "a.txt", "text/plain", 3}}),
       R"([{"id":1,"draftId":2,"filename":"a.txt","mimeType":"text/plain","size":3}])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One side is a std::string, so this compares contents and not pointers.
    EXPECT_EQ(c.text, c.expected);
  }
}

TEST(JsonForms, DraftReader) {
  // The closing brace is left off so that rows can append further keys before ending the object.
  // It has no originMessageId, which makes the first row a test of an absent optional key.
  constexpr const char* kBase =
      R"({"id":1,"accountId":"a1","replyToMessageId":null,"mode":"new","to":"t","cc":"","bcc":"","subject":"s","body":"b")";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nothing: accepted
  } kCases[] = {
      {"without originMessageId", std::string(kBase) + "}", std::nullopt},
      {"with an extra key", std::string(kBase) + R"(,"from":"x","originMessageId":4})", std::nullopt},
      {"without subject", R"({"id":1,"accountId":"a1","mode":"new","to":"t","cc":"","bcc":"","body":"b"})",
       "missing field `subject`"},
      {"a key twice", std::string(kBase) + R"(,"to":"u"})", "duplicate field `to`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto draft = draft_from_json_text(c.text);
    // Accepted rows must build on kBase, because the values checked below, subject "s" and a null
    // replyToMessageId, come from it.
    if (!c.error) {
      ASSERT_TRUE(draft) << draft.error().debug();
      EXPECT_EQ(draft->subject, "s");
      EXPECT_EQ(draft->reply_to_message_id, std::nullopt);
    } else {
      // ASSERT stops the test here if the draft was accepted, since the lines below read an error
      // that would not exist.
      ASSERT_FALSE(draft);
      EXPECT_TRUE(draft.error().is_other("json"));
      EXPECT_EQ(draft.error().message(), *c.error);
    }
  }
  // The extra-key row in the table shows only that such input is accepted; this checks that the
  // value 4 really arrives in origin_message_id.
  auto with_origin = draft_from_json_text(std::string(kBase) + R"(,"originMessageId":4})");
  ASSERT_TRUE(with_origin);
  EXPECT_EQ(with_origin->origin_message_id, 4);
}

TEST(JsonForms, AccountInputAndTurnReaders) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> error;
  } kCases[] = {
      {"minimal", R"({"email":"a@x","provider":"custom","imapHost":"i","smtpHost":"s","smtpSecurity":"tls","extra":1})",
       std::nullopt},
      {"ports", R"({"email":"a@x","provider":"p","imapHost":"i","smtpHost":"s","smtpSecurity":"tls","imapPort":993,"smtpPort":null})",
       std::nullopt},
      {"no host", R"({"email":"a@x","provider":"p","smtpHost":"s","smtpSecurity":"tls"})", "missing field `imapHost`"},
      {"port too big", R"({"email":"a@x","provider":"p","imapHost":"i","smtpHost":"s","smtpSecurity":"tls","smtpPort":70000})",
       "invalid value for field `smtpPort`: expected a port from 0 to 65535"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // This reader takes an already parsed object, so the row texts must be well-formed JSON: parse
    // throws on bad syntax before the reader is reached.
    auto in = add_account_input_from_json(nlohmann::json::parse(c.text));
    if (c.error) {
      ASSERT_FALSE(in);
      EXPECT_TRUE(in.error().is_other("json"));
      EXPECT_EQ(in.error().message(), *c.error);
    } else {
      ASSERT_TRUE(in) << in.error().debug();
      // Covers both ways of giving no port: the key is absent in the "minimal" row and null in the
      // "ports" row.
      EXPECT_EQ(in->smtp_port, std::nullopt);
    }
  }
  // The loop checks smtp_port alone, so the value of a given imapPort is checked here.
  auto ports = add_account_input_from_json(nlohmann::json::parse(
      R"({"email":"a@x","provider":"p","imapHost":"i","smtpHost":"s","smtpSecurity":"tls","imapPort":993})"));
  ASSERT_TRUE(ports);
  EXPECT_EQ(ports->imap_port, 993);

  // The extra id key must not disturb the result.
  EXPECT_EQ(ai_turn_from_json(nlohmann::json::parse(R"({"role":"user","content":"hi","id":3})")), (AiTurn{"user", "hi"}));
  // The role is present, so the error has to name content, the second field read.
  auto no_content = ai_turn_from_json(nlohmann::json::parse(R"({"role":"user"})"));
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error().message(), "missing field `content`");
}

}  // namespace
}  // namespace tavrin::store
