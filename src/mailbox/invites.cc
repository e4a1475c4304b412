/*
 * Answers calendar invitations and opens them in a calendar. Both commands find the message's
 * calendar attachment in the store and read its cached bytes. An answer is then checked, written
 * as an iCalendar reply and stored together with a queued mail operation, after which the engine
 * is asked to replay. Opening prefers the provider's web link and otherwise writes a private copy
 * of the file and hands it to the document opener. Text taken from the invitation passes through
 * the stripping, quoting or escaping helpers before it enters the reply.
 */
#include "mailbox/invites.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "compose/builder/outgoing.h"
#include "content/calendar_links.h"
#include "core/unicode.h"
#include "mailbox/body.h"
#include "mailbox/desktop.h"
#include "mailbox/operations.h"
#include "store/accounts.h"
#include "store/bodies.h"
#include "store/mail_state.h"
#include "sync/engine.h"

namespace tavrin::mailbox {

namespace {

using store::Connection;

// iCalendar's line limit, counted in octets without the line break.
constexpr std::size_t kIcsLineOctets = 75;

// One answer in its three forms: the calendar status, the start of the mail subject and the words
// for the mail text.
struct Answer {
  std::string_view partstat;
  std::string_view subject_prefix;
  std::string_view verb;
};

// The match is exact and case-sensitive; another word gives an empty optional, which rsvp_invite
// reports as an error.
std::optional<Answer> answer_of(std::string_view response) {
  if (response == "accepted") return Answer{"ACCEPTED", "Accepted: ", "accepted"};
  if (response == "declined") return Answer{"DECLINED", "Declined: ", "declined"};
  if (response == "tentative") return Answer{"TENTATIVE", "Tentatively Accepted: ", "tentatively accepted"};
  return std::nullopt;
}

// A TEXT value: backslash, ";" and "," escaped, a line feed as "\n", every other control character
// (a CR among them) dropped.
std::string escape_ics_text(std::string_view text) {
  std::string out;
  // Each input character is handled once, so an added backslash is not escaped again: "a,b;c"
  // becomes "a\,b\;c".
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default:
        if (!content::is_ics_control(c)) out.push_back(c);
    }
  }
  return out;
}

