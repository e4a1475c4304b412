/*
 * Exercises the invitation code from the bottom up. Pure text builders come first, with line
 * folding and the reply calendar compared octet for octet and then parsed back. Next, copies of
 * invitation files are written into temporary folders, including folders that must be refused.
 * Last, the two commands are run by name through the mailbox fixture, and their effects are read
 * from the store, the outgoing queue, the emitted events and the recorded openers. The command
 * tests share one setup order: account, then folder, then the message with its calendar file.
 */
#include "mailbox/invites.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mailbox/test_fixture.h"
#include "store/bodies.h"

namespace tavrin::mailbox {
namespace {

using Json = nlohmann::json;

// `extra` lands inside the VEVENT between SEQUENCE and DTSTART, so each line in it must bring its
// own CRLF, or it would run into DTSTART. An empty `extra` gives an event with neither summary nor
// organizer.
std::string invite_text(const std::string& method, const std::string& extra) {
  return "BEGIN:VCALENDAR\r\nMETHOD:" + method +
         "\r\nBEGIN:VEVENT\r\nUID:ev-7@example.org\r\nSEQUENCE:3\r\n" + extra +
         "DTSTART:20260105T100000Z\r\nDTEND:20260105T110000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Covers both sides of the limit. 75 octets stay whole, while the 76th moves to a continuation
// line behind one space. An empty line still yields its CRLF.
TEST(IcsReplyTest, LinesFoldAtSeventyFiveOctetsWithoutSplittingCharacters) {
  struct Case {
    const char* name;
    std::string line;
    std::string folded;
  };
  const std::string a75(75, 'a');
  // "S:" plus 40 two-octet letters is 82 octets. 36 letters bring the first line to 74, and a 37th
  // would make 76, so the break comes at 74 rather than 75. The other 8 octets follow the leading
  // space.
  std::string arabic;
  for (int i = 0; i < 40; ++i) arabic += "\u0628";  // two octets each
  const Case kCases[] = {
      {"empty", "", "\r\n"},
      {"exactly 75", a75, a75 + "\r\n"},
      {"76 breaks before the last", a75 + "b", a75 + "\r\n b\r\n"},
      {"two-octet letters", "S:" + arabic,
       "S:" + arabic.substr(0, 72) + "\r\n " + arabic.substr(72) + "\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh string per case is needed because fold_ics_line appends to what it is given.
    std::string out;
    fold_ics_line(out, c.line);
    EXPECT_EQ(out, c.folded);
  }
}

// Pins the whole reply, including the order of its properties, so any change to the builder's
// output shows up here.
TEST(IcsReplyTest, ReplyNamesTheAttendeeAndEscapesTheSummary) {
  content::ParsedInvite invite;
  invite.uid = "u-1";
  // A negative sequence is copied into the reply as it stands, not replaced by 0.
  invite.sequence = -1;
  // Holds each character that needs work in a text value: the semicolon and comma get a backslash,
  // and the CR LF pair becomes one literal \n.
  invite.summary = "Plan; review, and\r\nlunch";
  invite.organizer_email = "olga@example.org";
  // The last member is the raw line with an unquoted TZID. The expected reply has the TZID in
  // quotes, which shows that the property is rebuilt from its name, parameters and value rather
  // than copied from the raw line.
  invite.recurrence_id = content::IcsProperty{
      "RECURRENCE-ID", {{"TZID", "Europe/Berlin"}}, "20260105T100000", "RECURRENCE-ID;TZID=Europe/Berlin:20260105T100000"};
  // 1767607200 is 2026-01-05 10:00:00 UTC, hence DTSTAMP:20260105T100000Z. The quotes inside the
  // display name are dropped, because a quoted parameter value cannot contain a double quote, so
  // CN reads "Dr. Me".
  const std::string reply =
      build_ics_reply(invite, "me@example.org", std::string("Dr. \"Me\""), "ACCEPTED", 1767607200);
  EXPECT_EQ(reply,
            "BEGIN:VCALENDAR\r\nPRODID:-//Vund//Vund Mail//EN\r\nVERSION:2.0\r\nCALSCALE:GREGORIAN\r\n"
            "METHOD:REPLY\r\nBEGIN:VEVENT\r\nUID:u-1\r\nSEQUENCE:-1\r\nDTSTAMP:20260105T100000Z\r\n"
            "ORGANIZER:mailto:olga@example.org\r\n"
            "ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Dr. Me\":mailto:me@example.org\r\n"
            "RECURRENCE-ID;TZID=\"Europe/Berlin\":20260105T100000\r\n"
            "SUMMARY:Plan\\; review\\, and\\nlunch\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Optional values leave no empty shell behind: without a summary there is no SUMMARY line, and
  // without a name the ATTENDEE line has no CN parameter.
  invite.summary.reset();
  const std::string bare = build_ics_reply(invite, "me@example.org", std::nullopt, "DECLINED", 0);
  EXPECT_NE(bare.find("ATTENDEE;PARTSTAT=DECLINED:mailto:me@example.org\r\n"), std::string::npos);
  EXPECT_EQ(bare.find("SUMMARY"), std::string::npos);
}

// What a received invitation or the account holds is written into the reply as property values
// only: read back, the reply has the invitation's UID, sequence, organiser and title and exactly
// one attendee, the account, and every line is a CRLF-ended line of at most 75 octets.
TEST(IcsReplyTest, ReceivedValuesCannotAddLinesToTheReply) {
  struct Case {
    const char* name;
    std::string event_lines;  // after UID (given), SEQUENCE:4 and the organiser
    std::optional<std::string> display_name;
    std::string uid;
    std::optional<std::string> summary;
  };
  const std::string long_uid(120, 'u');
  // Strings holding a NUL are built with an explicit length, since the plain constructor would
  // stop at the NUL. The counts include the CRLF: 17 octets for the summary and 33 for the
  // RECURRENCE-ID line, where \001 is a single octet followed by "05". A changed literal needs its
  // count changed too.
  const Case kCases[] = {
      {"bare CR in the UID", "", "Me", "abc\rATTENDEE;PARTSTAT=ACCEPTED:mailto:boss2@example.com", std::nullopt},
      {"bare CR in the RECURRENCE-ID line",
       "RECURRENCE-ID;TZID=Europe/Berlin:20260105T100000\rATTENDEE;PARTSTAT=ACCEPTED:mailto:boss2@example.com\r\n",
       "Me", "r-1", std::nullopt},
      {"NUL in the summary", std::string("SUMMARY:Bud\0get\r\n", 17), "Me", "n-1", "Budget"},
      {"NUL in a raw line", std::string("RECURRENCE-ID;X-A=\"b\0c\":2026\00105\r\n", 33), "Me", "n-2", std::nullopt},
      {"CR LF in the display name", "", "Me\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:boss2@example.com", "d-1",
       std::nullopt},
      {"quote and colon in the display name", "", "Dr. \"Me\": mailto:boss2@example.com", "d-2", std::nullopt},
      {"quote in a RECURRENCE-ID parameter", "RECURRENCE-ID;X-A=a\"b\":mailto:x@y;\r\n:20260105\r\n", "Me", "q-1",
       std::nullopt},
      {"long UID folded", "SUMMARY:Plan\\, review\\; lunch\\nRoom 4\r\n", std::nullopt, long_uid,
       "Plan, review; lunch\nRoom 4"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The hostile values pass through the real parser first, so the builder gets what a received
    // message would give it, not a hand-made struct.
    auto invite = content::parse_ics("BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + c.uid +
                                     "\r\nSEQUENCE:4\r\nORGANIZER:mailto:olga@example.org\r\n" + c.event_lines +
                                     "END:VEVENT\r\nEND:VCALENDAR\r\n");
    ASSERT_TRUE(invite);
    const std::string reply = build_ics_reply(*invite, "me@example.org", c.display_name, "ACCEPTED", 0);

    // Walks the raw reply from CRLF to CRLF before any parsing, because a parser could hide a bad
    // line by unfolding or skipping it. A lone CR or LF does not end a line here, so it stays
    // inside `physical` and is caught by the character check.
    for (std::size_t start = 0; start < reply.size();) {
      const std::size_t end = reply.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "the reply does not end with CRLF";
      const std::string_view physical(reply.data() + start, end - start);
      EXPECT_LE(physical.size(), 75u) << physical;
      EXPECT_EQ(physical.find_first_of(std::string_view("\r\n\0", 3)), std::string_view::npos) << physical;
      start = end + 2;
    }
    auto read = content::parse_ics(reply);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->method, content::InviteMethod::Reply);
    // Compared with the parsed invitation rather than with `c.uid`, since the parser may already
    // have changed a UID that contains a bare CR.
    EXPECT_EQ(read->uid, invite->uid);
    EXPECT_EQ(read->sequence, 4);
    EXPECT_EQ(read->organizer_email, "olga@example.org");
    EXPECT_EQ(read->summary, c.summary);
    // None of the invitations has an ATTENDEE line of its own, so a second attendee here could
    // only come from text that broke out of its value.
    ASSERT_EQ(read->attendees.size(), 1u);
    EXPECT_EQ(read->attendees[0].email, "me@example.org");
    EXPECT_EQ(read->attendees[0].partstat, "ACCEPTED");
    EXPECT_EQ(read->recurrence_id.has_value(), invite->recurrence_id.has_value());
  }
}

// Three bases stand for the three states of the folder: missing, replaced by a link, and present
// but open to others.
TEST(InviteCopyTest, CopiesGoIntoAPrivateFolderAndNeverThroughALink) {
  tavrin::testing::TempDir base{"tavrin-invite"};
  auto path = write_invite_copy(base.path(), 42, "BEGIN:VCALENDAR");
  ASSERT_TRUE(path) << path.error().debug();
  EXPECT_EQ(path->filename(), "vund-invite-42.ics");
  struct stat st {};
  // lstat looks at the entry itself, so a link in the folder's place would not pass for its
  // target. The mask 0777 removes the file type bits before the comparison.
  ASSERT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second write for the same message id must succeed although the file already exists.
  ASSERT_TRUE(write_invite_copy(base.path(), 42, "second"));

  tavrin::testing::TempDir hostile{"tavrin-invite-hostile"};
  const auto target = hostile.path() / "elsewhere";
  std::filesystem::create_directory(target);
  // The link has exactly the name the code will look for, tavrin-<uid>. The empty target
  // afterwards shows that the refusal came before anything was written through it.
  std::filesystem::create_directory_symlink(target, hostile.path() / ("tavrin-" + std::to_string(::getuid())));
  auto refused = write_invite_copy(hostile.path(), 1, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "io");
  EXPECT_TRUE(std::filesystem::is_empty(target));

  tavrin::testing::TempDir open_base{"tavrin-invite-open"};
  const auto shared = open_base.path() / ("tavrin-" + std::to_string(::getuid()));
  // The mode given by create_directory is reduced by the umask, so the following chmod sets 0777
  // explicitly. The folder belongs to this user, which leaves the open mode as the reason for the
  // refusal.
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0777);
  auto open_refused = write_invite_copy(open_base.path(), 1, "x");
  ASSERT_FALSE(open_refused);
  EXPECT_EQ(open_refused.error().code(), "io");
}

// Adds to the mailbox fixture one helper that stores a message whose calendar part lies in a file,
// as both commands expect to find it.
class InviteCommandTest : public testing::MailboxTest {
 protected:
  // The account must already have its folder, because the folder id is looked up here. `uid` also
  // goes into the message's key and the file name, so it must differ between calls within a test
  // or a later file would take an earlier one's name.
  std::int64_t invitation(const std::string& account, const std::string& ics, std::uint32_t uid) {
    const auto folder = scalar("SELECT id FROM folders WHERE account_id = '" + account + "'");
    const auto id = add_mail(account, folder, uid, "i" + std::to_string(uid), "Invitation", 100).message_id;
    const auto path = write_file("invite-" + std::to_string(uid) + ".ics", ics);
    add_body(id, std::string("<p>x</p>"), std::nullopt,
             {store::BodyAttachment{path, std::string("invite.ics"), std::string("text/calendar"), std::nullopt, 10, false}});
    return id;
  }
};

// The refused "Accepted" comes first on purpose: the later checks for exactly one queued row and
// one event then also prove that it left nothing behind. It shows as well that response words are
// case-sensitive.
TEST_F(InviteCommandTest, AnswerIsStoredAndItsReplyQueuedTogether) {
  add_account("a1", "me@example.org");
  add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto id = invitation("a1", invite_text("REQUEST", "SUMMARY:Budget\r\nORGANIZER:mailto:olga@example.org\r\n"), 1);

  EXPECT_EQ(fails("rsvp_invite", Json{{"messageId", id}, {"response", "Accepted"}}),
            R"({"code":"invite","message":"unknown response: Accepted"})");
  EXPECT_EQ(ok("rsvp_invite", Json{{"messageId", id}, {"response", "tentative"}}), nullptr);

  auto partstat = w([](store::Connection& c) { return store::load_rsvp_partstat(c, "a1", "ev-7@example.org"); });
  EXPECT_EQ(partstat, "TENTATIVE");
  auto rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "rsvp");
  Json payload = Json::parse(rows[0].payload);
  std::vector<std::string> keys;
  for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
  // Checked on the stored text, because the parsed Json sorts its keys and could not show the
  // order in which they were written.
  EXPECT_TRUE(rows[0].payload.starts_with(R"({"eventUid":"ev-7@example.org","ics":"BEGIN:VCALENDAR)")) << rows[0].payload;
  EXPECT_EQ(payload["to"], "olga@example.org");
  EXPECT_EQ(payload["subject"], "Tentatively Accepted: Budget");
  EXPECT_EQ(payload["textBody"], "me@example.org has tentatively accepted this invitation.");
  // This line is 49 octets long, so folding cannot split it and a plain search is enough.
  EXPECT_NE(payload["ics"].get<std::string>().find("ATTENDEE;PARTSTAT=TENTATIVE:mailto:me@example.org\r\n"),
            std::string::npos);
  EXPECT_EQ(events("mail:updated"), std::vector<std::string>{"{}"});
}

// Each message is wrong in one respect only, so the expected error names the check that stopped
// it. The cancellation, for example, does have an organizer.
TEST_F(InviteCommandTest, RefusalsLeaveNoTrace) {
  add_account("a1", "me@example.org");
  add_folder("a1", "INBOX", "inbox", "Inbox");
  const auto cancel = invitation("a1", invite_text("CANCEL", "ORGANIZER:mailto:olga@example.org\r\n"), 1);
  const auto no_organizer = invitation("a1", invite_text("REQUEST", ""), 2);
  const auto broken = invitation("a1", "not a calendar", 3);
  // The folder is given as the literal id 1, which relies on INBOX being the first folder row of
  // this test's store.
  const auto plain = add_mail("a1", 1, 4, "p4", "plain", 100).message_id;
  // A reply to two addresses could never be sent: answering must say so at once, not mark the
  // answer and leave a reply failing in the queue.
  const auto two_organizers = invitation(
      "a1", invite_text("REQUEST", "ORGANIZER:mailto:boss@example.org,eve@evil.example\r\n"), 5);

  struct Case {
    const char* name;
    std::int64_t id;
    const char* error;
  };
  const Case kCases[] = {
      {"cancel", cancel, R"({"code":"invite","message":"message is not an invitation request"})"},
      {"no organizer", no_organizer, R"({"code":"invite","message":"invitation has no organizer"})"},
      {"unparsable", broken, R"({"code":"invite","message":"cannot parse the invitation"})"},
      {"no calendar part", plain, R"({"code":"invite","message":"no calendar part on this message"})"},
      {"organizer of two addresses", two_organizers,
       R"({"code":"invite","message":"invitation organizer is not one valid address: )"
       R"(boss@example.org,eve@evil.example"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fails("rsvp_invite", Json{{"messageId", c.id}, {"response", "accepted"}}), c.error);
  }
  // Checked once after all cases, so a failure here does not tell which case left the row.
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM invite_rsvps"), 0);
}

// The same calendar text is used for both accounts, so the provider given to add_account decides
// between link and file.
TEST_F(InviteCommandTest, AddToCalendarOpensTheProvidersLinkOrAPrivateCopy) {
  add_account("g", "me@gmail.example", "gmail");
  add_account("c", "me@example.org", "custom");
  add_folder("g", "INBOX", "inbox", "Inbox");
  add_folder("c", "INBOX", "inbox", "Inbox");
  const std::string ics = invite_text("REQUEST", "SUMMARY:Budget\r\nORGANIZER:mailto:olga@example.org\r\n");
  const auto google = invitation("g", ics, 1);
  const auto custom = invitation("c", ics, 2);

  EXPECT_EQ(ok("open_invite_ics", Json{{"messageId", google}}), nullptr);
  ASSERT_EQ(links_->opened().size(), 1u);
  EXPECT_TRUE(links_->opened()[0].starts_with("https://calendar.google.com/")) << links_->opened()[0];

  EXPECT_EQ(ok("open_invite_ics", Json{{"messageId", custom}}), nullptr);
  // A count of one here also shows that the gmail account's call handed no file to the desktop.
  ASSERT_EQ(documents_->opened().size(), 1u);
  const auto copy = documents_->opened()[0];
  EXPECT_EQ(copy.filename(), "vund-invite-" + std::to_string(custom) + ".ics");
  EXPECT_EQ(copy.parent_path().filename(), "tavrin-" + std::to_string(::getuid()));
  std::ifstream in(copy, std::ios::binary);
  // The copy must equal the stored calendar file octet for octet, CRLFs included.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), ics);

  const auto plain = add_mail("c", scalar("SELECT id FROM folders WHERE account_id = 'c'"), 9, "p9", "x", 1).message_id;
  EXPECT_EQ(fails("open_invite_ics", Json{{"messageId", plain}}),
            R"({"code":"invite","message":"no calendar part on this message"})");
}

}  // namespace
}  // namespace tavrin::mailbox
