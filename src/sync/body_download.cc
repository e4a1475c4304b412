#include "sync/body_download.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content/body.h"
#include "core/private_files.h"
#include "core/unicode.h"
#include "net/imap/connect.h"
#include "store/mail_state.h"
#include "store/message_identity.h"
#include "store/messages.h"
#include "sync/ordered_worker.h"

namespace tavrin::sync {

using core::AppError;
using core::Result;
using Steady = std::chrono::steady_clock;

namespace {

using Micros = std::chrono::microseconds;

// The time since `mark` (never negative); `mark` moves on to now, so that consecutive laps add
// up to the time since the first mark.
Micros lap(Steady::time_point& mark) {
  auto now = Steady::now();
  auto d = std::chrono::duration_cast<Micros>(now - mark);
  mark = now;
  return d < Micros::zero() ? Micros::zero() : d;
}

// A message still without a body, as the store names it when the download begins.
struct Wanted {
  store::MessageIdentity identity;
  std::int64_t body_state = 0;
};

Result<std::optional<Wanted>> wanted_message(store::Connection& conn, std::int64_t message_id) {
  auto state = TV_TRY(store::effective_body_state(conn, message_id));
  if (!state) return std::optional<Wanted>();
  auto identity = TV_TRY(store::read_message_identity(conn, message_id));
  if (!identity) return std::optional<Wanted>();
  return std::optional<Wanted>(Wanted{*identity, *state});
}

Result<std::string> folder_imap_name(store::Connection& conn, std::int64_t folder_id) {
  auto stmt = TV_TRY(conn.prepare_cached("SELECT imap_name FROM folders WHERE id = ?1"));
  stmt.bind_all(folder_id);
  auto name = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text(0); }));
  if (!name) return AppError::db("Query returned no rows");
  return std::move(*name);
}

// Where one message is fetched from.
struct Location {
  Wanted wanted;
  std::string imap_name;
};

Result<std::optional<Location>> load_message_location(store::Db& db, std::int64_t message_id) {
  return db.with_conn([&](store::Connection& conn) -> Result<std::optional<Location>> {
    auto reading = TV_TRY(store::Transaction::read(conn));
    auto wanted = TV_TRY(wanted_message(conn, message_id));
    if (!wanted) return std::optional<Location>();
    auto name = TV_TRY(folder_imap_name(conn, wanted->identity.folder_id));
    TV_TRY(reading.commit());
    return std::optional<Location>(Location{*wanted, std::move(name)});
  });
}

// Whether the folder selected on the session holds the messages whose UIDs the store has: under
// another UIDVALIDITY the server's UIDs name other messages (the folder's next synchronisation
// purges the stored ones). An answer without UIDVALIDITY tells nothing of a change.
bool selected_under(const net::ImapSession& session, const std::optional<std::int64_t>& stored_uidvalidity) {
  const auto& server = session.mailbox().uidvalidity;
  return !server || !stored_uidvalidity || static_cast<std::int64_t>(*server) == *stored_uidvalidity;
}

// The sign-in (when the slot has no session) and the folder's selection, both ending by
// `deadline`, timed into cred, login and select from `mark` on.
Result<net::ImapSession*> open_folder(EngineContext& ctx, const std::string& imap_name, Steady::time_point deadline,
                                      BodyFetchPhases& phases, Steady::time_point& mark) {
  ctx.slot.cred_ms = 0;
  auto opened = open_account_session(ctx.slot, deadline);
  Micros signing_in = lap(mark);
  phases.cred = std::min(signing_in, Micros(std::chrono::milliseconds(ctx.slot.cred_ms)));
  phases.login = signing_in - phases.cred;
  if (!opened) return std::unexpected(std::move(opened).error());
  auto selected = select_folder(ctx.slot, imap_name, deadline);
  phases.select = lap(mark);
  return selected;
}

