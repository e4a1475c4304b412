// The client's command set against a private Dovecot: folders (LIST with special use, STATUS,
// CREATE, RENAME, DELETE with non-ASCII names), selection, fetches (headers, whole and partial
// bodies), search, flags, moves, copies, expunges, APPEND with a literal, and IDLE.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "net/imap/connect.h"
#include "net/imap/mutf7.h"
#include "support/dovecot.h"
#include "support/imap_options.h"
#include "support/test_ca.h"

namespace tavrin::net::imap {
namespace {

using namespace std::chrono_literals;
using testing::Dovecot;
using testing::DovecotOptions;

// Account used by the tests below; the fixture and the dot-separator test each add it to their own
// server before signing in.
constexpr const char* kUser = "ann@example.test";

ConnectOptions session_options() { return testing::imap_test_options(testing::kImapAnsweredStep); }

// Builds the same bytes for the same arguments, so a test can call it again to get the expected
// text of a stored message. Lines end in CRLF and one more CRLF follows the body, which matters
// for the size and partial-body checks.
std::string message(int n, std::string_view body = "hello") {
  return "From: Bob <bob@example.test>\r\nTo: ann@example.test\r\nSubject: message " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.test>\r\n\r\n" + std::string(body) + "\r\n";
}

// Gives each test its own server holding messages 1 to 3 in INBOX, and a session already signed
// in. No folder is selected yet, so a test that works on messages selects one first.
class ImapCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Dovecot::start();
    ASSERT_NE(server_, nullptr);
    server_->add_user(kUser, "pw");
    // Saved in order into a new mailbox, so message n has both sequence number n and UID n; the
    // tests rely on those numbers.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(server_->save(kUser, "INBOX", message(i)));
    auto s = imap_connect("localhost", server_->tls_port(), kUser, LoginCredential::password("pw"), session_options());
    // A fatal failure in SetUp makes GoogleTest skip the test body, which is why the tests use
    // session_ without checking it.
    ASSERT_TRUE(s.has_value()) << s.error().debug();
    session_.emplace(std::move(*s));
  }

  std::unique_ptr<Dovecot> server_;
  // Declared after server_ and so destroyed before it: the session goes away while its server
  // still exists.
  std::optional<Session> session_;
};

TEST_F(ImapCommands, ListsFoldersWithSpecialUse) {
  auto caps = session_->capability();
  ASSERT_TRUE(caps.has_value());
  EXPECT_TRUE(caps->has("IDLE"));
  EXPECT_TRUE(caps->has("MOVE"));
  // The plain and the extended listing must report the same name, attribute and delimiter.
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended);
    auto folders = session_->list("", "*", extended);
    ASSERT_TRUE(folders.has_value()) << folders.error().text();
    auto sent = std::find_if(folders->begin(), folders->end(), [](const ListEntry& e) { return e.name == "Sent"; });
    ASSERT_NE(sent, folders->end());
    EXPECT_NE(std::find(sent->attributes.begin(), sent->attributes.end(), "\\Sent"), sent->attributes.end());
    EXPECT_EQ(sent->delimiter, '/');
  }
}

TEST_F(ImapCommands, CreatesRenamesAndDeletesFoldersWithNonAsciiNames) {
  // The session takes and returns folder names in their encoded form. Here the two bytes of U+00FC
  // become "&APw-", giving Entw&APw-rfe "alt", whose space and quotes also have to survive the
  // command line.
  const std::string drafts = encode_mutf7("Entw\xC3\xBCrfe \"alt\"");
  // U+53F0 U+5317 encode to "&U,BTFw-"; the slash stays outside the encoded run, so the rename
  // also moves the folder below another parent.
  const std::string renamed = encode_mutf7("\xE5\x8F\xB0\xE5\x8C\x97/Sub");
  ASSERT_TRUE(session_->create(drafts).has_value());
  auto status = session_->status(drafts);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->item("MESSAGES"), 0u);
  ASSERT_TRUE(session_->rename(drafts, renamed).has_value());
  auto listed = session_->list("", "*");
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(std::find_if(listed->begin(), listed->end(), [&](const ListEntry& e) { return e.name == renamed; }),
            listed->end());
  ASSERT_TRUE(session_->remove(renamed).has_value());
  auto gone = session_->status(renamed);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, ImapError::Kind::No);
  // Sent as it stands, the CRLF would end CREATE and make the rest a LOGOUT command of its own.
  // The kind Validate, unlike the No above, marks a refusal by the client.
  auto bad = session_->create("a\r\nA9 LOGOUT");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ImapError::Kind::Validate);
  EXPECT_TRUE(session_->noop().has_value());  // nothing of the refused command reached the server
}

