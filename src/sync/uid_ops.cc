/*
 * Changes and finds messages on the IMAP server by UID, and files sent mail. Long UID lists are
 * cut into sets that are sent one after another through the session in ctx.slot, so a failure can
 * fall between two sets with the earlier ones already done. A move can fall back to copying
 * followed by the deletion path, which has a folder-wide fallback of its own. Moving, deleting and
 * searching act on whichever folder is selected, so the caller selects it first, as holds_copy
 * does. Most steps answer errors as values, while append_to_sent logs those of its server steps
 * and goes on.
 */
#include "sync/uid_ops.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "core/unicode.h"
#include "net/imap/connect.h"
#include "sync/folder_roles.h"
#include "sync/folder_sweep.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using net::imap::ImapError;

namespace {

// Identifiers compare without their angle brackets and surrounding white space.
std::string_view bare_message_id(std::string_view id) {
  // The white space has to go first, because the brackets are recognised only as the outermost
  // characters: " <a@b>\r" becomes "<a@b>" and then "a@b".
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t' || id.front() == '\r' || id.front() == '\n'))
    id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\r' || id.back() == '\n'))
    id.remove_suffix(1);
  // Only a complete pair is taken off, so "<a@b" stays as it is and "<>" becomes empty.
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  // The result is a view into the caller's text and lives no longer than that text.
  return id;
}

// The Message-ID value of a header block (continuation lines joined).
std::optional<std::string> header_message_id(std::string_view block) {
  // Folded lines are joined before any line is looked at, so an id that stands on the line after
  // its name is still found: "Message-ID:\r\n <a@b>\r\n" becomes "Message-ID: <a@b>\n".
  std::string unfolded;
  unfolded.reserve(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r') continue;
    if (block[i] == '\n' && i + 1 < block.size() && (block[i + 1] == ' ' || block[i + 1] == '\t')) continue;
    unfolded.push_back(block[i]);
  }
  std::size_t pos = 0;
  while (pos < unfolded.size()) {
    std::size_t end = unfolded.find('\n', pos);
    // A last line without a line break runs to the end of the block.
    if (end == std::string::npos) end = unfolded.size();
    std::string_view line(unfolded.data() + pos, end - pos);
    auto colon = line.find(':');
    // The whole name before the colon must match, in any letter case, so "Resent-Message-ID" does
    // not count. The first match wins, and it is copied into a string because the view points into
    // the local `unfolded`.
    if (colon != std::string_view::npos && core::ascii_lower(line.substr(0, colon)) == "message-id")
      return std::string(bare_message_id(line.substr(colon + 1)));
    pos = end + 1;
  }
  return std::nullopt;
}

// The \Deleted messages of the selected folder that are not in `ours`.
Result<std::vector<std::uint32_t>> other_deleted(net::ImapSession& session, std::string_view our_set) {
  // Two searches give the difference: with 3, 5 and 9 marked and "5:6" as our set, the second
  // search answers 5, and 3 and 9 are the others. The server works out the ranges of our set, so
  // they need no parsing here.
  auto deleted = session.uid_search("DELETED");
  if (!deleted) return net::imap::map_command_error(deleted.error());
  if (deleted->empty()) return std::vector<std::uint32_t>{};
  auto ours = session.uid_search(fmt::format("UID {} DELETED", our_set));
  if (!ours) return net::imap::map_command_error(ours.error());
  std::set<std::uint32_t> mine(ours->begin(), ours->end());
  std::vector<std::uint32_t> others;
  for (auto uid : *deleted) {
    if (!mine.contains(uid)) others.push_back(uid);
  }
  return others;
}

// `sign` is '+' to set the mark and '-' to clear it. The first failing set ends the loop, and sets
// before it keep their change.
Result<void> store_deleted_flag(net::ImapSession& session, const std::vector<std::uint32_t>& uids, char sign) {
  for (const auto& set : build_uid_sets(uids)) {
    auto r = session.uid_store(set, fmt::format("{}FLAGS.SILENT (\\Deleted)", sign));
    if (!r) return net::imap::map_command_error(r.error());
  }
  return core::ok();
}

// Plain EXPUNGE removes every \Deleted message of the folder, also those another client marked
// and meant to keep until its own expunge: they are unmarked for the moment of the EXPUNGE and
// marked again afterwards.
Result<void> expunge_protecting_others(net::ImapSession& session, std::string_view our_set) {
  // The others are looked up and unmarked before the EXPUNGE; if either step fails, the function
  // returns with nothing expunged.
  auto others = TV_TRY(other_deleted(session, our_set));
  if (!others.empty()) TV_TRY(store_deleted_flag(session, others, '-'));
  auto expunged = session.expunge();
  // The marks are put back before the EXPUNGE result is examined, so a refused EXPUNGE does not
  // leave the others unmarked. If both steps fail, the EXPUNGE error is answered; if only this one
  // fails, its error is answered although the expunge has been done.
  Result<void> restored = others.empty() ? core::ok() : store_deleted_flag(session, others, '+');
  if (!expunged) return net::imap::map_command_error(expunged.error());
  return restored;
}

}  // namespace

