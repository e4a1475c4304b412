// Peers for the desktop benchmarks (bench/desktop.py, bench/memory.py):
//   desktop_mail_fixture <data folder> <messages> [--imap-details]
// starts a private session bus with an unlocked keyring and a private Dovecot whose inbox holds
// <messages> delivered-looking messages, and writes into <data folder>/tavrin.db one account of
// that server whose password it puts into the keyring. It then prints the environment the program
// needs to reach them, one NAME=value a line, then "ready", and keeps both peers running until its
// standard input closes. With --imap-details it also prints, before "ready", what another mail
// program needs to sign in to the same server: IMAP_HOST, IMAP_PORT (TLS from the first byte),
// IMAP_USER, IMAP_PASSWORD and SERVER_CERT (the server's certificate, PEM).
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "accounts/login_credentials.h"
#include "accounts/secrets.h"
#include "platform/linux/libsecret_vault.h"
#include "realistic_message.h"
#include "store/accounts.h"
#include "store/db.h"
#include "support/keyring.h"
#include "support/test_ca.h"
#include "sync/sync_test_support.h"

namespace {

using namespace tavrin;
namespace fs = std::filesystem;

constexpr std::string_view kAccountId = "acct-1";

int fail(std::string_view what) {
  std::fprintf(stderr, "desktop_mail_fixture: %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  std::string_view count_arg = argc >= 3 ? argv[2] : "";
  auto parsed = std::from_chars(count_arg.data(), count_arg.data() + count_arg.size(), count);
  const bool imap_details = argc == 4 && std::string_view(argv[3]) == "--imap-details";
  if ((argc != 3 && !imap_details) || parsed.ec != std::errc() ||
      parsed.ptr != count_arg.data() + count_arg.size() || count < 1) {
    std::fprintf(stderr, "usage: desktop_mail_fixture <data folder> <messages> [--imap-details]\n");
    return 2;
  }
  const fs::path data_dir = argv[1];

  // Points this process's libsecret at the private bus before its first use.
  const auto& keyring = tavrin::testing::use_private_keyring();
  auto dovecot = tavrin::testing::Dovecot::start();
  if (!dovecot) return fail("Dovecot did not start");
  dovecot->add_user(sync::testing::kUser, sync::testing::kPassword);
  sync::testing::import_messages(*dovecot, "INBOX", count, 1, "", tavrin::bench::realistic_message);
  if (auto stored = dovecot->uids(sync::testing::kUser, "INBOX").size(); stored != static_cast<std::size_t>(count)) {
    return fail(fmt::format("the inbox holds {} messages instead of {}\n{}", stored, count, dovecot->log()));
  }

  if (auto saved = accounts::store_secret(platform::system_secret_vault(), accounts::account_secret_name(kAccountId),
                                          sync::testing::kPassword);
      !saved) {
    return fail(fmt::format("cannot store the password: {}", saved.error().display()));
  }
  {
    // Closed again before the program opens the store.
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    auto db = store::open_database(data_dir / store::kDatabaseFileName);
    if (!db) return fail(fmt::format("cannot open the store: {}", db.error().display()));
    auto account = store::testing::make_account(std::string(kAccountId), std::string(sync::testing::kUser));
    account.imap_host = "127.0.0.1";
    account.imap_port = dovecot->tls_port();
    if (auto added = db->with_conn([&](store::Connection& c) { return store::insert_account(c, account); }); !added) {
      return fail(fmt::format("cannot add the account: {}", added.error().display()));
    }
  }

  std::printf("DBUS_SESSION_BUS_ADDRESS=%s\nSSL_CERT_FILE=%s\n", keyring.bus_address().c_str(),
              tavrin::testing::test_ca().ca_cert.c_str());
  if (imap_details) {
    std::printf("IMAP_HOST=127.0.0.1\nIMAP_PORT=%d\nIMAP_USER=%s\nIMAP_PASSWORD=%s\nSERVER_CERT=%s\n",
                static_cast<int>(dovecot->tls_port()), std::string(sync::testing::kUser).c_str(),
                std::string(sync::testing::kPassword).c_str(), tavrin::testing::test_ca().server_cert.c_str());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