TEST_F(ImapCommands, SelectsAndFetchesHeadersAndBodies) {
  auto info = session_->select("INBOX");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->exists, 3u);
  EXPECT_EQ(info->uidnext, 4u);
  EXPECT_FALSE(info->read_only);
  std::vector<FetchData> fetched;
  // With three messages, "2:*" covers 2 and 3. The callback receives each result as an rvalue and
  // moves it into the vector.
  auto r = session_->fetch("2:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])", true,
                           [&](FetchData&& f) { fetched.push_back(std::move(f)); });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].uid, 2u);
  ASSERT_NE(fetched[0].body("HEADER"), nullptr);
  EXPECT_NE(fetched[0].body("HEADER")->find("Subject: message 2\r\n"), std::string::npos);
  EXPECT_TRUE(parse_internal_date(*fetched[0].internal_date).has_value());
  EXPECT_EQ(fetched[0].rfc822_size, message(2).size());
  ASSERT_TRUE(fetched[0].flags.has_value());
  EXPECT_EQ(std::count(fetched[0].flags->begin(), fetched[0].flags->end(), "\\Seen"), 0);  // PEEK left it unread

  auto whole = session_->uid_fetch("3", "(UID BODY.PEEK[])");
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(*(*whole)[0].body(""), message(3));
  auto part = session_->uid_fetch("3", "(UID BODY.PEEK[]<10.20>)");
  ASSERT_TRUE(part.has_value());
  ASSERT_EQ(part->size(), 1u);
  EXPECT_EQ((*part)[0].bodies[0].origin, 10u);
  EXPECT_EQ(*(*part)[0].bodies[0].data, message(3).substr(10, 20));

  auto examined = session_->examine("INBOX");
  ASSERT_TRUE(examined.has_value());
  EXPECT_TRUE(examined->read_only);
}

TEST_F(ImapCommands, SearchesStoresMovesCopiesAndExpunges) {
  ASSERT_TRUE(session_->select("INBOX").has_value());
  auto found = session_->uid_search_header("MESSAGE-ID", "<m2@example.test>");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::vector<std::uint32_t>{2});
  auto unseen = session_->uid_search("UNSEEN");
  ASSERT_TRUE(unseen.has_value());
  EXPECT_EQ(unseen->size(), 3u);

  ASSERT_TRUE(session_->uid_store("1", "+FLAGS (\\Seen \\Flagged)").has_value());
  // Read from the server's side, not from the session's reply. The comparison is of the whole
  // string, in the server helper's order and not that of the STORE.
  EXPECT_EQ(server_->flags(kUser, "INBOX", 1), "\\Flagged \\Seen");

  auto copied = session_->uid_copy("1:2", "Archive");
  ASSERT_TRUE(copied.has_value()) << copied.error().text();
  // Two layers: the outer result says the command succeeded, the inner optional whether the server
  // also reported the UIDs.
  ASSERT_TRUE(copied->has_value());
  EXPECT_EQ((*copied)->source_uids, "1:2");
  EXPECT_EQ(server_->uids(kUser, "Archive").size(), 2u);

  auto moved = session_->uid_move("3", "Trash");
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(server_->uids(kUser, "INBOX"), (std::vector<std::uint32_t>{1, 2}));
  // No new SELECT came in between, so the count dropped from 3 to 2 through what the session read
  // during the move.
  EXPECT_EQ(session_->mailbox().exists, 2u);

  // The refused move must leave message 1 in place, since the steps below delete it.
  auto missing = session_->uid_move("1", "No Such Folder");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().code.has_value());
  EXPECT_EQ(missing.error().code->name, "TRYCREATE");

  ASSERT_TRUE(session_->uid_store("1", "+FLAGS (\\Deleted)").has_value());
  // UID EXPUNGE is limited to the UIDs it names, while the plain EXPUNGE below removes whatever is
  // flagged \Deleted; message 2 is flagged only after the first of them has run.
  ASSERT_TRUE(session_->uid_expunge("1").has_value());
  EXPECT_EQ(server_->uids(kUser, "INBOX"), (std::vector<std::uint32_t>{2}));
  ASSERT_TRUE(session_->uid_store("2", "+FLAGS.SILENT (\\Deleted)").has_value());
  ASSERT_TRUE(session_->expunge().has_value());
  EXPECT_TRUE(server_->uids(kUser, "INBOX").empty());
}