Result<std::optional<std::string>> download_message(EngineContext& ctx, const Location& where,
                                                    Steady::time_point deadline, BodyFetchPhases& phases,
                                                    Steady::time_point& mark) {
  bool was_selected = ctx.slot.selected_folder && *ctx.slot.selected_folder == where.imap_name;
  auto* session = TV_TRY(open_folder(ctx, where.imap_name, deadline, phases, mark));
  if (!selected_under(*session, where.wanted.identity.uidvalidity))
    return store::message_gone_error();
  const auto uid = static_cast<std::uint32_t>(where.wanted.identity.uid);
  auto fetched = [&]() -> Result<std::optional<std::string>> {
    auto bytes = TV_TRY(fetch_full_message(*session, uid, deadline));
    if (!bytes && was_selected) {
      // A folder selected during an earlier request may not know of the message yet: the NOOP lets
      // the server report what arrived since, and the fetch is tried once more.
      auto noop = session->noop(deadline);
      if (!noop) return net::imap::map_imap_error(noop.error());
      bytes = TV_TRY(fetch_full_message(*session, uid, deadline));
    }
    return bytes;
  }();
  phases.fetch = lap(mark);
  return fetched;
}

// A message as downloaded, before it is prepared: the message it was asked for, as the store named
// it when the download began.
struct DownloadedBody {
  store::MessageIdentity identity;
  std::string raw;
};

// The message's own attachment folder: <data folder>/attachments/<message id>.
std::filesystem::path attachment_folder(const std::filesystem::path& data_dir, std::int64_t message_id) {
  return data_dir / "attachments" / std::to_string(message_id);
}

// A message's attachment files written under a name of their own, beside the attachment folders.
// The message's row id may belong to another message by the time they are written (one removed
// meanwhile, whose row id a new message took, whose files are in that folder): they are moved
// into the message's folder only once its row is known to be still the message, and are removed
// when they are not (or when anything before fails).
class StagedFiles {
 public:
  StagedFiles() = default;
  explicit StagedFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}
  StagedFiles(StagedFiles&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  StagedFiles& operator=(StagedFiles&& other) noexcept {
    if (this != &other) {
      discard();
      folder_ = std::exchange(other.folder_, {});
    }
    return *this;
  }
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() { discard(); }

  const std::filesystem::path& folder() const { return folder_; }

  // Puts the files in place of `target` and whatever it held. Error: Io.
  Result<void> move_to(const std::filesystem::path& target) {
    if (folder_.empty()) return core::ok();
    std::error_code ec;
    std::filesystem::remove_all(target, ec);
    if (ec) return AppError::from_errno(ec.value(), target.string());
    std::filesystem::rename(folder_, target, ec);
    if (ec) return AppError::from_errno(ec.value(), target.string());
    folder_.clear();
    return core::ok();
  }

  // A new staging folder's path for the message: no two downloads share one, even of the same
  // row id (two accounts' workers may hold it for two messages).
  static std::filesystem::path next_for(const std::filesystem::path& data_dir, std::int64_t message_id) {
    static std::atomic<std::uint64_t> made{0};
    return data_dir / "attachments" / kStagingFolder / fmt::format("{}-{}", message_id, ++made);
  }

 private:
  // Not a number, so never a message's folder.
  static constexpr std::string_view kStagingFolder = ".incoming";

  void discard() {
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
};

// A downloaded message turned into what the store keeps of it; its attachment files are written,
// staged.
struct PreparedBody {
  store::MessageIdentity identity;
  content::ExtractedBody body;
  std::vector<store::BodyAttachment> attachments;  // their paths in the message's own folder
  StagedFiles files;
  store::NewMessage headers;
};

Result<PreparedBody> prepare_body(const EngineContext& ctx, const DownloadedBody& downloaded) {
  const std::int64_t message_id = downloaded.identity.message_id;
  PreparedBody out;
  out.identity = downloaded.identity;
  auto extracted = content::extract_message(ctx.account.id, downloaded.raw);
  out.body = std::move(extracted.body);
  out.headers = std::move(extracted.headers);
  if (!out.body.attachments.empty()) {
    out.files = StagedFiles(StagedFiles::next_for(ctx.data_dir, message_id));
    const auto& staging = out.files.folder();
    if (auto ec = core::create_private_folder(staging)) return AppError::from_errno(ec.value(), staging.string());
    const auto folder = attachment_folder(ctx.data_dir, message_id);
    for (std::size_t i = 0; i < out.body.attachments.size(); ++i) {
      const auto& part = out.body.attachments[i];
      const auto name = attachment_file_name(i, part.filename);
      if (auto ec = core::write_file_with_mode(staging / name, part.data))
        return AppError::from_errno(ec.value(), (staging / name).string());
      out.attachments.push_back(store::BodyAttachment{(folder / name).string(), part.filename, part.mime_type,
                                                      part.content_id, part.size, part.is_inline});
    }
    // The bytes are on disk now; the store needs only the paths.
    out.body.attachments.clear();
  }
  return out;
}

// Threads that prepare one batch's messages side by side: parsing is the slowest step of a
// download after the network, and each message's parse and files are its own.
std::size_t preparing_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, kBodyPreparingThreads);
}

