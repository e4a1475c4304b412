/*
 * Checks the waiting rule on a table of pairs: each case gives an earlier row that is held back, a
 * later row, and whether the later one must wait. Small helpers build the JSON payloads,
 * op_footprint turns both rows into footprints, and must_wait_for compares them, so the two
 * functions are tested together. No database, server or thread takes part.
 */
#include "sync/op_order.h"

#include <gtest/gtest.h>

namespace tavrin::sync {
namespace {

using nlohmann::json;

// A misspelt kind raises no error here: op_footprint treats a kind it cannot parse as a message
// operation, so the case would test another rule than its name says.
struct Row {
  const char* kind;
  json payload;
};

// Serves for set_flag, delete and archive rows alike, because their footprint takes only the
// folder name and the UIDs. Two such rows clash when the folder matches, ignoring case, and the
// UIDs overlap: INBOX {4} and Inbox {4} do.
json flag(const char* folder, std::vector<std::uint32_t> uids) {
  return {{"folderId", 1}, {"imapName", folder}, {"uids", uids}, {"flag", "flagged"}, {"on", true}};
}
// `create` decides which list gets `dest`: with true it goes into changes, with false into uses.
// Two moves creating Trips therefore clash although their UIDs 1 and 2 differ, while a plain move
// to Work does not hold up a flag there, since uses are not compared with uses.
json move(const char* folder, std::vector<std::uint32_t> uids, const char* dest, bool create) {
  return {{"folderId", 1}, {"imapName", folder}, {"uids", uids}, {"destImapName", dest}, {"createDest", create}};
}
// Both names land in changes, so an operation in either one waits, such as the archive in New
// behind Old becoming New.
json rename(const char* from, const char* to) {
  return {{"folderId", 5}, {"imapName", from}, {"displayName", from}, {"destImapName", to}};
}
// Fills only changes; with no source or UIDs, a clash with such a row can come only from folder
// names.
json remove(const char* name) { return {{"folderId", 5}, {"imapName", name}}; }
// Two sends clash even for drafts 1 and 2, as both send mail; send 1 and save_draft 1 clash
// through the shared draft id.
json draft(std::int64_t id) { return {{"draftId", id}}; }

TEST(OpOrder, OnlyWhatDependsOnAHeldOperationWaitsForIt) {
  struct Case {
    const char* name;
    Row held;
    Row later;
    bool waits;
    // Comes last so that a case can leave it out. One trailing delimiter is cut off: "Mail/" names
    // Mail, so a flag in Mail does not wait for a change to Mail/Old, whereas with "INBOX." it
    // does. INBOX itself is exempt even when the prefix is empty.
    const char* personal_prefix = "";
  } const kCases[] = {
      // Messages go out in the order they were sent, whatever kind of mail they are.
      {"send behind send", {"send", draft(1)}, {"send", draft(2)}, true},
      {"invitation answer behind send",
       {"send", draft(1)},
       {"rsvp", {{"to", "a@b.c"}, {"ics", "x"}}},
       true},
      {"unsubscribe mail behind send",
       {"send", draft(1)},
       {"unsubscribe", {{"method", "mail"}, {"to", "l@b.c"}}},
       true},
      {"one-click unsubscribe behind send",
       {"send", draft(1)},
       {"unsubscribe", {{"method", "post"}, {"url", "https://l"}}},
       false},
      {"server copy of the same draft", {"send", draft(1)}, {"save_draft", draft(1)}, true},
      {"server copy of another draft", {"send", draft(1)}, {"save_draft", draft(2)}, false},
      {"star behind send", {"send", draft(1)}, {"set_flag", flag("INBOX", {7})}, false},
      {"move behind send", {"send", draft(1)}, {"move", move("INBOX", {8}, "Work", false)}, false},
      {"send behind a refused move",
       {"move", move("INBOX", {8}, "Work", false)},
       {"send", draft(1)},
       false},
      // The same messages.
      {"flag of a message being moved",
       {"move", move("INBOX", {3, 8}, "Work", false)},
       {"set_flag", flag("INBOX", {8})},
       true},
      {"same UIDs, folder in other letter case",
       {"set_flag", flag("INBOX", {4})},
       {"delete", flag("Inbox", {4})},
       true},
      {"other messages of the folder",
       {"move", move("INBOX", {3, 8}, "Work", false)},
       {"set_flag", flag("INBOX", {4})},
       false},
      {"same UIDs of another folder",
       {"set_flag", flag("Work", {4})},
       {"set_flag", flag("INBOX", {4})},
       false},
      // Folders created, renamed or deleted, and what acts in them or below them.
      {"flag behind a refused folder delete",
       {"delete_folder", remove("Old")},
       {"set_flag", flag("INBOX", {1})},
       false},
      {"move into a folder being deleted",
       {"delete_folder", remove("Old")},
       {"move", move("INBOX", {1}, "Old", false)},
       true},
      {"flag inside a folder being renamed",
       {"rename_folder", rename("Old", "New")},
       {"set_flag", flag("Old", {1})},
       true},
      {"flag inside the new name",
       {"rename_folder", rename("Old", "New")},
       {"archive", flag("New", {1})},
       true},
      {"subfolder of a folder being deleted",
       {"delete_folder", remove("INBOX.Old")},
       {"rename_folder", rename("INBOX.Old.2024", "INBOX.2024")},
       true},
      {"parent of a folder being renamed",
       {"rename_folder", rename("Old/2024", "Old/2025")},
       {"delete_folder", remove("Old")},
       true},
      {"a name that only begins alike",
       {"delete_folder", remove("Old")},
       {"set_flag", flag("Older", {1})},
       false},
      {"delete behind a refused flag change in it",
       {"set_flag", flag("Old", {1})},
       {"delete_folder", remove("Old")},
       true},
      {"second move into a folder being created",
       {"move", move("INBOX", {1}, "Trips", true)},
       {"move", move("INBOX", {2}, "Trips", true)},
       true},
      {"flag in the destination of a plain move",
       {"move", move("INBOX", {1}, "Work", false)},
       {"set_flag", flag("Work", {1})},
       false},
      // INBOX and the folder of the personal namespace hold the user's folders on some servers; a
      // change to one of those folders changes no message in them.
      {"star in INBOX behind a refused rename below it",
       {"rename_folder", rename("INBOX.Left", "INBOX.Right")},
       {"set_flag", flag("INBOX", {1})},
       false,
       "INBOX."},
      {"star in INBOX, namespace not known",
       {"rename_folder", rename("INBOX.Left", "INBOX.Right")},
       {"set_flag", flag("INBOX", {1})},
       false},
      {"INBOX in other letter case",
       {"delete_folder", remove("INBOX/Old")},
       {"delete", flag("Inbox", {1})},
       false,
       "INBOX/"},
      {"move out of the folder being renamed",
       {"rename_folder", rename("INBOX.Left", "INBOX.Right")},
       {"move", move("INBOX.Left", {1}, "INBOX", false)},
       true,
       "INBOX."},
      {"move into the folder being renamed",
       {"rename_folder", rename("INBOX.Left", "INBOX.Right")},
       {"move", move("INBOX", {1}, "INBOX.Right", false)},
       true,
       "INBOX."},
      {"subfolder below the namespace",
       {"delete_folder", remove("INBOX.Old")},
       {"set_flag", flag("INBOX.Old.2024", {1})},
       true,
       "INBOX."},
      {"flag in the namespace folder behind a change below it",
       {"delete_folder", remove("Mail/Old")},
       {"set_flag", flag("Mail", {1})},
       false,
       "Mail/"},
      {"the same folder where the namespace is elsewhere",
       {"delete_folder", remove("Mail/Old")},
       {"set_flag", flag("Mail", {1})},
       true,
       "INBOX."},
      {"a folder being created below INBOX",
       {"move", move("INBOX", {1}, "INBOX.Trips", true)},
       {"archive", flag("INBOX", {2})},
       false,
       "INBOX."},
  };
  for (const auto& c : kCases) {
    // A failed case is reported under its name, and EXPECT_EQ lets the remaining ones run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must_wait_for(op_footprint(c.later.kind, c.later.payload),
                            op_footprint(c.held.kind, c.held.payload), c.personal_prefix),
              c.waits);
  }
}

}  // namespace
}  // namespace tavrin::sync
