// Address suggestions over a large store: 60,000 messages of one account, 12,000 of them in the
// sent folder addressed to 1 to 3 of 3,000 contacts (every fourth with a Cc), the rest received
// from 8,000 senders, a tenth of them in the junk folder. The composer asks for suggestions on
// every keystroke, so each figure is the p95 of one query: a one-letter and a three-letter prefix,
// a domain that most addresses share, a contact's name and text that matches nothing.
// Prints "bench <name> <value> <unit>" lines. An optional argument scales the store down.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench_support.h"
#include "compose/suggestions.h"
#include "ipc/fakes.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/messages.h"

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::p95_ms;
using bench::print;
using store::Connection;

store::Address contact(std::uint32_t n) {
  return {fmt::format("Contact {} Person", n), fmt::format("contact{}@firm{}.example", n, n % 40)};
}

void build_store(store::Db& db, std::uint32_t total) {
  must(db.with_conn([&](Connection& c) -> core::Result<void> {
    const std::string me = "me@acc.example";
    TV_TRY(bench::insert_bench_account(c, "acc", me));
    std::int64_t folders[3] = {};
    const char* const kFolders[][2] = {{"INBOX", "inbox"}, {"Sent", "sent"}, {"Junk", "junk"}};
    for (int i = 0; i < 3; ++i) {
      TV_TRY(
          c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES "
                    "('acc', ?1, ?2, ?1)",
                    std::string(kFolders[i][0]), std::string(kFolders[i][1])));
      folders[i] = c.last_insert_rowid();
    }
    auto tx = TV_TRY(store::Transaction::begin(c));
    for (std::uint32_t i = 0; i < total; ++i) {
      store::NewMessage m;
      m.account_id = "acc";
      m.uid = i + 1;
      m.message_id = fmt::format("<m{}@acc.example>", i);
      m.subject = fmt::format("Subject {}", i % 997);
      m.date = 1'600'000'000 + i * 60;
      if (i % 5 == 0) {
        m.folder_id = folders[1];
        m.from_addr = me;
        for (std::uint32_t k = 0; k <= i % 3; ++k)
          m.to_addrs.push_back(contact((i * 7 + k * 131) % 3'000));
        if (i % 4 == 0) m.cc_addrs.push_back(contact((i * 13) % 3'000));
      } else {
        m.folder_id = i % 10 == 1 ? folders[2] : folders[0];
        m.from_name = fmt::format("Sender {}", i % 8'000);
        m.from_addr = fmt::format("sender{}@mail{}.example", i % 8'000, i % 90);
        m.to_addrs.push_back({std::nullopt, me});
      }
      TV_TRY(store::store_message(c, m, false));
    }
    return tx.commit();
  }));
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t total = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 60'000;
  const auto dir = bench::scratch_dir("suggest");
  store::Db db = bench::open_quiet_store(dir);
  build_store(db, total);

  ipc::FakeShell shell(db, dir);
  ipc::CommandContext ctx = shell.context();
  const char* const kQueries[][2] = {{"suggest_prefix_1_p95", "c"},
                                     {"suggest_prefix_3_p95", "con"},
                                     {"suggest_common_domain_p95", "example"},
                                     {"suggest_name_p95", "Contact 7"},
                                     {"suggest_no_match_p95", "zzqx"}};
  for (const auto& [name, query] : kQueries) {
    std::size_t answered = 0;
    print(name, p95_ms([&] { answered = must(compose::suggest_addresses(ctx, query)).size(); }),
          "ms");
    if (answered == 0 && std::string_view(query) != "zzqx")
      fail(core::AppError::other("bench", "no suggestions"));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