TEST_F(ImapCommands, AppendsWithALiteral) {
  // The body has non-ASCII bytes, quotes and a line ending in "{5}", which looks like the
  // announcement of a literal. It comes back intact only if both directions go by the byte count
  // and not by the content.
  std::string raw = message(9, "caf\xC3\xA9 \"quoted\" {5}\r\nsecond line");
  auto appended = session_->append("Sent", "(\\Seen)", std::nullopt, raw);
  ASSERT_TRUE(appended.has_value()) << appended.error().text();
  ASSERT_TRUE(appended->has_value());
  EXPECT_EQ((*appended)->uids, "1");
  ASSERT_TRUE(session_->select("Sent").has_value());
  auto back = session_->uid_fetch("1", "(UID FLAGS BODY.PEEK[])");
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(*(*back)[0].body(""), raw);
  ASSERT_TRUE((*back)[0].flags.has_value());
  EXPECT_EQ(std::count((*back)[0].flags->begin(), (*back)[0].flags->end(), "\\Seen"), 1);

  // The same kind of missing folder gives Kind::No for STATUS, but APPEND has its own kind and a
  // fixed text.
  auto refused = session_->append("No Such Folder", "(\\Seen)", std::nullopt, raw);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ImapError::Kind::Append);
  EXPECT_EQ(refused.error().text(), "could not append mail to mailbox");
}

TEST_F(ImapCommands, IdleReportsNewMail) {
  ASSERT_TRUE(session_->select("INBOX").has_value());
  ASSERT_TRUE(session_->idle_start().has_value());
  // A wait that runs out is a value, not an error, and leaves IDLE running: the second wait below
  // needs no new idle_start.
  auto quiet = session_->idle_wait(deadline_after(200ms));
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(*quiet, IdleWake::TimedOut);
  // idle_wait blocks this thread, so the delivery runs on another. It is joined before the next
  // assertion, because a fatal one returns at once and destroying a joinable thread ends the
  // process.
  std::thread deliver([&] { server_->save(kUser, "INBOX", message(4)); });
  auto woke = session_->idle_wait(deadline_after(10s));
  deliver.join();
  ASSERT_TRUE(woke.has_value()) << woke.error().text();
  EXPECT_EQ(*woke, IdleWake::NewData);
  ASSERT_TRUE(session_->idle_done().has_value());
  // Three messages from the fixture and the one just delivered, counted without selecting the
  // folder again.
  EXPECT_EQ(session_->mailbox().exists, 4u);
  EXPECT_TRUE(session_->logout().has_value());
}

// Starts its own server because the fixture's has the default layout; here folders sit below INBOX
// and "." separates the levels.
TEST(ImapCommandsDotSeparator, ListsPrefixedSpecialUseFolders) {
  DovecotOptions options;
  options.separator = '.';
  options.inbox_prefix = true;
  auto server = Dovecot::start(options);
  ASSERT_NE(server, nullptr);
  server->add_user(kUser, "pw");
  auto session = imap_connect("127.0.0.1", server->tls_port(), kUser, LoginCredential::password("pw"), session_options());
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto folders = session->list("", "*");
  ASSERT_TRUE(folders.has_value());
  auto sent = std::find_if(folders->begin(), folders->end(), [](const ListEntry& e) { return e.name == "INBOX.Sent"; });
  ASSERT_NE(sent, folders->end()) << server->log();
  EXPECT_EQ(sent->delimiter, '.');
  EXPECT_NE(std::find(sent->attributes.begin(), sent->attributes.end(), "\\Sent"), sent->attributes.end());
  // Delivered after the sign-in; STATUS must count it although the session never selected the
  // folder.
  ASSERT_TRUE(server->save(kUser, "INBOX.Sent", message(1)));
  auto status = session->status("INBOX.Sent");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->item("MESSAGES"), 1u);
}

}  // namespace
}  // namespace tavrin::net::imap
