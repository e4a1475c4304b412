/*
 * Runs a private Dovecot as a child process for IMAP tests and changes its mailboxes from outside
 * the IMAP connection through doveadm. start() calls launch(), which fills a temporary directory,
 * picks ports, writes the configuration and waits for the server's own greeting. With OAuth on, a
 * thread of the test process answers Dovecot's token introspection from tokens_, which a mutex
 * guards because tests may add tokens meanwhile. The doveadm helpers read the configuration that
 * launch() wrote, so they need a started server.
 */
#include "support/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_ca.h"

extern char** environ;

namespace tavrin::testing {

namespace fs = std::filesystem;

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before the return, so the port is merely likely to be free still; launch() copes with
// losing it.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// Shows only that somebody listens on the port, not who. It is therefore used just for the fixed
// port 143, after greets_as() has recognised the server.
bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Reads the IMAP greeting on `port` and tells whether it names `instance`.
bool greets_as(std::uint16_t port, const std::string& instance) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string greeting;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A listener that accepts and then says nothing holds up the start loop for two seconds at
    // most per read.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    // The greeting may arrive in pieces. The size cap ends the loop for a peer that keeps sending
    // without a line end.
    while (greeting.find("\r\n") == std::string::npos && greeting.size() < 4096) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      greeting.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The " ready." after the name matters: without it, tavrin-1234 would also match the greeting of
  // tavrin-12345.
  return greeting.rfind("* OK", 0) == 0 && greeting.find(instance + " ready.") != std::string::npos;
}

// Does nothing when the user does not exist. A chown that fails marks the test as failed but does
// not stop it.
void chown_to(const fs::path& path, const char* user) {
  if (passwd* pw = ::getpwnam(user)) {
    if (::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) ADD_FAILURE() << "chown " << path;
  }
}

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

Dovecot::Dovecot(DovecotOptions options) : options_(std::move(options)), dir_("tavrin-dovecot") {}

// Returns null after recording a test failure, so callers must check the result. The log is read
// while the object, and with it the temporary directory, still exists.
std::unique_ptr<Dovecot> Dovecot::start(DovecotOptions options) {
  std::unique_ptr<Dovecot> d(new Dovecot(std::move(options)));
  if (!d->launch()) {
    ADD_FAILURE() << "dovecot did not start:\n" << d->log();
    return nullptr;
  }
  return d;
}

// Writes a complete new file beside the old one and renames it over it, so a Dovecot that reads at
// that moment sees either the old list or the new one, never half of one.
void Dovecot::write_passwd() {
  std::string text;
  // The doubled braces are fmt's escape: user bob with password pw gives the line bob:{PLAIN}pw.
  for (const auto& [user, password] : users_) text += fmt::format("{}:{{PLAIN}}{}\n", user, password);
  fs::path tmp = dir_ / "passwd.tmp";
  write_file(tmp, text);
  fs::rename(tmp, dir_ / "passwd");
}

// Adds a user or replaces the password of one already there. Only a running server costs the wait
// of up to a second; before the start, launch() writes the file anyway.
void Dovecot::add_user(std::string_view user, std::string_view password) {
  users_[std::string(user)] = std::string(password);
  write_passwd();
  if (pid_ > 0) {
    // The passwd-file driver looks at the file at most once per wall-clock second, so a sign-in in
    // the second of the last one before this change would still see the old password. From the
    // next second on, the next sign-in rereads the file.
    std::this_thread::sleep_until(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                  std::chrono::seconds(1));
  }
}

// Needs no wait, unlike add_user(): the introspection thread looks in the map at every request.
void Dovecot::add_token(std::string_view token, std::string_view user) {
  std::lock_guard lock(tokens_mutex_);
  tokens_[std::string(token)] = std::string(user);
}

