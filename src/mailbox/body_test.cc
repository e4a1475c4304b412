#include "mailbox/body.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "mailbox/test_fixture.h"
#include "store/bodies.h"
#include "store/settings.h"

namespace tavrin::mailbox {
namespace {

using Json = nlohmann::json;

// The tests depend on two values in this text: the UID, under which the stored answer is saved,
// and the attendee, who is the owner of account a1. The lines end in CRLF, as the iCalendar format
// requires.
constexpr const char* kInvite =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:ev-1@example.org\r\nSEQUENCE:2\r\n"
    "SUMMARY:Team sync\r\nORGANIZER;CN=Olga:mailto:olga@example.org\r\n"
    "ATTENDEE;CN=Me;PARTSTAT=NEEDS-ACTION:mailto:me@example.org\r\n"
    "DTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

class BodyTest : public testing::MailboxTest {
 protected:
  // Every test starts with one account and its inbox. No body is downloaded here, so a message has
  // none until add_body is called.
  void SetUp() override {
    add_account("a1", "me@example.org");
    inbox_ = add_folder("a1", "INBOX", "inbox", "Inbox");
  }
  // The default sender has mixed case on purpose, so that the allow list is tested for ignoring
  // case. The uid also names the message: mail(3) passes `b3`, so each call within a test needs
  // its own number.
  std::int64_t mail(std::uint32_t uid, const std::string& from = "News@Example.org") {
    return add_mail("a1", inbox_, uid, "b" + std::to_string(uid), "subject", 100, from).message_id;
  }
  // Writes straight to the store and not through the set_setting command.
  void set(const std::string& key, const std::string& value) {
    w([&](store::Connection& c) { return store::write_setting(c, key, value); });
  }
  std::int64_t inbox_ = 0;
};

TEST_F(BodyTest, SanitisedHtmlWithRemoteImagesBlockedUnlessAllowed) {
  const auto id = mail(1);
  // One body holds four things to sort out: an event handler, a script, a remote image and an
  // image embedded in the mail. Only the remote one counts as blocked, hence 1.
  add_body(id, std::string("<p onclick=\"x()\">Hi<script>bad()</script><img src=\"https://t.example/p.gif\">"
                           "<img src=\"cid:logo\"></p>"),
           std::nullopt);
  Json body = ok("get_message_body", Json{{"messageId", id}});
  EXPECT_EQ(body["blockedImages"], 1);
  const std::string html = body["html"];
  EXPECT_EQ(html.find("script"), std::string::npos);
  EXPECT_EQ(html.find("onclick"), std::string::npos);
  // The host must be gone from the whole HTML, not just from the image's source, or its address
  // could still be fetched or shown.
  EXPECT_EQ(html.find("t.example"), std::string::npos);
  // The embedded image survives, but its reference is rewritten to an address made of the message
  // id and the content id `logo`.
  EXPECT_NE(html.find("vund-cid://localhost/" + std::to_string(id) + "/logo"), std::string::npos);
  // The address is returned as stored; lower-casing is used for comparison only.
  EXPECT_EQ(body["fromAddr"], "News@Example.org");
  EXPECT_EQ(body["invite"], nullptr);
  EXPECT_EQ(body["translate"], nullptr);

  // Written in a different case from the stored sender. Both become the same lower-case text, so
  // the message matches.
  EXPECT_EQ(ok("allow_remote_images", Json{{"senderAddr", "NEWS@example.ORG"}}), nullptr);
  // A null showImages counts as not given, so the image appears because of the allow list alone.
  Json allowed = ok("get_message_body", Json{{"messageId", id}, {"showImages", nullptr}});
  EXPECT_EQ(allowed["blockedImages"], 0);
  EXPECT_NE(allowed["html"].get<std::string>().find("https://t.example/p.gif"), std::string::npos);

  struct Case {
    const char* policy;
    int blocked;
  };
  // This sender is not on the allow list, which leaves the policy as the only thing that can let
  // the image through.
  const auto other = mail(2, "someone@else.example");
  add_body(other, std::string("<img src=\"http://x.example/a.png\">"), std::nullopt);
  // The setting is compared exactly: a capital letter or a leading space keeps the image blocked,
  // and only the last value gives 0.
  const Case kCases[] = {{"Always", 1}, {" always", 1}, {"always", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.policy);
    set("images_policy", c.policy);
    EXPECT_EQ(ok("get_message_body", Json{{"messageId", other}})["blockedImages"], c.blocked);
  }
}

TEST_F(BodyTest, TranslationStateFollowsTheCacheAndTheLocale) {
  const auto id = mail(3);
  // Plain text in German, with no locale set, so the display falls back to `en` and the text
  // counts as foreign.
  add_body(id, std::nullopt, std::string("Guten Tag, wie geht es Ihnen heute? Wir treffen uns morgen um zehn Uhr "
                                         "im Büro und besprechen die Pläne für das nächste Quartal ausführlich."));
  Json offer = ok("get_message_body", Json{{"messageId", id}});
  // An offer only: nothing is cached and nothing is showing, so there is no translated subject to
  // give.
  EXPECT_EQ(offer["translate"], (Json{{"showing", false}, {"subject", nullptr}, {"cached", false}, {"truncated", false}}));
  EXPECT_NE(offer["html"].get<std::string>().find("vund-plain"), std::string::npos);

  // Saved for locale `en`, with HTML, no plain text, a subject and the truncated mark set, so that
  // each of these can be recognised in the answers below.
  w([&](store::Connection& c) {
    return store::save_translation(
        c, id, "en", store::StoredTranslation{std::string("<p>Good day</p>"), std::nullopt, std::string("Hello"), true});
  });
  // `translated` is left out, and a cached translation is then shown by default.
  Json shown = ok("get_message_body", Json{{"messageId", id}});
  EXPECT_EQ(shown["translate"], (Json{{"showing", true}, {"subject", "Hello"}, {"cached", true}, {"truncated", true}}));
  EXPECT_EQ(shown["html"], "<p>Good day</p>");
  Json original = ok("get_message_body", Json{{"messageId", id}, {"translated", false}});
  // The original is back and the subject is null, but `cached` stays true, so a caller can tell
  // that switching again needs no new translation.
  EXPECT_EQ(original["translate"], (Json{{"showing", false}, {"subject", nullptr}, {"cached", true}, {"truncated", true}}));

  set("locale", "en-GB");
  // The cached text belongs to `en` and is not used for `en-GB`. The German original is still
  // foreign, so the answer returns to an offer with `cached` false.
  EXPECT_EQ(ok("get_message_body", Json{{"messageId", id}})["translate"]["cached"], false);
}

TEST_F(BodyTest, InvitationHidesItsCalendarPartAndShowsTheStoredAnswer) {
  const auto id = mail(4);
  const auto ics = write_file("invite.ics", kInvite);
  const auto pdf = write_file("agenda.pdf", "%PDF-1.4");
  // The calendar part's type carries a parameter, so a comparison with the bare type would miss
  // it. The PDF beside it shows that only calendar parts are hidden.
  add_body(id, std::string("<p>Join us</p>"), std::nullopt,
           {store::BodyAttachment{pdf, std::string("agenda.pdf"), std::string("application/pdf"), std::nullopt, 8, false},
            store::BodyAttachment{ics, std::string("invite.ics"), std::string("text/calendar; method=REQUEST"),
                                  std::nullopt, 100, false}});
  // The account and UID must equal those of the invitation, or the answer would not be found. It
  // is saved in capitals and expected back in lower case.
  w([&](store::Connection& c) { return store::save_invite_rsvp(c, "a1", "ev-1@example.org", "ACCEPTED", 2); });

  Json body = ok("get_message_body", Json{{"messageId", id}});
  ASSERT_TRUE(body["invite"].is_object()) << body.dump();
  EXPECT_EQ(body["invite"]["summary"], "Team sync");
  EXPECT_EQ(body["invite"]["myResponse"], "accepted");
  EXPECT_EQ(body["invite"]["canRsvp"], true);
  ASSERT_EQ(body["attachments"].size(), 1u);
  EXPECT_EQ(body["attachments"][0]["filename"], "agenda.pdf");
  EXPECT_EQ(body["translate"], nullptr);

  // The attachment's row stays and only the file goes, so reading the invitation fails while the
  // message itself must still open.
  std::filesystem::remove(ics);
  Json without = ok("get_message_body", Json{{"messageId", id}});
  EXPECT_EQ(without["invite"], nullptr);
  EXPECT_EQ(without["attachments"].size(), 2u) << "the calendar part stays when no invitation is shown";
}

TEST_F(BodyTest, SecurityReportIsComputedOnTheShownHtml) {
  const auto id = mail(5, "billing@paypa1-secure.example");
  // The visible text of the link names one host while its target is a bare numeric address, which
  // gives the report a link to list.
  add_body(id, std::string("<a href=\"http://192.168.10.5/login\">https://www.paypal.com/signin</a>"), std::nullopt);
  Json body = ok("get_message_body", Json{{"messageId", id}});
  ASSERT_TRUE(body["security"].is_object()) << body.dump();
  EXPECT_FALSE(body["security"]["links"].empty());
}

TEST_F(BodyTest, MissingBodiesAndMessages) {
  EXPECT_EQ(fails("get_message_body", Json{{"messageId", 4040}}), R"({"code":"mail","message":"message not found"})");
  // No body was added, so the command has to ask for a download, and the test has no engine
  // running to serve it.
  const auto never = mail(6);
  EXPECT_EQ(fails("get_message_body", Json{{"messageId", never}}),
            R"({"code":"sync","message":"sync engine is not running"})");
  const auto empty = mail(7);
  // A body that was stored but is empty differs from one never fetched: no engine is needed, and
  // the answer is empty HTML instead of an error.
  add_body(empty, std::nullopt, std::nullopt);
  Json body = ok("get_message_body", Json{{"messageId", empty}});
  EXPECT_EQ(body["html"], "");
  EXPECT_EQ(body["blockedImages"], 0);
}

TEST_F(BodyTest, AttachmentsOpenAsDocumentsAndSaveWhereTheUserChose) {
  const auto id = mail(8);
  const auto cached = write_file("cached.bin", "bytes");
  // The attachment has no file name, which matters further down, where the save dialog must be
  // given a default one.
  add_body(id, std::string("<p>x</p>"), std::nullopt,
           {store::BodyAttachment{cached, std::nullopt, std::string("application/x-sh"), std::nullopt, 5, false}});
  const auto attachment = scalar("SELECT id FROM attachments WHERE message_id = " + std::to_string(id));
  w([&](store::Connection& c) -> store::Result<void> {
    // A NULL cache_path marks an attachment that is known but not downloaded.
    TV_TRY(c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
                     "VALUES (?1, '9', 'later.pdf', 'application/pdf', 1, 0, NULL)",
                     id));
    return {};
  });
  const auto not_downloaded = scalar("SELECT id FROM attachments WHERE cache_path IS NULL");
  // A row planted with a path outside the data folder is never opened or copied.
  w([&](store::Connection& c) -> store::Result<void> {
    TV_TRY(c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
                     "VALUES (?1, '10', 'passwd', 'text/plain', 1, 0, '/etc/passwd')",
                     id));
    return {};
  });
  const auto planted = scalar("SELECT id FROM attachments WHERE cache_path = '/etc/passwd'");

