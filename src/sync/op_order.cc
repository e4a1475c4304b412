#include "sync/op_order.h"

#include <algorithm>
#include <iterator>

#include "core/unicode.h"
#include "store/pending_ops.h"

namespace tavrin::sync {

namespace {

bool is_delimiter(char c) { return c == '/' || c == '.'; }

// The same folder, or one below the other. INBOX and the folder that holds the personal namespace
// ("INBOX" for the prefix "INBOX.") are nobody's parent here: on a server that keeps every folder
// of the user below them, a change to one of those folders changes no message in them.
bool related_folders(std::string_view a, std::string_view b, std::string_view namespace_folder) {
  if (a.size() > b.size()) std::swap(a, b);
  if (!core::ascii_iequals(a, b.substr(0, a.size()))) return false;
  if (a.size() == b.size()) return true;
  if (!is_delimiter(b[a.size()])) return false;
  return !core::ascii_iequals(a, "INBOX") && !core::ascii_iequals(a, namespace_folder);
}

bool any_related(const std::vector<std::string>& changed, const OpFootprint& other,
                 std::string_view namespace_folder) {
  for (const auto& name : changed) {
    for (const auto* list : {&other.changes, &other.uses}) {
      if (std::any_of(list->begin(), list->end(), [&](const std::string& o) {
            return related_folders(name, o, namespace_folder);
          }))
        return true;
    }
  }
  return false;
}

bool share_messages(const OpFootprint& a, const OpFootprint& b) {
  if (a.uids.empty() || b.uids.empty() || !core::ascii_iequals(a.source, b.source)) return false;
  std::vector<std::uint32_t> common;
  std::set_intersection(a.uids.begin(), a.uids.end(), b.uids.begin(), b.uids.end(), std::back_inserter(common));
  return !common.empty();
}

void add_name(std::vector<std::string>& names, std::string name) {
  if (!name.empty()) names.push_back(std::move(name));
}

// The footprint of a kind that changes no message of a source folder.
OpFootprint mail_or_folder_footprint(store::OpKind kind, const nlohmann::json& payload) {
  OpFootprint footprint;
  switch (kind) {
    case store::OpKind::Send:
      footprint.sends_mail = true;
      footprint.draft_id = store::DraftOpPayload::from_json(payload).draft_id;
      break;
    case store::OpKind::SaveDraft:
      footprint.draft_id = store::DraftOpPayload::from_json(payload).draft_id;
      break;
    case store::OpKind::Rsvp:
      footprint.sends_mail = true;
      break;
    case store::OpKind::Unsubscribe:
      footprint.sends_mail = store::UnsubscribePayload::from_json(payload).method == "mail";
      break;
    case store::OpKind::RenameFolder: {
      auto p = store::RenameFolderPayload::from_json(payload);
      add_name(footprint.changes, std::move(p.imap_name));
      add_name(footprint.changes, std::move(p.dest_imap_name));
      break;
    }
    case store::OpKind::DeleteFolder:
      add_name(footprint.changes, store::DeleteFolderPayload::from_json(payload).imap_name);
      break;
    // Message operations (store::message_effect): op_footprint reads their source.
    case store::OpKind::Junk:
    case store::OpKind::Move:
    case store::OpKind::Delete:
    case store::OpKind::Archive:
    case store::OpKind::SetFlag:
      break;
  }
  return footprint;
}

}  // namespace

OpFootprint op_footprint(std::string_view kind, const nlohmann::json& payload) {
  auto op = store::parse_op_kind(kind);
  if (op && store::message_effect(*op) == store::MessageEffect::None) return mail_or_folder_footprint(*op, payload);
  OpFootprint footprint;
  if (op == store::OpKind::Move) {
    auto p = store::MovePayload::from_json(payload);
    add_name(p.create_dest ? footprint.changes : footprint.uses, p.dest_imap_name);
  }
  auto source = store::MessageOpPayload::from_json(payload);
  footprint.source = source.imap_name;
  add_name(footprint.uses, std::move(source.imap_name));
  footprint.uids = std::move(source.uids);
  std::sort(footprint.uids.begin(), footprint.uids.end());
  return footprint;
}

bool must_wait_for(const OpFootprint& later, const OpFootprint& held,
                   std::string_view personal_prefix) {
  if (later.sends_mail && held.sends_mail) return true;
  if (later.draft_id && later.draft_id == held.draft_id) return true;
  // The folder the prefix names: "INBOX." and "Mail/" name "INBOX" and "Mail"; "" names none.
  std::string_view namespace_folder = personal_prefix;
  if (!namespace_folder.empty() && is_delimiter(namespace_folder.back()))
    namespace_folder.remove_suffix(1);
  return share_messages(later, held) || any_related(held.changes, later, namespace_folder) ||
         any_related(later.changes, held, namespace_folder);
}

}  // namespace tavrin::sync
