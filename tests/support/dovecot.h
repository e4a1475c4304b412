// A private Dovecot IMAP server for integration tests: its own configuration, base, state and mail
// folders under a temporary folder, listening on 127.0.0.1 (implicit TLS on an ephemeral port, a
// plain port that still offers STARTTLS, and optionally port 143 — callers then hold the CTest
// lock "port143"), with the test CA's server certificate. `dovecot -F` runs as a direct child and
// is stopped and waited for in the destructor. Users sign in with passwords from a passwd-file
// (changeable while running) or, when enabled, with XOAUTH2 tokens checked by a loopback
// introspection endpoint that this harness serves. `doveadm` helpers put mail and folders in place.
// Not thread-safe; one test thread drives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::testing {

struct DovecotOptions {
  // Hierarchy separator: '/' (folders as directories) or '.' (maildir++ style).
  char separator = '/';
  // Put every folder below "INBOX" + separator (a prefix namespace, as some hosts do).
  bool inbox_prefix = false;
  // Also listen on port 143 (STARTTLS). Requires the "port143" lock.
  bool listen_143 = false;
  // Accept XOAUTH2 / OAUTHBEARER, checking tokens with the harness's introspection endpoint.
  bool oauth2 = false;
  // Trust that only Dovecot changes the maildirs (maildir_very_dirty_syncs), as a server set up
  // for speed does. Without it, after every SELECT the first message read misses its file under
  // the name the folder's UID list gives and scans the folder's whole directory again.
  bool trusted_maildir = false;
  // Load the ACL plugins (per-mailbox rights, read at every use), so that set_rights can take a
  // user's rights on a mailbox away for a while. doveadm keeps every right.
  bool acl = false;
  // The capabilities the server names after sign-in, in place of its own list (Dovecot's
  // imap_capability), e.g. to play a server without CONDSTORE; empty keeps Dovecot's.
  std::string imap_capability;
  // Special-use folders created for every user, by name.
  std::vector<std::pair<std::string, std::string>> special_use = {
      {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}, {"Archive", "\\Archive"}};
};

class Dovecot {
 public:
  // Starts the server and waits until it accepts connections; fails the test (ADD_FAILURE) and
  // returns null when it cannot.
  static std::unique_ptr<Dovecot> start(DovecotOptions options = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t plain_port() const { return plain_port_; }
  const DovecotOptions& options() const { return options_; }

  // Adds or replaces a user with a password. On a running server it returns once the next sign-in
  // sees the change (up to a second).
  void add_user(std::string_view user, std::string_view password);
  // Makes `token` a valid XOAUTH2 bearer token for `user` (oauth2 option only).
  void add_token(std::string_view token, std::string_view user);
  // Number of introspection requests served so far.
  int introspections() const { return introspections_.load(); }

  // Runs `doveadm -c <conf> <args>`; returns its standard output, or none when it failed.
  std::optional<std::string> doveadm(const std::vector<std::string>& args, std::string_view input = {});
  // Saves a raw message into a mailbox of a user; returns true on success.
  bool save(std::string_view user, std::string_view mailbox, std::string_view message);
  bool create_mailbox(std::string_view user, std::string_view mailbox);
  bool delete_mailbox(std::string_view user, std::string_view mailbox);
  bool rename_mailbox(std::string_view user, std::string_view from, std::string_view to);
  // flags add|remove <flag> for one UID.
  bool add_flag(std::string_view user, std::string_view mailbox, std::uint32_t uid, std::string_view flag);
  bool remove_flag(std::string_view user, std::string_view mailbox, std::uint32_t uid, std::string_view flag);
  bool expunge(std::string_view user, std::string_view mailbox, std::uint32_t uid);
  // With the acl option: the owner's rights on a mailbox become exactly `rights` (ACL right names,
  // e.g. {"lookup", "read"}: the mailbox opens read-only), or all of them again (restore_rights).
  bool set_rights(std::string_view user, std::string_view mailbox, const std::vector<std::string>& rights);
  bool restore_rights(std::string_view user, std::string_view mailbox);
  // The UIDs of a mailbox, ascending.
  std::vector<std::uint32_t> uids(std::string_view user, std::string_view mailbox);
  // The flags of one message as doveadm prints them ("\Seen \Flagged").
  std::string flags(std::string_view user, std::string_view mailbox, std::uint32_t uid);

  // Dovecot's own log (for failure messages).
  std::string log() const;

 private:
  explicit Dovecot(DovecotOptions options);
  enum class Start { ready, port_taken, failed };
  bool launch();
  // The configuration for the current ports; the instance name (in the greeting) tells this
  // server from any other on the port.
  std::string config(const std::filesystem::path& root) const;
  std::string instance() const;
  Start spawn_and_wait(const std::filesystem::path& root);
  void write_passwd();
  void serve_introspection();

  DovecotOptions options_;
  TempDir dir_;
  std::uint16_t tls_port_ = 0;
  std::uint16_t plain_port_ = 0;
  int pid_ = -1;
  std::map<std::string, std::string> users_;

  int http_fd_ = -1;
  std::uint16_t http_port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> introspections_{0};
  std::thread http_thread_;
  std::mutex tokens_mutex_;
  std::map<std::string, std::string> tokens_;  // guarded by tokens_mutex_
};

// A free TCP port on 127.0.0.1 (bound once to port 0 and released).
std::uint16_t free_port();

}  // namespace tavrin::testing