// Prepares the downloaded messages, several at once, into a list in their order. A failure
// ends it: no further message is begun (those begun already finish, their files written), and
// the first failure in list order is returned.
Result<std::vector<PreparedBody>> prepare_bodies(const EngineContext& ctx,
                                                 const std::vector<DownloadedBody>& downloaded) {
  std::vector<std::optional<Result<PreparedBody>>> results(downloaded.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  // Messages are taken in list order, so every message before a failed one is taken before it
  // and finished.
  auto work = [&] {
    for (std::size_t i = next++; i < downloaded.size() && !failed; i = next++) {
      results[i] = prepare_body(ctx, downloaded[i]);
      if (!*results[i]) failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(preparing_threads(), downloaded.size()); ++t) helpers.emplace_back(work);
    work();
  }
  std::vector<PreparedBody> out;
  out.reserve(downloaded.size());
  for (auto& result : results) {
    if (!*result) return std::unexpected(std::move(*result).error());
    out.push_back(std::move(**result));
  }
  return out;
}

// Inside the caller's transaction.
Result<void> store_fetched_body(store::Connection& conn, const PreparedBody& p, store::BodyIndexing indexing) {
  const std::int64_t message_id = p.identity.message_id;
  TV_TRY(store::store_body_in_transaction(conn, message_id, p.body.html, p.body.text, p.body.snippet,
                                         p.attachments, indexing));
  TV_TRY(conn.execute_cached(
      "UPDATE messages SET reply_to_addr = COALESCE(reply_to_addr, ?2), auth_spf = COALESCE(auth_spf, ?3), "
      "auth_dkim = COALESCE(auth_dkim, ?4), auth_dmarc = COALESCE(auth_dmarc, ?5) WHERE id = ?1",
      message_id, p.headers.reply_to_addr, p.headers.auth_spf, p.headers.auth_dkim, p.headers.auth_dmarc));
  return core::ok();
}

// Stores the bodies in one transaction, without a savepoint per body (each would make the
// full-text index write out its pending rows); a failure rolls them all back. A body whose row is
// no longer the message it was downloaded for (the user or a synchronisation removed the message
// meanwhile, and a message stored since may have taken its row id) is left out with its files, so
// that it neither fails the others nor lands on another message. Answers how many were stored.
Result<std::size_t> store_fetched_bodies(EngineContext& ctx, std::vector<PreparedBody>& bodies,
                                         store::BodyIndexing indexing) {
  if (bodies.empty()) return std::size_t{0};
  store::Db& db = ctx.db;
  std::size_t stored = 0;
  TV_TRY(db.with_conn([&](store::Connection& conn) -> Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(conn));
    for (auto& p : bodies) {
      if (!TV_TRY(store::still_that_message(conn, p.identity))) continue;
      // Moved in while the writer is held: no other download stores this row id meanwhile.
      TV_TRY(p.files.move_to(attachment_folder(ctx.data_dir, p.identity.message_id)));
      TV_TRY(store_fetched_body(conn, p, indexing));
      ++stored;
    }
    return tx.commit();
  }));
  switch (indexing) {
    case store::BodyIndexing::Now:
      break;
    case store::BodyIndexing::Later:
      db.index_bodies_soon();
      break;
  }
  return stored;
}