std::vector<std::string> build_uid_sets(std::vector<std::uint32_t> uids) {
  // Sorting and removing repeats come first, since the range search below compares neighbours
  // only: 7, 3, 4, 5, 4 becomes 3, 4, 5, 7, then the pieces "3:5" and "7", and finally the set
  // "3:5,7".
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    pieces.push_back(i == j ? std::to_string(uids[i]) : fmt::format("{}:{}", uids[i], uids[j]));
    i = j + 1;
  }
  std::vector<std::string> sets;
  std::string current;
  for (const auto& piece : pieces) {
    // The 1 in the length test is the comma: a set of 895 characters still takes a piece of 4,
    // which makes 900, but not one of 5. A piece is never split and has at most 21 characters, two
    // ten-digit numbers and a colon, so it fits into an empty set.
    if (current.empty()) {
      current = piece;
    } else if (current.size() + 1 + piece.size() <= kUidSetLimit) {
      current += ',';
      current += piece;
    } else {
      sets.push_back(std::move(current));
      current = piece;
    }
  }
  // The last set is still open when the loop ends; it is empty only when there were no UIDs.
  if (!current.empty()) sets.push_back(std::move(current));
  return sets;
}

Result<void> move_uids(EngineContext& ctx, const std::vector<std::uint32_t>& uids, std::string_view destination) {
  // Without UIDs the loop does not run, and success is answered without opening a session.
  for (const auto& set : build_uid_sets(uids)) {
    auto* session = TV_TRY(open_account_session(ctx.slot));
    auto moved = session->uid_move(set, destination);
    if (moved) continue;
    // Only a server without MOVE gets the copy and deletion: from one that offers it, a refusal
    // is this move's own failure (a copy would meet the same refusal, or duplicate the messages),
    // and a broken connection leaves nothing to copy on.
    const auto& refused = moved.error();
    if (refused.kind != ImapError::Kind::No && refused.kind != ImapError::Kind::Bad)
      return net::imap::map_command_error(refused);
    auto capabilities = session->capability();
    if (!capabilities) return net::imap::map_command_error(capabilities.error());
    if (capabilities->has("MOVE")) return net::imap::map_command_error(refused);
    engine_log()->debug("MOVE not offered; using UID COPY, then \\Deleted and EXPUNGE (error: {})", refused.text());
    // The copy must succeed before the originals are marked, or a refused copy would lose the
    // messages. If the deletion then fails, they may be in both folders and the remaining sets are
    // not tried.
    auto copied = session->uid_copy(set, destination);
    if (!copied) return net::imap::map_command_error(copied.error());
    TV_TRY(delete_uids(ctx, set));
  }
  return core::ok();
}

Result<void> delete_uids(EngineContext& ctx, std::string_view uid_set) {
  auto* session = TV_TRY(open_account_session(ctx.slot));
  // UID EXPUNGE removes only messages that are both in the set and marked \Deleted, so the mark
  // comes first. It is not taken back when a later step fails.
  auto marked = session->uid_store(uid_set, "+FLAGS (\\Deleted)");
  if (!marked) return net::imap::map_command_error(marked.error());
  auto expunged = session->uid_expunge(uid_set);
  if (expunged) return core::ok();
  // Only a server that does not know the command gets the plain EXPUNGE; a refusal (NO) or a
  // broken connection is a failure of its own and is answered as such.
  if (expunged.error().kind != ImapError::Kind::Bad) return net::imap::map_command_error(expunged.error());
  engine_log()->debug("UID EXPUNGE unsupported; using EXPUNGE (error: {})", expunged.error().text());
  return expunge_protecting_others(*session, uid_set);
}

Result<void> delete_uid_chunks(EngineContext& ctx, const std::vector<std::uint32_t>& uids) {
  // Sets deleted before a failure stay deleted.
  for (const auto& set : build_uid_sets(uids)) TV_TRY(delete_uids(ctx, set));
  return core::ok();
}

