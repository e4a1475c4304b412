// An AI answer streamed at a person's reading pace into the real main window: 20,000 events of one
// or two characters, 60 a second (333 s), each in an event of 272 bytes as an OpenAI-compatible
// service sends them, from a loopback service into the ask panel of an open conversation. The
// shell runs in this process on a private X display, its main window shown, without a
// synchronisation engine (the conversation and its body are in the store).
//
// The CPU time of this process (the program's main process; the loopback service's thread, which
// only writes an event every 16 ms, is in it too) and of the window's web process is taken as the
// answer's first event goes out, after its first 2,000, before its last 2,000 and once the page has
// shown the whole answer. Printed:
//   bench ai_reading_pace_first_2000_main_cpu <s> s   and _web_cpu: the first 2,000 events
//   bench ai_reading_pace_last_2000_main_cpu <s> s    and _web_cpu: the last 2,000
//   bench ai_reading_pace_last_to_first <x> x         both processes, the last 2,000 against the first
//   bench ai_reading_pace_cores <n> cores             both processes over the whole answer, per second
// An optional argument scales the answer down (at least 4,000 events; the names keep 2000).
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "content/body.h"
#include "content/headers.h"
#include "page_support.h"
#include "realistic_message.h"
#include "shell/app_core.h"
#include "shell/gtk_shell.h"
#include "store/messages.h"
#include "store/settings.h"
#include "support/display.h"
#include "support/keyring.h"
#include "support/main_loop.h"
#include "support/paced_server.h"