// A failure of a download that ran into its limit is the limit's error, whatever step it cut.
AppError download_error(AppError error, Steady::time_point deadline) {
  if (Steady::now() >= deadline) return AppError::other("network", "timed out fetching message body");
  return error;
}

// "a,b:c,…" for ascending UIDs, runs written as ranges.
std::string uid_set(const std::vector<std::uint32_t>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += j == i ? fmt::format("{}", uids[i]) : fmt::format("{}:{}", uids[i], uids[j]);
    i = j + 1;
  }
  return out;
}

// The messages of one folder that a batch downloads, as the store named them when it began: the
// folder with its UIDVALIDITY then, and UID → message id.
struct FolderWanted {
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> uidvalidity;
  std::string imap_name;
  std::map<std::uint32_t, std::int64_t> by_uid;

  store::MessageIdentity identity_of(std::uint32_t uid, std::int64_t message_id) const {
    return store::MessageIdentity{message_id, folder_id, uidvalidity, uid};
  }
};

}  // namespace

BodyFetchPhases& BodyFetchPhases::operator+=(const BodyFetchPhases& other) {
  db += other.db;
  cred += other.cred;
  login += other.login;
  select += other.select;
  fetch += other.fetch;
  store += other.store;
  bytes += other.bytes;
  return *this;
}

