/*
 * Pins down the stored text of queued operations from both sides: the names of the kinds, the
 * exact JSON that payloads write, the lenient rules by which they are read, and equality after a
 * full trip. Payloads are built by position, so the values in braces follow the order in which the
 * fields are declared. The cases work on plain values and share no state, so they can run in any
 * order.
 */
#include "store/pending_ops.h"

#include <gtest/gtest.h>

namespace tavrin::store {
namespace {

using nlohmann::json;

// The kinds are listed by hand, so a kind added to the enum is covered only once it is added here
// too.
TEST(PendingOps, KindTexts) {
  for (auto kind : {OpKind::Send, OpKind::Rsvp, OpKind::SaveDraft, OpKind::Unsubscribe, OpKind::RenameFolder,
                    OpKind::DeleteFolder, OpKind::Junk, OpKind::Move, OpKind::Delete, OpKind::Archive, OpKind::SetFlag}) {
    SCOPED_TRACE(std::string(op_kind_text(kind)));
    EXPECT_EQ(parse_op_kind(op_kind_text(kind)), kind);
  }
  EXPECT_EQ(op_kind_text(OpKind::SetFlag), "set_flag");
  EXPECT_EQ(parse_op_kind("Set_flag"), std::nullopt);
  EXPECT_EQ(parse_op_kind("expunge"), std::nullopt);
}

TEST(PendingOps, WrittenForms) {
  // Whole strings are compared, which fixes key order and spacing and shows that a missing
  // uidvalidity is written as null rather than left out.
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  } kCases[] = {
      {"move", MovePayload{{7, "INBOX", {1, 2}, 9}, "Archive", 8, true}.to_json().dump(),
       R"({"folderId":7,"imapName":"INBOX","uids":[1,2],"uidvalidity":9,"destImapName":"Archive","destFolderId":8,"createDest":true})"},
      {"delete without uidvalidity", MessageOpPayload{7, "INBOX", {5}, std::nullopt}.to_json().dump(),
       R"({"folderId":7,"imapName":"INBOX","uids":[5],"uidvalidity":null})"},
      {"rename", RenameFolderPayload{3, "Old", "Old", "New"}.to_json().dump(),
       R"({"folderId":3,"imapName":"Old","displayName":"Old","destImapName":"New"})"},
      {"rsvp", RsvpPayload{"o@x", "Accepted: Call", "Yes", "BEGIN:VCALENDAR", "uid-1"}.to_json().dump(),
       R"({"to":"o@x","subject":"Accepted: Call","textBody":"Yes","ics":"BEGIN:VCALENDAR","eventUid":"uid-1"})"},
      {"unsubscribe post", UnsubscribePayload{"post", "https://x/u", "", ""}.to_json().dump(),
       R"({"method":"post","url":"https://x/u"})"},
      {"unsubscribe mail", UnsubscribePayload{"mail", "", "u@x", "unsubscribe"}.to_json().dump(),
       R"({"method":"mail","to":"u@x","subject":"unsubscribe"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

TEST(PendingOps, ReadingRules) {
  // Unfit items are dropped one by one: a string, a negative number, a fraction and 4294967296,
  // one more than 32 bits hold, go, while 4 and 9 stay in order.
  auto uids = payload_uids(json::parse(R"({"uids":[4,"5",-1,2.5,9,4294967296]})"));
  EXPECT_EQ(uids, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_TRUE(payload_uids(json::parse(R"({"uids":"1,2"})")).empty());

  EXPECT_EQ(DraftOpPayload::from_json(json::parse(R"({"draftId":"12"})")).draft_id, std::nullopt);
  // The parser makes 12.0 a floating-point number, so it counts as mistyped although its value is
  // whole.
  EXPECT_EQ(DraftOpPayload::from_json(json::parse(R"({"draftId":12.0})")).draft_id, std::nullopt);
  EXPECT_EQ(DraftOpPayload::from_json(json::parse(R"({"draftId":12})")).draft_id, 12);
  // This is the largest unsigned 64-bit value; it must read as missing, not wrap to -1.
  EXPECT_EQ(DraftOpPayload::from_json(json::parse(R"({"draftId":18446744073709551615})")).draft_id, std::nullopt);

  struct FlagCase {
    const char* payload;
    bool flagged;
    bool on;
  } kFlags[] = {
      {R"({"flag":"Flagged"})", false, true},
      {R"({"flag":"flagged","on":false})", true, false},
      {R"({"on":"false"})", false, true},
      {R"({"on":null})", false, true},
  };
  for (const auto& c : kFlags) {
    SCOPED_TRACE(c.payload);
    auto p = SetFlagPayload::from_json(json::parse(c.payload));
    EXPECT_EQ(p.is_flagged(), c.flagged);
    EXPECT_EQ(p.change.on, c.on);
  }

  EXPECT_FALSE(MovePayload::from_json(json::parse(R"({"createDest":1})")).create_dest);
  // Null is no string and gives the default subject, whereas an empty string is one and is kept.
  EXPECT_EQ(UnsubscribePayload::from_json(json::parse(R"({"method":"mail","to":"u@x","subject":null})")).subject,
            "unsubscribe");
  EXPECT_EQ(UnsubscribePayload::from_json(json::parse(R"({"method":"mail","to":"u@x","subject":""})")).subject, "");

  // A payload that is no object reads as if every key were missing.
  for (const char* text : {"[1,2]", "\"INBOX\"", "null"}) {
    SCOPED_TRACE(text);
    auto p = MovePayload::from_json(json::parse(text));
    EXPECT_EQ(p, MovePayload{});
    EXPECT_EQ(RsvpPayload::from_json(json::parse(text)), RsvpPayload{});
  }
}

TEST(PendingOps, RoundTrip) {
  // Both parts of the change differ from their defaults, so a key lost on the way would show as
  // "seen" or true.
  SetFlagPayload flag{{7, "INBOX", {1, 3}, 55}, {"flagged", false}};
  EXPECT_EQ(SetFlagPayload::from_json(json::parse(flag.to_json().dump())), flag);
  MovePayload move{{7, "INBOX", {1}, std::nullopt}, "Done", 9, false};
  EXPECT_EQ(MovePayload::from_json(json::parse(move.to_json().dump())), move);
  DeleteFolderPayload del{4, "Old"};
  EXPECT_EQ(DeleteFolderPayload::from_json(json::parse(del.to_json().dump())), del);
}

}  // namespace
}  // namespace tavrin::store
