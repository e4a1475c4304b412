/*
 * Checks what PageEvents keeps while no page listens and what it hands over once one does. The
 * first test is a table: each case's JSON payloads go through received_after, which holds them in
 * a fresh PageEvents, starts listening and flattens the messages to text lines for comparison with
 * the expected list. The second test takes a single object through its states in sequence: not
 * listening, listening, stopped, listening again. There each step depends on the state the one
 * before left.
 */
#include "shell/page_events.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin::shell {
namespace {

// An event as the cases write it. The payload has to be valid JSON, since parse throws on anything
// else.
struct Emitted {
  const char* event;
  const char* payload;  // JSON text
};

// What the page receives when it starts listening after `emitted`, as "event payload" lines.
std::vector<std::string> received_after(const std::vector<Emitted>& emitted, std::size_t max_held) {
  PageEvents events(max_held);
  // The page is not listening yet, so hold must answer true for each event, also for one that
  // replaces an earlier entry or pushes another out at the cap.
  for (const auto& e : emitted) EXPECT_TRUE(events.hold(e.event, nlohmann::ordered_json::parse(e.payload)));
  std::vector<std::string> lines;
  for (const auto& m : events.start_listening()) {
    // The payload is printed again by dump(), so expected lines need its compact form without
    // spaces. ordered_json keeps the members in the order they were written, which the comparison
    // relies on.
    lines.push_back(m["event"].get<std::string>() + " " + m["payload"].dump());
  }
  // Handing the events over must also empty the queue, or the next page to listen would get them
  // twice.
  EXPECT_EQ(events.held(), 0u);
  return lines;
}

TEST(PageEvents, KeepsWhatThePageMustLearnInOrderAndBounded) {
  struct Case {
    const char* name;
    std::vector<Emitted> emitted;
    // With a cap of 3, the fourth event makes four entries; the search for the oldest passes over
    // the leading ops:failed and drops mail:new. With a cap of 2 and three failures it finds
    // nothing else, so the first failure goes.
    std::size_t max_held;
    // A replacing event is appended at the back and the entry it replaces is erased: account a's
    // error therefore comes after b's status and the failure. A reload signal's key includes its
    // payload, so mail:updated with folder 4 and with {} both stay.
    std::vector<std::string> received;
  } const kCases[] = {
      {"everything in emission order",
       {{"ops:failed", R"({"kind":"send","message":"m"})"},
        {"mail:new", R"({"count":2})"},
        {"ai-chat:closed", R"({"id":3})"}},
       PageEvents::kMaxHeld,
       {R"(ops:failed {"kind":"send","message":"m"})", R"(mail:new {"count":2})", R"(ai-chat:closed {"id":3})"}},
      {"an account's status keeps its latest value, in the place of that value",
       {{"sync:status", R"({"accountId":"a","state":"syncing","message":null})"},
        {"sync:status", R"({"accountId":"b","state":"syncing","message":null})"},
        {"ops:failed", R"({"kind":"move","message":"m"})"},
        {"sync:status", R"({"accountId":"a","state":"error","message":"database error: full"})"}},
       PageEvents::kMaxHeld,
       {R"(sync:status {"accountId":"b","state":"syncing","message":null})",
        R"(ops:failed {"kind":"move","message":"m"})",
        R"(sync:status {"accountId":"a","state":"error","message":"database error: full"})"}},
      {"a folder's progress keeps its latest value",
       {{"sync:progress", R"({"folderId":1,"done":1,"total":9})"},
        {"sync:progress", R"({"folderId":2,"done":1,"total":3})"},
        {"sync:progress", R"({"folderId":1,"done":5,"total":9})"}},
       PageEvents::kMaxHeld,
       {R"(sync:progress {"folderId":2,"done":1,"total":3})", R"(sync:progress {"folderId":1,"done":5,"total":9})"}},
      {"a waiting message keeps its latest reason",
       {{"send:waiting", R"({"draftId":7,"message":"tls","code":"tls"})"},
        {"send:waiting", R"({"draftId":8,"message":"451","code":"send"})"},
        {"send:waiting", R"({"draftId":7,"message":"535","code":"auth"})"}},
       PageEvents::kMaxHeld,
       {R"(send:waiting {"draftId":8,"message":"451","code":"send"})",
        R"(send:waiting {"draftId":7,"message":"535","code":"auth"})"}},
      {"a reload signal once per payload",
       {{"mail:updated", R"({"folderId":4})"}, {"mail:updated", "{}"}, {"folders:updated", "{}"},
        {"mail:updated", R"({"folderId":4})"}, {"folders:updated", "{}"}},
       PageEvents::kMaxHeld,
       {R"(mail:updated {})", R"(mail:updated {"folderId":4})", R"(folders:updated {})"}},
      {"every failure, even the same one twice",
       {{"ops:failed", R"({"kind":"send","message":"m"})"}, {"ops:failed", R"({"kind":"send","message":"m"})"}},
       PageEvents::kMaxHeld,
       {R"(ops:failed {"kind":"send","message":"m"})", R"(ops:failed {"kind":"send","message":"m"})"}},
      {"beyond the cap the oldest goes, a failure last",
       {{"ops:failed", R"({"kind":"send","message":"1"})"}, {"mail:new", R"({"count":1})"},
        {"mail:sent", R"({"draftId":7})"}, {"ops:failed", R"({"kind":"rsvp","message":"2"})"}},
       3,
       {R"(ops:failed {"kind":"send","message":"1"})", R"(mail:sent {"draftId":7})",
        R"(ops:failed {"kind":"rsvp","message":"2"})"}},
      {"with nothing but failures the oldest failure goes",
       {{"ops:failed", R"({"kind":"send","message":"1"})"}, {"ops:failed", R"({"kind":"send","message":"2"})"},
        {"ops:failed", R"({"kind":"send","message":"3"})"}},
       2,
       {R"(ops:failed {"kind":"send","message":"2"})", R"(ops:failed {"kind":"send","message":"3"})"}},
  };
  for (const auto& c : kCases) {
    // Names the case in failures reported from inside received_after as well.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(received_after(c.emitted, c.max_held), c.received);
  }
}

TEST(PageEvents, PassesEventsWhileThePageListensAndKeepsThemAgainOnceItIsGone) {
  PageEvents events;
  EXPECT_FALSE(events.listening());
  EXPECT_TRUE(events.hold("ops:failed", {{"kind", "send"}, {"message", "first page"}}));
  EXPECT_EQ(events.start_listening().size(), 1u);

  // While the page listens, hold answers false and stores nothing; delivering the event is then up
  // to the caller.
  EXPECT_FALSE(events.hold("ops:failed", {{"kind", "send"}, {"message", "passes"}}));
  EXPECT_EQ(events.held(), 0u);
  EXPECT_TRUE(events.start_listening().empty()) << "a second call hands nothing over";

  // A reload: what comes while the new page loads waits for it.
  events.stop_listening();
  EXPECT_TRUE(events.hold("ops:failed", {{"kind", "send"}, {"message", "during the reload"}}));
  auto received = events.start_listening();
  // An assertion that ends the test here, because the next line indexes the first element.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["payload"]["message"], "during the reload");
}

}  // namespace
}  // namespace tavrin::shell