namespace {

using namespace tavrin;
using bench::fail;
using bench::must;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEvents = 20'000;
constexpr std::size_t kMeasured = 2'000;
// 62.5 events a second: the loopback service pauses in whole milliseconds.
constexpr std::chrono::milliseconds kPause{16};
constexpr std::size_t kEventBytes = 272;

// The answer's text, cut into pieces of one and two characters in turn: paragraphs, list items
// and bold words, as a model writes an answer.
const std::string& answer_source() {
  static const std::string text =
      "The message asks you to confirm the **quarterly budget** before Friday. In short:\n\n"
      "- The travel costs rose by a tenth, mostly for the *spring fair* in Lyon.\n"
      "- Two suppliers sent new prices; the cheaper one needs an answer by noon.\n"
      "- Anna suggests moving the review to `Thursday 10:00` so that the team can attend.\n\n"
      "She also mentions that the figures at https://intranet.example.org/budget/q3 are the latest, "
      "and that the old sheet should no longer be used. A short reply that confirms the date and "
      "names the supplier you prefer would settle it.\n\n";
  return text;
}

// One service event carrying `piece`, padded to kEventBytes with the event's id.
std::string service_event(const std::string& piece, std::size_t n) {
  nlohmann::json chunk = {{"id", ""},
                          {"object", "chat.completion.chunk"},
                          {"created", 1'700'000'000},
                          {"model", "m"},
                          {"choices", {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}}};
  const std::string bare = "data: " + chunk.dump() + "\n\n";
  std::string id = fmt::format("chatcmpl-{}-", n);
  if (bare.size() + id.size() < kEventBytes) id.append(kEventBytes - bare.size() - id.size(), 'x');
  chunk["id"] = id;
  return "data: " + chunk.dump() + "\n\n";
}

// The service's reply: its head, then one event a part.
std::vector<std::string> service_reply(std::size_t events) {
  std::vector<std::string> parts = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"};
  const std::string& source = answer_source();
  std::size_t at = 0;
  for (std::size_t n = 0; n < events; ++n) {
    const std::size_t length = 1 + n % 2;
    std::string piece;
    for (std::size_t i = 0; i < length; ++i) piece += source[(at + i) % source.size()];
    at += length;
    parts.push_back(service_event(piece, n));
  }
  parts.back() += "data: [DONE]\n\n";
  return parts;
}

// A store holding one conversation with its body, and the loopback service chosen for AI.
void write_store(const std::filesystem::path& data_dir, const std::string& service_url) {
  store::Db db = bench::open_quiet_store(data_dir);
  const std::int64_t inbox = bench::add_account_with_inbox(db);
  must(db.with_conn([&](store::Connection& c) -> core::Result<void> {
    const std::string raw = bench::corpus_message(7);
    const auto m = content::parse_fetched_headers("acc", inbox, 1, raw, 1'700'000'000,
                                                  static_cast<std::uint32_t>(raw.size()), true, false, false);
    auto tx = TV_TRY(store::Transaction::begin(c));
    auto stored = TV_TRY(store::store_message_in_transaction(c, m, false));
    if (!stored) return core::AppError::other("bench", "the message was not stored");
    const auto body = content::extract_body(raw);
    TV_TRY(store::store_body_in_transaction(c, stored->message_id, body.html, body.text, body.snippet, {},
                                            store::BodyIndexing::Now));
    TV_TRY(tx.commit());
    TV_TRY(store::write_setting(c, "locale", "en"));
    TV_TRY(store::write_setting(c, "ai_provider", "custom"));
    TV_TRY(store::write_setting(c, "custom_base_url", service_url + "/v1"));
    return store::write_setting(c, "custom_model", "m");
  }));
}

// CPU seconds (user and system) of the process `pid`, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // After the name: state is field 3, utime 14 and stime 15.
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The web processes this process started (through the sandbox's helpers): its descendants named so.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    if (!std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::stoi(pid_text);
    name[pid] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 4));
    pid_t ppid = 0;
    rest >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (!comm.starts_with("WebKitWebProces")) continue;
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == ::getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

struct Cpu {
  double main = 0;
  double web = 0;
};

Cpu cpu_now() {
  Cpu cpu{cpu_seconds(::getpid()), 0};
  for (pid_t pid : web_processes()) cpu.web += cpu_seconds(pid);
  return cpu;
}

// Runs the window until the service has written `parts` parts.
void run_until_sent(const tavrin::testing::PacedServer& service, std::size_t parts, int seconds) {
  if (!tavrin::testing::run_main_loop_until([&] { return service.parts_sent() >= parts; }, seconds))
    fail(core::AppError::other("bench", fmt::format("the service sent {} of {} parts", service.parts_sent(), parts)));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::max<std::size_t>(4'000, std::strtoull(argv[1], nullptr, 10)) : kEvents;
  tavrin::testing::use_private_desktop();
  tavrin::testing::use_private_keyring();
  if (!gtk_init_check(nullptr, nullptr)) fail(core::AppError::other("bench", "no X display"));
  tavrin::testing::PacedServer service(service_reply(events), kPause);
  const auto root = bench::scratch_dir("ai-reading-pace");
  write_store(root / "data", service.base_url());

  shell::ShellOptions options = bench::shell_options(root);
  options.engines = std::make_unique<shell::NoSyncEngines>();
  auto shell = std::make_unique<shell::GtkShell>(std::move(options));
  must(shell->setup({"tavrin"}));

  // The conversation opened, its ask panel asked.
  const std::string row = "document.querySelector('section.list .rows .row[data-key]')";
  if (!bench::wait_for_page(*shell, "return !!" + row, "true", 120))
    fail(core::AppError::other("bench", "the inbox was never shown"));
  bench::page_answer(*shell, row + ".click(); return null");
  const std::string ai_button = "document.querySelector('.reading button.ai')";
  if (!bench::wait_for_page(*shell, "return !!" + ai_button, "true", 60))
    fail(core::AppError::other("bench", "the conversation has no AI button"));
  bench::page_answer(*shell, ai_button + ".click(); return null");
  const std::string ask = "document.querySelector('.reading .ai-dock form.ask-form input')";
  if (!bench::wait_for_page(*shell, "return !!" + ask, "true", 60))
    fail(core::AppError::other("bench", "the ask panel did not open"));
  bench::page_answer(*shell, "const i = " + ask +
                          "; i.value = 'what is this'; i.dispatchEvent(new Event('input', {bubbles: true}));"
                          "i.form.requestSubmit(); return null");

  const std::size_t measured = std::min(kMeasured, events / 2);
  run_until_sent(service, 1, 60);
  const auto started = Clock::now();
  const Cpu at_start = cpu_now();
  run_until_sent(service, 1 + measured, 120 + static_cast<int>(measured / 30));
  const Cpu after_first = cpu_now();
  run_until_sent(service, 1 + events - measured, 120 + static_cast<int>(events / 30));
  const Cpu before_last = cpu_now();
  run_until_sent(service, 1 + events, 120 + static_cast<int>(measured / 30));
  // The page has shown all of it once the answer stops streaming.
  if (!bench::wait_for_page(*shell, "return !document.querySelector('.reading .ai-dock .answer.live')", "true", 120))
    fail(core::AppError::other("bench", "the answer never ended"));
  const Cpu at_end = cpu_now();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  const Cpu first{after_first.main - at_start.main, after_first.web - at_start.web};
  const Cpu last{at_end.main - before_last.main, at_end.web - before_last.web};
  fmt::print("# {} events of 1-2 characters, {} ms apart; {} web processes; {:.0f} s\n", events, kPause.count(),
             web_processes().size(), seconds);
  bench::print("ai_reading_pace_first_2000_main_cpu", first.main, "s");
  bench::print("ai_reading_pace_first_2000_web_cpu", first.web, "s");
  bench::print("ai_reading_pace_last_2000_main_cpu", last.main, "s");
  bench::print("ai_reading_pace_last_2000_web_cpu", last.web, "s");
  bench::print("ai_reading_pace_last_to_first", (last.main + last.web) / std::max(1e-9, first.main + first.web), "x");
  bench::print("ai_reading_pace_cores", (at_end.main - at_start.main + at_end.web - at_start.web) / seconds, "cores");
  shell.reset();
  tavrin::testing::run_main_loop_until([] { return false; }, 1);
  std::filesystem::remove_all(root);
  return 0;
}