// A parameter value in double quotes. No parameter value can hold a double quote or a control
// character (there is no escape for them), so they are dropped.
std::string quoted_param_value(std::string_view value) {
  std::string out = "\"";
  for (char c : content::strip_ics_controls(value)) {
    if (c != '"') out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ASCII letters, digits and "-" only, spelled out as ranges so that the locale has no influence.
// An empty name fails.
bool is_param_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// One content line written afresh from a property read from the invitation: its name, each
// parameter with a valid name (quoted), and its value without control characters. Whatever the
// invitation held, this is one property and nothing else.
std::string property_line(std::string_view name, const content::IcsProperty& property) {
  // A TZID parameter of Europe/Zurich with the value 20260601T100000 gives
  // RECURRENCE-ID;TZID="Europe/Zurich":20260601T100000.
  std::string line(name);
  for (const auto& param : property.params) {
    if (!is_param_name(param.name)) continue;
    line += ';' + param.name + '=' + quoted_param_value(param.value);
  }
  line += ':' + content::strip_ics_controls(property.value);
  return line;
}

// Formats Unix seconds as UTC, so 0 gives "19700101T000000Z". Those 16 characters and the
// terminator fit the buffer.
std::string utc_stamp(std::int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

core::AppError invite_error(std::string_view message) { return core::AppError::other("invite", message); }

// Reads errno, so it has to be called straight after the failed system call.
core::AppError io_error(std::string_view what) {
  return core::AppError::other("io", fmt::format("{}: {}", what, std::strerror(errno)));
}

// Owns a file descriptor and closes it on every way out of a scope. It may hold a negative value
// from a failed open, which the caller checks with get(). Copying is deleted because two owners
// would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// Appends one content line, folded and ended with CRLF. For 80 ASCII characters the first line
// takes 75; the next starts with a space and carries the other 5.
void fold_ics_line(std::string& out, std::string_view line) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    (void)core::next_code_point(line, pos);
    const std::size_t n = pos - start;
    // Whole code points are moved, so a two-octet character at count 74 goes to the next line
    // instead of being split.
    if (count + n > kIcsLineOctets) {
      out += "\r\n ";
      // The leading space counts towards the limit, which leaves 74 octets for text on a
      // continuation line.
      count = 1;
    }
    out.append(line.substr(start, n));
    count += n;
  }
  out += "\r\n";
}

// Builds the whole reply as text, one folded line at a time, with a single event and a single
// attendee. The organizer, recurrence and summary lines appear only when the invitation has them.
std::string build_ics_reply(const content::ParsedInvite& invite, std::string_view attendee_addr,
                            const std::optional<std::string>& attendee_name, std::string_view partstat,
                            std::int64_t now) {
  std::string out;
  auto line = [&](std::string_view text) { fold_ics_line(out, text); };
  line("BEGIN:VCALENDAR");
  line("PRODID:-//Vund//Vund Mail//EN");
  line("VERSION:2.0");
  line("CALSCALE:GREGORIAN");
  line("METHOD:REPLY");
  line("BEGIN:VEVENT");
  // The UID goes back as the organiser wrote it (its escapes included), so that the organiser's
  // calendar matches the answer to its event.
  line("UID:" + content::strip_ics_controls(invite.uid));
  // The invitation's own sequence number is sent back, which tells the organizer which revision
  // was answered.
  line(fmt::format("SEQUENCE:{}", invite.sequence));
  line("DTSTAMP:" + utc_stamp(now));
  if (invite.organizer_email) line("ORGANIZER:mailto:" + content::strip_ics_controls(*invite.organizer_email));
  std::string attendee = fmt::format("ATTENDEE;PARTSTAT={}", partstat);
  // The quotes let a display name hold "," or ";" without ending the parameter, as in CN="Sales,
  // North".
  if (attendee_name) attendee += ";CN=" + quoted_param_value(*attendee_name);
  attendee += ":mailto:";
  attendee += content::strip_ics_controls(attendee_addr);
  line(attendee);
  // Present when the invitation concerns one occurrence of a series; without it the answer would
  // apply to the series.
  if (invite.recurrence_id) line(property_line("RECURRENCE-ID", *invite.recurrence_id));
  if (invite.summary) line("SUMMARY:" + escape_ics_text(*invite.summary));
  line("END:VEVENT");
  line("END:VCALENDAR");
  return out;
}

// Gives the attachment path and the account id, in that order. It is empty when the message has no
// calendar attachment or no row, and rsvp_invite reports both with the same message.
core::Result<std::optional<std::pair<std::string, std::string>>> invite_reply_target(Connection& conn,
                                                                                      std::int64_t message_id) {
  using Target = std::optional<std::pair<std::string, std::string>>;
  auto path = TV_TRY(store::invite_attachment_path(conn, message_id));
  if (!path) return Target();
  auto stmt = TV_TRY(conn.prepare("SELECT account_id FROM messages WHERE id = ?1"));
  stmt.bind(1, message_id);
  auto account = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text(0); }));
  if (!account) return Target();
  return Target(std::pair{std::move(*path), std::move(*account)});
}

core::Result<std::filesystem::path> private_invite_folder(const std::filesystem::path& base) {
  const auto folder = base / fmt::format("tavrin-{}", ::getuid());
  // An existing entry is accepted at this point because the folder is reused between calls; the
  // checks below decide whether it will do.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return io_error("cannot create " + folder.string());
  struct stat st {};
  // lstat: a link planted under the expected name is refused, never followed.
  if (::lstat(folder.c_str(), &st) != 0) return io_error("cannot inspect " + folder.string());
  // Group and other must have no permission bits: mode 0700 passes, while 0750 leaves 050 after
  // the mask and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return core::AppError::other("io", folder.string() + " is not a private folder of this user");
  }
  return folder;
}