Result<std::vector<std::uint32_t>> search_message_id(EngineContext& ctx, std::string_view message_id) {
  auto* session = TV_TRY(open_account_session(ctx.slot));
  auto wanted = bare_message_id(message_id);
  auto hits = session->uid_search_header("MESSAGE-ID", wanted);
  if (!hits) return net::imap::map_command_error(hits.error());
  std::vector<std::uint32_t> exact;
  if (hits->empty()) return exact;
  std::set<std::uint32_t> candidates(hits->begin(), hits->end());
  for (const auto& set : build_uid_sets(*hits)) {
    // PEEK keeps the reading from setting \Seen on the messages.
    auto fetched = session->fetch(set, "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])", true,
                                  [&](net::imap::FetchData&& data) {
                                    // A server may send FETCH data unasked, for instance after a
                                    // flag change, so data without a UID or for a message the
                                    // search did not find is passed over.
                                    if (!data.uid || !candidates.contains(*data.uid)) return;
                                    for (const auto& body : data.bodies) {
                                      if (!body.data) continue;
                                      auto id = header_message_id(*body.data);
                                      // The comparison is exact, letter case included: a search
                                      // for "1@x" may also hit "11@x", which is dropped here. Only
                                      // the first body with data is examined for each message.
                                      if (id && *id == wanted) exact.push_back(*data.uid);
                                      break;
                                    }
                                  });
    if (!fetched) return net::imap::map_command_error(fetched.error());
  }
  // Data for one message can arrive more than once, so repeats are removed; the answer is in
  // ascending order.
  std::sort(exact.begin(), exact.end());
  exact.erase(std::unique(exact.begin(), exact.end()), exact.end());
  return exact;
}

Result<std::optional<std::int64_t>> folder_id_by_imap_name(store::Db& db, std::string_view account_id,
                                                           std::string_view imap_name) {
  return db.with_conn([&](store::Connection& conn) -> Result<std::optional<std::int64_t>> {
    // Folder names such as INBOX occur in more than one account, so the name counts only together
    // with the account.
    auto stmt = TV_TRY(conn.prepare_cached("SELECT id FROM folders WHERE account_id = ?1 AND imap_name = ?2"));
    stmt.bind_all(account_id, imap_name);
    return stmt.query_row([](const store::Row& r) { return r.int64(0); });
  });
}

namespace {

// Whether the folder `sent` (selected for it) holds a message with the Message-ID of `raw_message`.
Result<bool> holds_copy(EngineContext& ctx, std::string_view sent, std::string_view raw_message) {
  // Only the headers are searched, so a Message-ID line quoted in the body is not taken for the
  // message's own. Without a blank line `head_end` is npos and the whole text counts as headers.
  auto head_end = raw_message.find("\r\n\r\n");
  auto id = header_message_id(raw_message.substr(0, head_end));
  // Without an id there is nothing to compare, so the answer is no and the caller appends.
  if (!id) return false;
  // The search works on the selected folder, so Sent is selected first; this replaces the folder
  // selected before.
  TV_TRY(select_folder(ctx.slot, sent));
  return !TV_TRY(search_message_id(ctx, *id)).empty();
}

}  // namespace

std::optional<std::int64_t> append_to_sent(EngineContext& ctx, std::string_view raw_message,
                                           std::chrono::milliseconds gmail_wait, bool maybe_filed) {
  if (ctx.account.provider == "gmail") {
    // Blocks the calling thread for the whole wait. Neither `raw_message` nor `maybe_filed`
    // matters on this path.
    std::this_thread::sleep_for(gmail_wait);
    auto id = ctx.db.with_conn([&](store::Connection& conn) -> Result<std::optional<std::int64_t>> {
      auto stmt = TV_TRY(conn.prepare_cached("SELECT id FROM folders WHERE account_id = ?1 AND role = 'sent'"));
      stmt.bind_all(ctx.account.id);
      return stmt.query_row([](const store::Row& r) { return r.int64(0); });
    });
    // A failed query and a missing folder are both answered as nothing.
    return id ? *id : std::nullopt;
  }
  auto sent = ensure_role_folder(ctx, kRoleSent, "Sent");
  if (!sent) {
    engine_log()->warn("no Sent folder (error: {})", sent.error().display());
    return std::nullopt;
  }
  // When the earlier copy cannot be looked for, a second copy is better than none.
  auto filed = maybe_filed ? holds_copy(ctx, *sent, raw_message) : Result<bool>(false);
  if (!filed) engine_log()->warn("cannot look for an earlier copy in Sent (error: {})", filed.error().display());
  // Only a copy that was really found prevents the append; a failed look-up and a plain no both
  // lead to it.
  if (!filed || !*filed) {
    auto session = open_account_session(ctx.slot);
    if (!session) {
      engine_log()->warn("cannot append to Sent (error: {})", session.error().display());
    } else {
      auto appended = (*session)->append(*sent, "(\\Seen)", std::nullopt, raw_message);
      if (!appended) engine_log()->warn("cannot append to Sent (error: {})", appended.error().text());
    }
  }
  // Reached after a failed append too, so an id tells which folder is Sent, not that the copy was
  // stored.
  auto id = folder_id_by_imap_name(ctx.db, ctx.account.id, *sent);
  return id ? *id : std::nullopt;
}

}  // namespace tavrin::sync
