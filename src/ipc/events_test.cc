/*
 * Checks the exact wire form of the event records and the way they are sent. The first test builds
 * a table whose rows pair what a record yields, its name and payload, with the text expected, then
 * compares them in one loop. The second sends records through the emit helpers into a recording
 * sink and reads back which window, name and payload arrived. Expected names are spelled out
 * instead of taken from kName, so renaming an event makes its row fail.
 */
#include "ipc/events.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "ipc/fakes.h"

namespace tavrin::ipc {
namespace {

// One row of the table: `event` and `payload` come from the record under test, the two `expected_`
// fields are written by hand. The payload is held by value and so outlives the temporary record it
// was made from; the other fields only point at static text.
struct EventCase {
  const char* name;
  std::string_view event;
  nlohmann::ordered_json payload;
  const char* expected_event;
  const char* expected_json;
};

// A template because the records share no base class: like the emit helpers, it needs only a
// static kName and a payload() from E.
template <class E>
EventCase event_case(const char* name, const E& record, const char* event, const char* json) {
  return EventCase{name, E::kName, record.payload(), event, json};
}

// Compares dumped text, so key order counts: ordered_json writes keys in insertion order. The rows
// also fix which empty values are written: MailOpenThread without a thread still sends
// "threadId":null, while OpsFailed without a draft leaves draftId out.
TEST(EventRecords, SerialiseToTheirExactPayloads) {
  const EventCase kCases[] = {
      event_case("sync status syncing", SyncStatus::syncing("acc-1"), "sync:status",
                 R"({"accountId":"acc-1","state":"syncing","message":null})"),
      event_case("sync status idle", SyncStatus::idle("acc-1"), "sync:status",
                 R"({"accountId":"acc-1","state":"idle","message":null})"),
      event_case("sync status error carries the display text, not the code",
                 SyncStatus::error("acc-2", core::AppError::other("imap_auth", "Sign-in failed")),
                 "sync:status",
                 R"({"accountId":"acc-2","state":"error","message":"Sign-in failed"})"),
      event_case("sync status error of a database failure",
                 SyncStatus::error("acc-2", core::AppError::db("disk I/O error")), "sync:status",
                 R"({"accountId":"acc-2","state":"error","message":"database error: disk I/O error"})"),
      event_case("sync progress", SyncProgress{7, 40, 250}, "sync:progress",
                 R"({"folderId":7,"done":40,"total":250})"),
      event_case("new mail", MailNew{3}, "mail:new", R"({"count":3})"),
      event_case("mail updated in one folder", MailUpdated::folder(12), "mail:updated",
                 R"({"folderId":12})"),
      event_case("mail updated in a unified folder", MailUpdated::folder(-1), "mail:updated",
                 R"({"folderId":-1})"),
      event_case("mail updated anywhere", MailUpdated::any(), "mail:updated", "{}"),
      event_case("folders updated", FoldersUpdated{}, "folders:updated", "{}"),
      event_case("accounts updated", AccountsUpdated{}, "accounts:updated", "{}"),
      event_case("drafts updated", DraftsUpdated{}, "drafts:updated", "{}"),
      event_case("mail sent", MailSent{88}, "mail:sent", R"({"draftId":88})"),
      event_case("operation failed", OpsFailed{"move", "cannot open Work", "folder", std::nullopt}, "ops:failed",
                 R"({"kind":"move","message":"cannot open Work","code":"folder"})"),
      event_case("send failed names its draft", OpsFailed{"send", "550 5.1.1 no such user", "send_refused", 12},
                 "ops:failed",
                 R"({"kind":"send","message":"550 5.1.1 no such user","code":"send_refused","draftId":12})"),
      event_case("undone change of one message names it",
                 OpsFailed{"set_flag", "INBOX is read-only on the server", "imap", std::nullopt,
                           UndoneChange{"unstar", 1, "Budget", "Inbox"}},
                 "ops:failed",
                 R"({"kind":"set_flag","message":"INBOX is read-only on the server","code":"imap",)"
                 R"("change":{"action":"unstar","messages":1,"subject":"Budget","folder":"Inbox"}})"),
      event_case("undone folder change names the folder",
                 OpsFailed{"rename_folder", "no response: exists", "imap", std::nullopt,
                           UndoneChange{"rename_folder", std::nullopt, std::nullopt, "Projects"}},
                 "ops:failed",
                 R"({"kind":"rename_folder","message":"no response: exists","code":"imap",)"
                 R"("change":{"action":"rename_folder","folder":"Projects"}})"),
      event_case("send waiting names its message",
                 SendWaiting{12, "tls error: unable to get local issuer certificate", "send_deferred", "Budget"},
                 "send:waiting",
                 R"({"draftId":12,"message":"tls error: unable to get local issuer certificate",)"
                 R"("code":"send_deferred","subject":"Budget"})"),
      event_case("open thread", MailOpenThread::at(state::OpenLocation{5, 9, 1234567890123}),
                 "mail:open-thread", R"({"folderId":5,"threadId":9,"messageId":1234567890123})"),
      event_case("open thread without a thread", MailOpenThread{5, std::nullopt, 77},
                 "mail:open-thread", R"({"folderId":5,"threadId":null,"messageId":77})"),
      event_case("product state changed", TavrinChanged{}, "tavrin:changed", "null"),
      event_case("triage changed", TavrinTriage{}, "tavrin:triage", "null"),
      event_case("main window shown", WindowShown{}, "window:shown", "null"),
      event_case("ai chat window closed", AiChatClosed{4}, "ai-chat:closed", R"({"id":4})"),
  };
  for (const auto& c : kCases) {
    // Names the row in a failure message, since all rows share the EXPECT lines below and the loop
    // goes on after a mismatch.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event, c.expected_event);
    EXPECT_EQ(c.payload.dump(), c.expected_json);
  }
}

// Two broadcasts and then one targeted send; the checks index the recorded list by position, so
// this order matters.
TEST(EventRecords, EmitSendsUnderTheRecordsNameToAllOrOneWindow) {
  RecordingEventSink sink;
  emit(sink, MailUpdated::folder(3));
  emit(sink, TavrinChanged{});
  emit_to(sink, "ai-chat-4", WindowShown{});
  auto emitted = sink.emitted();
  // Fatal on purpose: with fewer than three entries the indexing below would read past the end of
  // the vector.
  ASSERT_EQ(emitted.size(), 3u);
  EXPECT_FALSE(emitted[0].window.has_value());
  EXPECT_EQ(emitted[0].event, "mail:updated");
  EXPECT_EQ(emitted[0].payload.dump(), R"({"folderId":3})");
  EXPECT_EQ(emitted[1].event, "tavrin:changed");
  // A null payload differs from the empty object that MailUpdated::any() sends.
  EXPECT_TRUE(emitted[1].payload.is_null());
  EXPECT_EQ(emitted[2].window, "ai-chat-4");
  EXPECT_EQ(emitted[2].event, "window:shown");
  // The sink did record window:shown, as emitted[2] shows, but payloads_of skips entries with a
  // window label, so the count is 0 and not 1.
  EXPECT_EQ(sink.payloads_of("window:shown").size(), 0u) << "a window's event is no broadcast";
}

}  // namespace
}  // namespace tavrin::ipc