bool Dovecot::launch() {
  const fs::path root = dir_.path();
  // Dovecot's processes run under users of their own, dovecot and dovenull, and must be able to
  // enter the directory and read in it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / "base");
  fs::create_directories(root / "state");
  fs::create_directories(root / "mail");
  // The userdb entry in the configuration gives every mail user the uid of dovecot, which
  // therefore has to be able to write here.
  chown_to(root / "mail", "dovecot");
  write_passwd();

  if (options_.oauth2) {
    // This listener stays open from here on, so its port cannot be lost the way those from
    // free_port() can. The close-on-exec flag keeps the spawned Dovecot from inheriting it.
    http_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(http_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(http_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(http_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(http_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    http_port_ = ntohs(addr.sin_port);
    // Started only now that the socket listens; oauth2.conf below can then name a port that is
    // already served.
    http_thread_ = std::thread([this] { serve_introspection(); });
    write_file(root / "oauth2.conf",
               fmt::format("introspection_mode = post\n"
                           "introspection_url = http://127.0.0.1:{}/introspect\n"
                           "force_introspection = yes\n"
                           "username_attribute = username\n"
                           "active_attribute = active\n"
                           "active_value = true\n",
                           http_port_));
  }

  // The ports are found free and then handed to Dovecot; another process may take one in between,
  // which stops Dovecot at start, so such a start is tried again on new ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    tls_port_ = free_port();
    // The kernel may hand out a port again as soon as it is closed: two listeners on one port
    // would stop Dovecot with "duplicate listener".
    do {
      plain_port_ = free_port();
    } while (plain_port_ == tls_port_);
    // Written anew in every attempt, since it holds the ports and the instance name made from
    // them.
    write_file(root / "dovecot.conf", config(root));
    switch (spawn_and_wait(root)) {
      case Start::ready:
        return true;
      case Start::port_taken:
        // Goes on with the for loop, not the switch. New ports do not help when the fixed port 143
        // is the one taken; then all five attempts fail.
        continue;
      case Start::failed:
        return false;
    }
  }
  return false;
}

// Made from the TLS port, so it changes with every attempt. It is also the greeting by which
// greets_as() knows this server from another one.
std::string Dovecot::instance() const { return fmt::format("tavrin-{}", tls_port_); }

// Builds dovecot.conf from the options. In the template, doubled braces come out as single ones
// and single braces are named arguments. Each optional fragment is either empty or ends in its own
// line break, which is why several of them can stand directly before other text on one template
// line.
std::string Dovecot::config(const fs::path& root) const {
  const auto& ca = test_ca();
  std::string oauth_passdb;
  std::string mechanisms = "plain login";
  if (options_.oauth2) {
    oauth_passdb = fmt::format("passdb {{\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = {}\n}}\n",
                               (root / "oauth2.conf").string());
    mechanisms += " xoauth2 oauthbearer";
  }

  std::string mailboxes;
  for (const auto& [name, use] : options_.special_use)
    mailboxes += fmt::format("  mailbox \"{}\" {{\n    special_use = {}\n    auto = subscribe\n  }}\n", name, use);
  // For '/' the mailboxes are kept as nested directories in place of the dotted names of the
  // default Maildir++ layout.
  std::string layout = options_.separator == '/' ? ":LAYOUT=fs" : "";
  // With '.' as separator the prefix is "INBOX.", so a mailbox Work is seen by clients as
  // INBOX.Work.
  std::string prefix = options_.inbox_prefix ? fmt::format("INBOX{}", options_.separator) : "";
  std::string listener143 = options_.listen_143 ? "  inet_listener imap143 {\n    port = 143\n  }\n" : "";
  std::string dirty_syncs = options_.trusted_maildir ? "maildir_very_dirty_syncs = yes\n" : "";
  std::string capability =
      options_.imap_capability.empty() ? "" : fmt::format("imap_capability = {}\n", options_.imap_capability);
  // Rights are read from the mailbox's dovecot-acl file at every use (no cache), so that a change
  // holds from the next command on.
  std::string acl = options_.acl ? "mail_plugins = $mail_plugins acl\n"
                                   "protocol imap {\n  mail_plugins = $mail_plugins imap_acl\n}\n"
                                   "plugin {\n  acl = vfile:cache_secs=0\n}\n"
                                 : "";
  // The test server's mail need not outlive a crash of the machine: without an fsync per message
  // an import of thousands takes a second or two instead of many.
  return fmt::format(
      R"(base_dir = {root}/base
state_dir = {root}/state
log_path = {root}/dovecot.log
instance_name = {instance}
login_greeting = {instance} ready.
listen = 127.0.0.1
protocols = imap
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 1
first_valid_gid = 1
auth_failure_delay = 0
auth_mechanisms = {mechanisms}
disable_plaintext_auth = no
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
mail_location = maildir:~/Maildir{layout}
mail_fsync = never
{dirty_syncs}{capability}{acl}namespace inbox {{
  inbox = yes
  separator = {sep}
  prefix = {prefix}
{mailboxes}}}
{oauth_passdb}passdb {{
  driver = passwd-file
  mechanisms = plain login
  args = scheme=PLAIN username_format=%u {root}/passwd
}}
userdb {{
  driver = static
  args = uid=dovecot gid=dovecot allow_all_users=yes home={root}/mail/%u
}}
service imap-login {{
  service_count = 0
  process_min_avail = 1
  inet_listener imap {{
    port = {plain}
  }}
  inet_listener imaps {{
    port = {tls}
    ssl = yes
  }}
{listener143}}}
service imap {{
  service_count = 100
  process_min_avail = 2
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
)",
      fmt::arg("root", root.string()), fmt::arg("instance", instance()), fmt::arg("mechanisms", mechanisms),
      fmt::arg("cert", ca.server_cert.string()), fmt::arg("key", ca.server_key.string()), fmt::arg("layout", layout),
      fmt::arg("dirty_syncs", dirty_syncs), fmt::arg("capability", capability), fmt::arg("acl", acl),
      fmt::arg("sep", options_.separator), fmt::arg("prefix", prefix), fmt::arg("mailboxes", mailboxes),
      fmt::arg("oauth_passdb", oauth_passdb), fmt::arg("plain", plain_port_), fmt::arg("tls", tls_port_),
      fmt::arg("listener143", listener143));
}

// Starts Dovecot with -F, in the foreground, so that the spawned pid is the server itself and can
// be waited for and signalled. Its standard output and error go to dovecot.out, where log() finds
// messages that never reached the log file.
Dovecot::Start Dovecot::spawn_and_wait(const fs::path& root) {
  std::string conf_path = (root / "dovecot.conf").string();
  const char* argv[] = {"/usr/sbin/dovecot", "-F", "-c", conf_path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out_path = (root / "dovecot.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Start::failed;
  pid_ = pid;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be given to another process, so the destructor
      // must not signal it any more.
      pid_ = -1;
      return log().find("Address already in use") != std::string::npos ? Start::port_taken : Start::failed;
    }
    // Dovecot binds every listener before it serves any, so its own greeting on the plain port
    // means all of its ports are its own; a bare connect could reach another process that took
    // the port.
    if (greets_as(plain_port_, instance()) && (!options_.listen_143 || port_accepts(143))) return Start::ready;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Time ran out with the child still running. pid_ stays set, so the destructor stops it.
  return Start::failed;
}

// Stops Dovecot before the introspection thread, so that it has an answering peer until it ends. A
// server that ignores SIGTERM for ten seconds is killed.
Dovecot::~Dovecot() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Set before the join, since the thread looks at it between requests. The listener is shut down
  // first but closed only after the join, so the thread never polls a descriptor number that has
  // been given to something else.
  stopping_ = true;
  if (http_fd_ >= 0) ::shutdown(http_fd_, SHUT_RDWR);
  if (http_thread_.joinable()) http_thread_.join();
  if (http_fd_ >= 0) ::close(http_fd_);
}

// Handles one connection at a time and one request on each. The 100 ms poll limit lets the loop
// notice stopping_ when nobody connects.
void Dovecot::serve_introspection() {
  while (!stopping_) {
    pollfd p{http_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(http_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A peer that stops in the middle of a request would otherwise hold this thread, and the
    // destructor that joins it, for good.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = request.find("\r\n\r\n");
        if (header_end != std::string::npos) {
          // Header names may come in any case, so the search runs on a lower-case copy; the
          // request itself keeps its case for the token.
          std::string lower = request.substr(0, header_end);
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          auto at = lower.find("content-length:");
          if (at != std::string::npos) content_length = std::stoul(lower.substr(at + 15));
        }
      }
      // The 4 is the blank line's "\r\n\r\n": with the header ending at 100 and a content length
      // of 20, the request is complete at 124 bytes.
      if (header_end != std::string::npos && request.size() >= header_end + 4 + content_length) break;
    }
    // Raised before the answer goes out, so a test that has seen a sign-in succeed finds it
    // already counted.
    ++introspections_;
    std::string body = header_end == std::string::npos ? "" : request.substr(header_end + 4);
    std::string token;
    if (auto at = body.find("token="); at != std::string::npos) {
      // Skips the 6 characters of "token=" and stops at the next '&': token=abc&x=1 gives abc. The
      // value is compared as it was sent, without percent-decoding.
      token = body.substr(at + 6);
      if (auto amp = token.find('&'); amp != std::string::npos) token.resize(amp);
    }
    // The answer for a token that add_token() never registered.
    std::string json = R"({"active": false})";
    {
      std::lock_guard lock(tokens_mutex_);
      if (auto it = tokens_.find(token); it != tokens_.end())
        json = fmt::format(R"({{"active": true, "username": "{}"}})", it->second);
    }
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        json.size(), json);
    ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

// Runs one doveadm command and returns its standard output, or nullopt when it cannot be started
// or ends with a non-zero status. Input goes through a file because popen gives a pipe in one
// direction only. Each call overwrites the same doveadm.in and doveadm.err, so calls must not
// overlap.
std::optional<std::string> Dovecot::doveadm(const std::vector<std::string>& args, std::string_view input) {
  std::string command = "/usr/bin/doveadm -c " + shell_quote((dir_ / "dovecot.conf").string());
  for (const auto& a : args) command += " " + shell_quote(a);
  fs::path in = dir_ / "doveadm.in";
  write_file(in, input);
  command += " < " + shell_quote(in.string()) + " 2>" + shell_quote((dir_ / "doveadm.err").string());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return out;
}

// doveadm save takes the message from standard input, so the text is passed as input and not as an
// argument.
bool Dovecot::save(std::string_view user, std::string_view mailbox, std::string_view message) {
  return doveadm({"save", "-u", std::string(user), "-m", std::string(mailbox)}, message).has_value();
}

bool Dovecot::create_mailbox(std::string_view user, std::string_view mailbox) {
  return doveadm({"mailbox", "create", "-u", std::string(user), std::string(mailbox)}).has_value();
}

bool Dovecot::delete_mailbox(std::string_view user, std::string_view mailbox) {
  return doveadm({"mailbox", "delete", "-u", std::string(user), std::string(mailbox)}).has_value();
}

bool Dovecot::rename_mailbox(std::string_view user, std::string_view from, std::string_view to) {
  return doveadm({"mailbox", "rename", "-u", std::string(user), std::string(from), std::string(to)}).has_value();
}

// The flag comes before the search query, which narrows the command to one UID of one mailbox. A
// flag such as \Seen keeps its backslash thanks to shell_quote().
bool Dovecot::add_flag(std::string_view user, std::string_view mailbox, std::uint32_t uid, std::string_view flag) {
  return doveadm({"flags", "add", "-u", std::string(user), std::string(flag), "mailbox", std::string(mailbox), "uid",
                  std::to_string(uid)})
      .has_value();
}

// Sets the rights the owner has on the mailbox. They are enforced only when the server was started
// with the acl option, which loads the plugin.
bool Dovecot::set_rights(std::string_view user, std::string_view mailbox, const std::vector<std::string>& rights) {
  std::vector<std::string> args{"acl", "set", "-u", std::string(user), std::string(mailbox), "owner"};
  args.insert(args.end(), rights.begin(), rights.end());
  return doveadm(args).has_value();
}

// Deletes the owner's entry instead of writing a full list, so the default rights hold again.
bool Dovecot::restore_rights(std::string_view user, std::string_view mailbox) {
  return doveadm({"acl", "delete", "-u", std::string(user), std::string(mailbox), "owner"}).has_value();
}

bool Dovecot::remove_flag(std::string_view user, std::string_view mailbox, std::uint32_t uid, std::string_view flag) {
  return doveadm({"flags", "remove", "-u", std::string(user), std::string(flag), "mailbox", std::string(mailbox), "uid",
                  std::to_string(uid)})
      .has_value();
}

bool Dovecot::expunge(std::string_view user, std::string_view mailbox, std::uint32_t uid) {
  return doveadm({"expunge", "-u", std::string(user), "mailbox", std::string(mailbox), "uid", std::to_string(uid)})
      .has_value();
}

// The flow format prints fields as name=value words, here uid=7 and the like. An empty list can
// mean an empty mailbox or a failed command.
std::vector<std::uint32_t> Dovecot::uids(std::string_view user, std::string_view mailbox) {
  std::vector<std::uint32_t> out;
  auto text = doveadm({"-f", "flow", "fetch", "-u", std::string(user), "uid", "mailbox", std::string(mailbox), "all"});
  if (!text) return out;
  std::istringstream in(*text);
  std::string word;
  while (in >> word)
    if (word.rfind("uid=", 0) == 0) out.push_back(static_cast<std::uint32_t>(std::stoul(word.substr(4))));
  return out;
}

// Turns output such as "flags=\Seen \Flagged" and its line end into "\Seen \Flagged". A message
// without flags and a failed command both give an empty string.
std::string Dovecot::flags(std::string_view user, std::string_view mailbox, std::uint32_t uid) {
  auto text = doveadm({"-f", "flow", "fetch", "-u", std::string(user), "flags", "mailbox", std::string(mailbox), "uid",
                       std::to_string(uid)});
  if (!text) return {};
  std::string line = *text;
  if (auto at = line.find("flags="); at != std::string::npos) line = line.substr(at + 6);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// Joins the log file and the captured output, as a start-up error may be in either;
// spawn_and_wait() searches both for a taken port.
std::string Dovecot::log() const {
  return read_file(dir_ / "dovecot.log") + read_file(dir_ / "dovecot.out");
}

}  // namespace tavrin::testing