  EXPECT_EQ(ok("open_attachment", Json{{"attachmentId", attachment}}), nullptr);
  ASSERT_EQ(documents_->opened().size(), 1u);
  // The opener receives the resolved path, so the expected value is made canonical too; a
  // temporary folder reached through a symbolic link would otherwise differ.
  EXPECT_EQ(documents_->opened()[0], std::filesystem::canonical(cached).string());

  struct Case {
    const char* command;
    std::int64_t id;
    const char* error;
  };
  // Three refusals, each tried with both commands: no such row, a row without a file, and a file
  // outside the data folder. Both must give the same error.
  const Case kCases[] = {
      {"open_attachment", 999, R"({"code":"mail","message":"attachment not found"})"},
      {"save_attachment", 999, R"({"code":"mail","message":"attachment not found"})"},
      {"open_attachment", not_downloaded, R"({"code":"mail","message":"attachment is not downloaded yet"})"},
      {"save_attachment", not_downloaded, R"({"code":"mail","message":"attachment is not downloaded yet"})"},
      {"open_attachment", planted, R"({"code":"mail","message":"attachment file is outside the data folder"})"},
      {"save_attachment", planted, R"({"code":"mail","message":"attachment file is outside the data folder"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(fails(c.command, Json{{"attachmentId", c.id}}), c.error);
  }

  EXPECT_EQ(ok("save_attachment", Json{{"attachmentId", attachment}}), nullptr) << "cancelled";
  const auto dest = dir() / "saved.bin";
  save_dialog_->choose(dest);
  // The cached file is private; the saved copy is the user's own file, made as any new file of theirs.
  std::filesystem::permissions(cached, std::filesystem::perms(0600));
  EXPECT_EQ(ok("save_attachment", Json{{"attachmentId", attachment}}), dest.string());
  // umask() can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // A new file usually gets 0666 less the umask. With a umask of 022 that is 0644, clearly
  // different from the cached file's 0600.
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::mask,
            std::filesystem::perms(0666 & ~mask));
  EXPECT_EQ(ok("save_attachment", Json{{"attachmentId", attachment}}), dest.string()) << "replaces the first copy";
  // The name offered to the dialog is the default, because the row has none.
  EXPECT_EQ(save_dialog_->preset_names().back(), "attachment");
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "bytes");

  // The row still has its path, so this is not the `not downloaded yet` case; the failure comes
  // from the file system.
  std::filesystem::remove(cached);
  auto gone = fails("open_attachment", Json{{"attachmentId", attachment}});
  // Only the beginning is compared, since the rest of the message is not fixed by this test.
  EXPECT_TRUE(gone.starts_with(R"({"code":"io","message":"io error: )")) << gone;
  auto copy = fails("save_attachment", Json{{"attachmentId", attachment}});
  EXPECT_TRUE(copy.starts_with(R"({"code":"io","message":"io error: )")) << copy;
}

}  // namespace
}  // namespace tavrin::mailbox