std::string BodyFetchPhases::display() const {
  auto ms = [](Micros d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  return fmt::format("db {}ms, cred {}ms, login {}ms, select {}ms, fetch {}ms, store {}ms, {}KiB", ms(db), ms(cred),
                     ms(login), ms(select), ms(fetch), ms(store), bytes / 1024);
}

std::string sanitize_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t start = pos;
    char32_t c = core::next_code_point(name, pos);
    bool keep = core::is_alphanumeric(c) || c == U'.' || c == U'-' || c == U'_' || c == U' ' || c == U'(' ||
                c == U')';
    if (keep && c != U'\uFFFD') {
      out.append(name.substr(start, pos - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

std::string attachment_file_name(std::size_t index, const std::optional<std::string>& name) {
  std::string full = fmt::format("{}_{}", index, sanitize_file_name(name ? *name : "attachment"));
  if (full.size() <= kMaxFileNameBytes) return full;
  // Keep the extension (when it is short) so that the file still opens with the right program.
  std::string_view extension;
  auto dot = full.rfind('.');
  if (dot != std::string::npos && full.size() - dot <= 16) extension = std::string_view(full).substr(dot);
  std::size_t budget = kMaxFileNameBytes - extension.size();
  std::string_view head(full.data(), budget);
  // Cut on a character boundary: drop continuation bytes of a character cut in two.
  while (!head.empty() && (static_cast<unsigned char>(full[head.size()]) & 0xC0) == 0x80) head.remove_suffix(1);
  return std::string(head) + std::string(extension);
}

Result<std::optional<std::string>> fetch_full_message(net::ImapSession& session, std::uint32_t uid,
                                                     Steady::time_point deadline) {
  std::optional<std::string> bytes;
  auto fetched = session.fetch(std::to_string(uid), "(UID BODY.PEEK[])", true,
                               [&](net::imap::FetchData&& data) {
                                 if (data.uid != uid) return;
                                 for (auto& body : data.bodies) {
                                   if (body.section.empty() && body.data) bytes = std::move(*body.data);
                                 }
                               },
                               deadline);
  if (!fetched) return net::imap::map_imap_error(fetched.error());
  return bytes;
}

Result<void> fetch_message_body(EngineContext& ctx, std::chrono::milliseconds limit, std::int64_t message_id,
                                BodyFetchPhases& phases) {
  auto mark = Steady::now();
  auto deadline = mark + limit;
  auto location = load_message_location(ctx.db, message_id);
  phases.db = lap(mark);
  if (!location || !*location) return store::message_gone_error();
  if ((*location)->wanted.body_state == 1) return core::ok();

  if (limit <= std::chrono::milliseconds::zero()) return AppError::other("network", "timed out fetching message body");
  auto downloaded = download_message(ctx, **location, deadline, phases, mark);
  if (!downloaded) return download_error(std::move(downloaded).error(), deadline);
  ctx.slot.last_used = ctx.clock->steady_now();
  if (!*downloaded) return AppError::other("mail", "server returned no message body");
  DownloadedBody body{(*location)->wanted.identity, std::move(**downloaded)};
  phases.bytes = body.raw.size();

  auto stored = [&]() -> Result<void> {
    std::vector<PreparedBody> prepared;
    prepared.push_back(TV_TRY(prepare_body(ctx, body)));
    // A message the user opened: a search finds its words as soon as it shows.
    if (TV_TRY(store_fetched_bodies(ctx, prepared, store::BodyIndexing::Now)) == 0)
      return store::message_gone_error();
    return core::ok();
  }();
  phases.store = lap(mark);
  return stored;
}

Result<BodyBatchOutcome> fetch_message_bodies(EngineContext& ctx, std::chrono::milliseconds limit,
                                              const std::vector<std::int64_t>& message_ids,
                                              store::BodyIndexing indexing, BodyFetchPhases& phases,
                                              const std::function<bool()>& should_stop) {
  auto mark = Steady::now();
  auto deadline = mark + limit;
  BodyBatchOutcome outcome;
  // The messages still without a body, by folder in the order the folders first appear.
  auto folders =
      TV_TRY(ctx.db.with_conn([&](store::Connection& conn) -> Result<std::vector<FolderWanted>> {
        // One read transaction for every lookup: on its own, each statement would take and release
        // the log's read lock, which costs more than the lookup.
        auto reading = TV_TRY(store::Transaction::read(conn));
        std::vector<FolderWanted> out;
        std::set<std::int64_t> seen;
        for (auto id : message_ids) {
          if (!seen.insert(id).second) continue;
          auto wanted = TV_TRY(wanted_message(conn, id));
          if (!wanted || wanted->body_state == 1) continue;
          const auto& identity = wanted->identity;
          auto it = std::find_if(out.begin(), out.end(),
                                 [&](const FolderWanted& f) { return f.folder_id == identity.folder_id; });
          if (it == out.end()) {
            it = out.insert(out.end(), FolderWanted{identity.folder_id, identity.uidvalidity,
                                                    TV_TRY(folder_imap_name(conn, identity.folder_id)), {}});
          }
          it->by_uid.emplace(static_cast<std::uint32_t>(identity.uid), id);
        }
        TV_TRY(reading.commit());
        return out;
      }));
  phases.db += lap(mark);
  auto stop_now = [&] {
    if (!outcome.stopped && should_stop && should_stop()) outcome.stopped = true;
    return outcome.stopped;
  };

  for (const auto& folder : folders) {
    if (stop_now()) break;
    if (Steady::now() >= deadline) return AppError::other("network", "timed out fetching message body");
    const bool was_selected = ctx.slot.selected_folder && *ctx.slot.selected_folder == folder.imap_name;
    BodyFetchPhases opening;
    auto session = open_folder(ctx, folder.imap_name, deadline, opening, mark);
    phases.cred += opening.cred;
    phases.login += opening.login;
    phases.select += opening.select;
    if (!session) return download_error(std::move(session).error(), deadline);
    if (!selected_under(**session, folder.uidvalidity)) {
      engine_log()->info("UIDVALIDITY changed; bodies left to the folder's next synchronisation folder={}",
                         folder.imap_name);
      continue;
    }

    std::vector<std::uint32_t> uids;
    for (const auto& [uid, id] : folder.by_uid) uids.push_back(uid);
    auto sets_of = [](const std::vector<std::uint32_t>& all) {
      std::vector<std::string> sets;
      for (std::size_t i = 0; i < all.size(); i += kBodyBatchMessages) {
        std::vector<std::uint32_t> part(
            all.begin() + static_cast<std::ptrdiff_t>(i),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kBodyBatchMessages)));
        sets.push_back(uid_set(part));
      }
      return sets;
    };
    // The UIDs whose body arrived.
    std::set<std::uint32_t> arrived;
    // The downloaded messages are prepared (parsed, attachments written) a batch at a time by the
    // preparer (a few threads side by side) and stored on the storer's thread, in order, while the
    // next answers are read. The reader's time spent handing batches over (waiting for room) and
    // waiting for both at the end is timed as store; the rest of the exchange as fetch, so that
    // the phases still add up to the whole.
    Micros storing{};
    std::vector<DownloadedBody> pending;
    std::size_t pending_bytes = 0;
    std::optional<AppError> failed;
    OrderedWorker storer(kBodyBatchesQueued);
    OrderedWorker preparer(kBodyBatchesQueued);  // after the storer: it ends first
    auto hand_over = [&] {
      if (pending.empty()) return;
      auto started = Steady::now();
      pending_bytes = 0;
      preparer.submit([&ctx, &storer, &stored = outcome.stored, indexing,
                       downloaded = std::exchange(pending, {})]() -> Result<void> {
        auto prepared = TV_TRY(prepare_bodies(ctx, downloaded));
        storer.submit([&ctx, &stored, indexing, prepared = std::move(prepared)]() mutable -> Result<void> {
          stored += TV_TRY(store_fetched_bodies(ctx, prepared, indexing));
          return core::ok();
        });
        return core::ok();
      });
      storing += std::chrono::duration_cast<Micros>(Steady::now() - started);
    };
    auto halted = [&] { return preparer.failed() || storer.failed(); };
    auto fetch_all = [&](const std::vector<std::string>& sets) {
      for (std::size_t first = 0; first < sets.size() && !failed && !halted() && !outcome.stopped;
           first += kBodyBatchesInFlight) {
        std::vector<std::string> in_flight(
            sets.begin() + static_cast<std::ptrdiff_t>(first),
            sets.begin() + static_cast<std::ptrdiff_t>(std::min(sets.size(), first + kBodyBatchesInFlight)));
        auto fetched = (*session)->fetch_pipelined(
            in_flight, "(UID BODY.PEEK[])", true,
            [&](std::size_t, net::imap::FetchData&& data) {
              if (halted() || !data.uid || stop_now()) return;
              auto it = folder.by_uid.find(*data.uid);
              if (it == folder.by_uid.end() || arrived.contains(*data.uid)) return;
              for (auto& body : data.bodies) {
                if (!body.section.empty() || !body.data) continue;
                arrived.insert(*data.uid);
                phases.bytes += body.data->size();
                pending_bytes += body.data->size();
                pending.push_back({folder.identity_of(*data.uid, it->second), std::move(*body.data)});
                // Large messages are handed over early, so that the raw bytes held stay bounded.
                if (pending_bytes >= kBodyBatchBytes) hand_over();
                break;
              }
            },
            [&](std::size_t) {
              hand_over();
              return !halted() && !outcome.stopped;
            },
            deadline);
        if (!fetched) failed = download_error(net::imap::map_imap_error(fetched.error()), deadline);
      }
    };
    fetch_all(sets_of(uids));
    std::vector<std::uint32_t> unanswered;
    for (auto uid : uids)
      if (!arrived.contains(uid)) unanswered.push_back(uid);
    if (was_selected && !unanswered.empty() && !failed && !halted() && !outcome.stopped) {
      // A folder selected during an earlier request may not know of messages that arrived since:
      // the NOOP lets the server report them, and their bodies are asked for once more.
      if (auto noop = (*session)->noop(deadline); !noop) {
        failed = download_error(net::imap::map_imap_error(noop.error()), deadline);
      } else {
        fetch_all(sets_of(unanswered));
      }
    }
    outcome.unanswered += static_cast<std::size_t>(
        std::count_if(unanswered.begin(), unanswered.end(), [&](std::uint32_t uid) { return !arrived.contains(uid); }));
    auto waited = Steady::now();
    preparer.finish();
    storer.finish();
    storing += std::chrono::duration_cast<Micros>(Steady::now() - waited);
    if (!failed) failed = storer.error() ? storer.error() : preparer.error();
    Micros exchange = lap(mark);
    phases.store += std::min(storing, exchange);
    phases.fetch += exchange - std::min(storing, exchange);
    if (failed) return std::unexpected(std::move(*failed));
    ctx.slot.last_used = ctx.clock->steady_now();
  }
  outcome.skipped = message_ids.size() - outcome.stored;
  return outcome;
}

}  // namespace tavrin::sync