core::Result<std::filesystem::path> write_invite_copy(const std::filesystem::path& base, std::int64_t message_id,
                                                      std::string_view bytes) {
  const auto folder = TV_TRY(private_invite_folder(base));
  // O_NOFOLLOW repeats the link check at the moment of opening. The file is then created relative
  // to this descriptor, so renaming or replacing the path afterwards does not redirect the write.
  Fd dir(::open(folder.c_str(), O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return io_error("cannot open " + folder.string());
  const std::string name = fmt::format("vund-invite-{}.ics", message_id);
  // The name depends only on the message id, so opening the same invitation again truncates and
  // rewrites the earlier copy.
  Fd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return io_error("cannot write " + name);
  std::size_t written = 0;
  // write may take fewer bytes than offered, so the loop goes on from the count reached. A call
  // interrupted by a signal is simply repeated.
  while (written < bytes.size()) {
    auto n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("cannot write " + name);
    }
    written += static_cast<std::size_t>(n);
  }
  return folder / name;
}

// The checks run before anything is stored, so a refused answer leaves no mark on the invitation
// and no queued mail.
core::Result<void> rsvp_invite(ipc::CommandContext& ctx, std::int64_t message_id, std::string response) {
  auto answer = answer_of(response);
  if (!answer) return invite_error("unknown response: " + response);
  store::Db& db = ctx.state.db;
  auto target = TV_TRY(db.with_conn([&](Connection& conn) { return invite_reply_target(conn, message_id); }));
  if (!target) return invite_error("no calendar part on this message");
  const auto& [path, account_id] = *target;
  auto bytes = TV_TRY(read_cached_file(ctx.state.data_dir, path));
  auto invite = content::parse_ics(bytes);
  if (!invite) return invite_error("cannot parse the invitation");
  // Only a request can be answered; other calendar methods, such as a cancellation, stop here.
  if (invite->method != content::InviteMethod::Request) return invite_error("message is not an invitation request");
  if (!invite->organizer_email) return invite_error("invitation has no organizer");
  // The reply goes to the organizer alone. An organizer the reply could never be sent to
  // ("mailto:a@x.example,b@y.example") is refused now, before the answer is marked and a reply
  // queued that would fail round after round.
  if (!compose::recipient_mailbox(*invite->organizer_email)) {
    return invite_error("invitation organizer is not one valid address: " +
                        *invite->organizer_email);
  }
  auto account = TV_TRY(db.with_conn([&](Connection& conn) { return store::load_account(conn, account_id); }));
  if (!account) return invite_error("account not found");

  // The fallback title is for the mail subject only, as in "Accepted: Invitation"; the calendar
  // reply leaves the summary out when there is none.
  const std::string title = invite->summary.value_or("Invitation");
  store::RsvpPayload payload;
  payload.to = *invite->organizer_email;
  payload.subject = std::string(answer->subject_prefix) + title;
  payload.text_body = account->email + " has " + std::string(answer->verb) + " this invitation.";
  payload.ics = build_ics_reply(*invite, account->email, account->display_name, answer->partstat, sync::unix_now());
  payload.event_uid = invite->uid;
  // The answer and its reply go in together: a stored answer whose reply was never queued would
  // show the user a reply that is never sent.
  TV_TRY(db.with_conn([&](Connection& conn) -> core::Result<void> {
    auto tx = TV_TRY(store::Transaction::begin(conn));
    TV_TRY(store::save_invite_rsvp(conn, account_id, invite->uid, answer->partstat, invite->sequence));
    TV_TRY(store::enqueue_pending_op(conn, account_id, store::OpKind::Rsvp, sorted_payload(payload.to_json())));
    return tx.commit();
  }));
  // Comes after the commit, so that the engine can find the queued reply when it looks.
  request_replay(ctx.state, {account_id});
  ipc::emit(ctx.events, ipc::MailUpdated::any());
  return core::ok();
}

// Unlike rsvp_invite, this does not need an invitation that can be parsed: without a provider, a
// parsed invitation or a link, the file itself is opened.
core::Result<void> open_invite_ics(ipc::CommandContext& ctx, std::int64_t message_id) {
  auto target = TV_TRY(ctx.state.db.with_conn(
      [&](Connection& conn) -> core::Result<std::optional<std::pair<std::string, std::optional<std::string>>>> {
        auto path = TV_TRY(store::invite_attachment_path(conn, message_id));
        if (!path) return std::optional<std::pair<std::string, std::optional<std::string>>>();
        auto stmt = TV_TRY(conn.prepare(
            "SELECT a.provider FROM messages m JOIN accounts a ON a.id = m.account_id WHERE m.id = ?1"));
        stmt.bind(1, message_id);
        auto provider = TV_TRY(stmt.query_row([](const store::Row& r) { return r.text(0); }));
        return std::optional(std::pair{*path, provider});
      }));
  if (!target) return invite_error("no calendar part on this message");
  const auto& [path, provider] = *target;
  auto bytes = TV_TRY(read_cached_file(ctx.state.data_dir, path));
  if (provider) {
    if (auto invite = content::parse_ics(bytes)) {
      // The result of opening the link is final; a failure is returned and the file is not tried
      // instead.
      if (auto link = content::calendar_add_link(*provider, *invite)) return open_link(*link);
    }
  }
  std::error_code ec;
  // The error_code form reports a missing temporary folder as a value, which becomes an "io" error
  // instead of an exception.
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return core::AppError::other("io", ec.message());
  auto copy = TV_TRY(write_invite_copy(base, message_id, bytes));
  return open_document(copy);
}

}  // namespace tavrin::mailbox
