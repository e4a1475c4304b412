// Attaching a file in the composer: the page posts the file as a list of byte values inside the
// call's JSON text. Each figure is the p95 of one attach of 5 MiB and of 25 MiB (the largest file
// allowed) from that text to the stored row: the shell's reading of the message, the dispatcher's
// reading of the arguments and the database write, on a draft of a fresh store.
// Prints "bench <name> <value> <unit>" lines. An optional argument sets the number of timed runs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "compose/commands.h"
#include "compose/draft_attachments.h"
#include "core/pool.h"
#include "ipc/dispatcher.h"
#include "ipc/fakes.h"
#include "shell/bridge.h"
#include "store/accounts.h"
#include "store/db.h"
#include "store/test_support.h"

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using bench::print;

// The message text the page posts for one attach, as its JSON serialiser writes it.
std::string attach_message(std::int64_t draft_id, std::size_t size) {
  std::string text = fmt::format(
      R"({{"cmd":"add_draft_attachment","args":{{"draftId":{},"filename":"report.pdf",)"
      R"("mimeType":"application/pdf","data":[)",
      draft_id);
  text.reserve(text.size() + size * 4 + 8);
  std::uint32_t state = 2463534242u;  // xorshift: bytes of every value, as a compressed file has
  for (std::size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    if (i > 0) text += ',';
    text += std::to_string(state & 0xff);
  }
  text += "]}}";
  return text;
}

ipc::Reply dispatch(ipc::Dispatcher& dispatcher, const std::string& text) {
  auto request = shell::parse_bridge_request(text);
  if (!request) fail(core::AppError::other("bench", request.error()));
  auto call = ipc::dispatch_call(dispatcher, std::move(request->cmd), std::move(request->args));
  auto reply = call.reply.wait();
  if (!reply) fail(core::AppError::other("bench", "the call was dropped"));
  if (reply->kind != ipc::Reply::Kind::Value) fail(core::AppError::other("bench", reply->json_text()));
  return std::move(*reply);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const auto dir = bench::scratch_dir("attach");
  store::Db db = bench::open_quiet_store(dir);
  must(db.with_conn([](store::Connection& c) {
    return store::insert_account(c, store::testing::make_account("acc", "me@acc.example"));
  }));

  ipc::FakeShell shell(std::move(db), dir);
  core::CommandPool pool(2);
  ipc::CommandTable table;
  compose::add_compose_commands(table);
  ipc::Dispatcher dispatcher(std::move(table), shell.services(), pool);
  auto draft = dispatch(dispatcher, R"({"cmd":"create_draft","args":{"accountId":"acc"}})");
  const std::int64_t draft_id = draft.value.at("id").get<std::int64_t>();

  struct Size {
    const char* name;
    std::size_t bytes;
  };
  const Size kSizes[] = {{"attach_5mb", 5u << 20}, {"attach_25mb", compose::kMaxDraftAttachmentBytes}};
  for (const auto& size : kSizes) {
    const std::string text = attach_message(draft_id, size.bytes);
    std::vector<double> times;
    for (int i = 0; i <= runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto added = dispatch(dispatcher, text);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (added.value.at("size").get<std::size_t>() != size.bytes)
        fail(core::AppError::other("bench", "stored size differs"));
      // The first run warms the page cache and the statement cache; it is not counted.
      if (i > 0) times.push_back(ms);
      dispatch(dispatcher, fmt::format(R"({{"cmd":"remove_draft_attachment","args":{{"attachmentId":{}}}}})",
                                       added.value.at("id").get<std::int64_t>()));
    }
    std::sort(times.begin(), times.end());
    print(size.name, times[std::min(times.size() - 1, times.size() * 95 / 100)], "ms");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
