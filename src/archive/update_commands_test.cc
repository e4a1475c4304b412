/*
 * Drives the four update commands through a dispatcher against a local TLS portal, and checks
 * their replies, the shell's pending release, the temporary folder and the calls to the program
 * starter. The fixture signs releases with a throwaway key and names that key and the portal in
 * the policy. A test mostly follows the order the commands need: serve a manifest, check, route
 * the artifact, download, install. The pending release in the harness's shell carries state from
 * one command to the next. A last test outside the fixture checks the built-in policy.
 */
#include "archive/update_commands.h"

#include <sys/stat.h>

#include <condition_variable>
#include <thread>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/update_test_signer.h"
#include "core/json.h"
#include "ipc/test_harness.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tavrin::archive {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::FakeReply;
using tavrin::testing::HttpFake;
using testing::TestSigner;

// The policy names the same folder without the final slash, while requests arrive with it, so
// routes and request targets are built from this form.
constexpr std::string_view kPortalPath = "/tavrin-updates/";
// 24 bytes long, which is the contentLength the download tests expect and is well under the
// fixture's 64-byte limit.
constexpr std::string_view kInstaller = "installer bytes of 0.4.0";

// A starter that records what it was asked to start and the file's bytes at that moment.
class RecordingStarter : public platform::ProgramStarter {
 public:
  // Records the call before deciding whether to fail, so a refused start also counts in `started`.
  // The file is read here because the install deletes it after a failed start, when its content
  // could no longer be checked.
  core::Result<void> start(const fs::path& program, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex);
    started.push_back(program);
    arguments = args;
    bytes_at_start = tavrin::testing::read_file(program);
    if (fail) return std::unexpected(core::AppError::io("cannot start the installer: Exec format error", 8));
    return core::ok();
  }
  std::mutex mutex;
  std::vector<fs::path> started;
  std::vector<std::string> arguments;
  std::string bytes_at_start;
  bool fail = false;
};

// Member order matters. make_services() reads portal, dir, signer and starter, and table() reads
// services, so each must be declared before its user. Destruction runs in reverse, so the harness
// goes before the services and the starter it reaches through them.
class UpdateCommands : public ::testing::Test {
 protected:
  HttpFake portal{HttpFake::Mode::Tls};
  tavrin::testing::TempDir dir{"tavrin-update"};
  TestSigner signer;
  RecordingStarter starter;
  // The commands receive this object as a pointer to const, while tests keep a writable handle. A
  // change to services->policy between two calls is therefore seen by the next command, which
  // reads the policy afresh.
  std::shared_ptr<UpdateServices> services = make_services();
  ipc::testing::DispatchHarness harness{table()};

  std::shared_ptr<UpdateServices> make_services() {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "tmp");
    auto s = std::make_shared<UpdateServices>();
    s->policy = PolicySources{.exe_dir = dir / "bin",
                              .policy_root = dir / "etc",
                              .default_portal = portal.base_url() + "/tavrin-updates",
                              .default_public_key = signer.public_key_base64()};
    s->connect_timeout = tavrin::testing::kAnsweredStep;
    s->check_timeout = tavrin::testing::kAnsweredStep;
    s->download_timeout = tavrin::testing::kAnsweredStep;
    // Small enough for the limit to be tested with bodies of exactly 64 and 65 bytes.
    s->max_installer_bytes = 64;
    s->extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    s->temp_dir = dir / "tmp";
    // A plain pointer to the fixture's member; the services do not own it.
    s->starter = &starter;
    return s;
  }
  ipc::CommandTable table() {
    ipc::CommandTable t;
    add_update_commands(t, services);
    return t;
  }

  // For "0.4.0" this gives /tavrin-updates/artifacts/Tavrin_0.4.0_x64-setup.exe. The same file
  // name goes into the signature's trusted comment in serve_release.
  std::string artifact_path(std::string_view version) const {
    return std::string(kPortalPath) + "artifacts/Tavrin_" + std::string(version) + "_x64-setup.exe";
  }
  // Serves a manifest for `version` whose signature covers `signed_bytes`.
  void serve_release(std::string_view version, std::string_view signed_bytes = kInstaller) {
    // The signature covers `signed_bytes`, not what the portal later serves for the artifact.
    // Tests route the artifact themselves, so they can make the two agree or differ.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Notes"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", portal.base_url() + artifact_path(version)},
            {"signature", signer.signature_base64(signed_bytes, "timestamp:1\tfile:Tavrin_" + std::string(version) +
                                                                    "_x64-setup.exe")}}}}}};
    // Serving again replaces the previous manifest, which lets one test move from one release to
    // another.
    portal.route("GET", std::string(kPortalPath) + "latest.json", FakeReply::http(200, manifest.dump()));
  }

  // Blocks until the command has answered. A test that needs a command still running has to use
  // dispatch_call directly, as the concurrency test does.
  ipc::Reply call(std::string name, std::string window = "main") {
    auto outcome = ipc::dispatch_call(harness.dispatcher(), std::move(name), nlohmann::json::object(), std::move(window));
    return *outcome.reply.wait();
  }

  struct Download {
    ipc::Reply reply;
    std::vector<std::string> events;
    bool ended = false;
  };
  // The channel factory ignores the id in `onEvent` and returns the channel made here, so its
  // transport stays readable afterwards. Frames are collected only once the reply has arrived. The
  // end frame becomes the `ended` flag and is not listed among the events.
  Download download() {
    auto transport = std::make_shared<ipc::RecordingChannelTransport>();
    auto channel = std::make_shared<ipc::Channel>(transport);
    auto outcome = ipc::dispatch_call(harness.dispatcher(), "tavrin_update_download", {{"onEvent", 1}}, "main",
                                      [channel](const nlohmann::json&) { return channel; });
    Download d{*outcome.reply.wait(), {}, false};
    for (const auto& frame : transport->frames()) {
      if (frame.end) d.ended = true;
      else d.events.push_back(core::dump_json(frame.message));
    }
    return d;
  }

  // A reply that is no error gives its JSON text in place of a code, so a failed comparison prints
  // what the command really answered.
  static std::string error_code(const ipc::Reply& reply) {
    return reply.kind == ipc::Reply::Kind::Error ? reply.error.code : "(no error: " + reply.json_text() + ")";
  }
  // The iteration order is unspecified, so compare the result only when at most one file is
  // expected, or sort it first.
  std::vector<fs::path> temp_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir / "tmp")) out.push_back(e.path());
    return out;
  }
};

TEST_F(UpdateCommands, StatusReportsPolicyAndVersion) {
  EXPECT_EQ(call("tavrin_update_status").json_text(), R"({"configured":true,"currentVersion":"0.3.2"})");
  // An empty file of this name beside the executable is enough to turn updates off. It is written
  // between two status calls, which shows that the policy is read on each call and not kept from
  // the first.
  tavrin::testing::write_file(dir / "bin" / ".managed-updates.xml", "");
  EXPECT_EQ(call("tavrin_update_status").json_text(), R"({"configured":false,"currentVersion":"0.3.2"})");
  EXPECT_EQ(error_code(call("tavrin_update_check")), "update_unconfigured");
  // Neither the status nor the refused check may contact the portal.
  EXPECT_TRUE(portal.requests().empty());
}

TEST_F(UpdateCommands, EveryCommandIsRefusedOutsideTheMainWindow) {
  for (std::string name : {"tavrin_update_status", "tavrin_update_check", "tavrin_update_install"}) {
    // "Main" shows that the window label is compared with regard to case.
    for (std::string window : {"compose-3", "ai-chat-1", "Main"}) {
      auto reply = call(name, window);
      EXPECT_EQ(error_code(reply), "update_window") << name << " from " << window;
      EXPECT_EQ(reply.error.message, "Open Tavrin settings in the main window.");
    }
  }
  // The download takes a channel argument, so it cannot go through call() with the others. It is
  // given a working channel here, so that the window is the only reason for the refusal.
  auto outcome = ipc::dispatch_call(harness.dispatcher(), "tavrin_update_download", {{"onEvent", 1}}, "ai-chat-1",
                                    [](const nlohmann::json&) {
                                      return std::make_shared<ipc::Channel>(
                                          std::make_shared<ipc::RecordingChannelTransport>());
                                    });
  EXPECT_EQ(error_code(*outcome.reply.wait()), "update_window");
  EXPECT_TRUE(portal.requests().empty());
}

// Follows the pending release through found, failed, found nothing and found again. Only an answer
// from the portal that there is no newer release clears it; an error does not.
TEST_F(UpdateCommands, CheckFindsANewerReleaseAndLaterChecksReplaceIt) {
  serve_release("0.4.0");
  EXPECT_EQ(call("tavrin_update_check").json_text(), R"({"version":"0.4.0","notes":"Notes"})");
  ASSERT_TRUE(harness.shell().update.pending);
  auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/tavrin-updates/latest.json");

  // A failed check leaves the release in place.
  portal.route("GET", "/tavrin-updates/latest.json", FakeReply::http(500, ""));
  EXPECT_EQ(error_code(call("tavrin_update_check")), "update_network");
  EXPECT_TRUE(harness.shell().update.pending);

  // The running version answers null and clears it; so does 204.
  serve_release("0.3.2");
  EXPECT_EQ(call("tavrin_update_check").json_text(), "null");
  EXPECT_FALSE(harness.shell().update.pending);
  serve_release("0.4.0");
  EXPECT_EQ(call("tavrin_update_check").json_text(), R"({"version":"0.4.0","notes":"Notes"})");
  portal.route("GET", "/tavrin-updates/latest.json", FakeReply::http(204, ""));
  EXPECT_EQ(call("tavrin_update_check").json_text(), "null");
  EXPECT_FALSE(harness.shell().update.pending);
}

TEST_F(UpdateCommands, CheckFailures) {
  // One byte over the manifest limit, 65537 in all.
  const std::string big(kMaxManifestBytes + 1, ' ');
  struct Case {
    std::string name;
    FakeReply reply;
    std::string code;
  };
  // An unwanted status, redirects included, is a network error, while a body that is too long or
  // no manifest is a release error. The streamed case sends 40000 and then 25537 bytes without a
  // length, so neither piece alone is over the limit and the running total has to be checked.
  const Case cases[] = {
      {"not found", FakeReply::http(404, ""), "update_network"},
      {"redirect not followed", FakeReply::http(302, "", {{"Location", "/tavrin-updates/other.json"}}),
       "update_network"},
      {"65537 bytes", FakeReply::http(200, big), "update_release"},
      {"65537 bytes without length", FakeReply::streamed(200, {}, {big.substr(0, 40000), big.substr(40000)}),
       "update_release"},
      {"not a manifest", FakeReply::http(200, "[]"), "update_release"},
  };
  for (const auto& c : cases) {
    portal.route("GET", "/tavrin-updates/latest.json", c.reply);
    EXPECT_EQ(error_code(call("tavrin_update_check")), c.code) << c.name;
  }
  // Nothing listens at the portal any more.
  services->policy.default_portal = [] { HttpFake gone(HttpFake::Mode::Tls); return gone.base_url(); }() +
                                    "/tavrin-updates";
  EXPECT_EQ(error_code(call("tavrin_update_check")), "update_network");
}

TEST_F(UpdateCommands, DownloadVerifiesAndKeepsTheInstaller) {
  serve_release("0.4.0");
  ASSERT_EQ(call("tavrin_update_check").json_text(), R"({"version":"0.4.0","notes":"Notes"})");
  // Sent as pieces of 10 and 14 bytes with an explicit length, so that Started can report 24
  // although the body is streamed.
  portal.route("GET", artifact_path("0.4.0"),
               FakeReply::streamed(200, {{"Content-Length", std::to_string(kInstaller.size())}},
                                   {std::string(kInstaller.substr(0, 10)), std::string(kInstaller.substr(10))}));
  auto d = download();
  EXPECT_EQ(d.reply.json_text(), "null");
  // Started, at least one Progress and Finished. The number of Progress events is left open
  // because received pieces need not match the sent ones; only their sum has to be 24.
  ASSERT_GE(d.events.size(), 3u);
  EXPECT_EQ(d.events.front(), R"({"event":"Started","data":{"contentLength":24}})");
  EXPECT_EQ(d.events.back(), R"({"event":"Finished"})");
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < d.events.size(); ++i) {
    auto event = nlohmann::json::parse(d.events[i]);
    EXPECT_EQ(event["event"], "Progress");
    received += event["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, kInstaller.size());
  EXPECT_TRUE(d.ended);
  ASSERT_TRUE(harness.shell().update.pending->bytes);
  EXPECT_EQ(*harness.shell().update.pending->bytes, kInstaller);

  // A finished download is not repeated.
  const auto before = portal.requests().size();
  // The second call answers from the kept bytes: success, no events and no further request.
  auto again = download();
  EXPECT_EQ(again.reply.json_text(), "null");
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(portal.requests().size(), before);
}

TEST_F(UpdateCommands, DownloadFailuresKeepNoBytes) {
  const std::string at_limit(64, 'x');
  struct Case {
    std::string name;
    std::string signed_bytes;
    FakeReply reply;
    std::string code;
    std::string first_event;  // empty: no event at all
  };
  std::string altered(kInstaller);
  // Flips the lowest bit of the first byte, 'i' to 'h'. The length stays 24, so only the signature
  // can tell the difference.
  altered[0] ^= 1;
  // Both oversized bodies are signed as served, which leaves their size as the only reason to
  // fail. Started is expected even for the 404, with length 0, and its length is null when the
  // portal sends none.
  const Case cases[] = {
      {"not found", std::string(kInstaller), FakeReply::http(404, ""), "update_network",
       R"({"event":"Started","data":{"contentLength":0}})"},
      {"altered byte", std::string(kInstaller), FakeReply::http(200, altered), "update_signature",
       R"({"event":"Started","data":{"contentLength":24}})"},
      {"over the limit by length", at_limit + "x", FakeReply::http(200, at_limit + "x"), "update_release",
       R"({"event":"Started","data":{"contentLength":65}})"},
      {"over the limit while receiving", at_limit + "x", FakeReply::streamed(200, {}, {at_limit, "x"}),
       "update_release", R"({"event":"Started","data":{"contentLength":null}})"},
  };
  for (const auto& c : cases) {
    serve_release("0.4.0", c.signed_bytes);
    // Each new check replaces the pending release, so no case starts with bytes or a signature
    // from the one before.
    ASSERT_NE(call("tavrin_update_check").json_text(), "null");
    portal.route("GET", artifact_path("0.4.0"), c.reply);
    auto d = download();
    EXPECT_EQ(error_code(d.reply), c.code) << c.name;
    ASSERT_FALSE(d.events.empty()) << c.name;
    EXPECT_EQ(d.events.front(), c.first_event) << c.name;
    EXPECT_NE(d.events.back(), R"({"event":"Finished"})") << c.name;
    EXPECT_TRUE(d.ended) << c.name;
    EXPECT_FALSE(harness.shell().update.pending->bytes) << c.name;
  }

  // Exactly the limit, with no Content-Length, is accepted.
  serve_release("0.4.0", at_limit);
  ASSERT_NE(call("tavrin_update_check").json_text(), "null");
  // Pieces of 30 and 34 bytes add up to the limit of 64, the last size that passes.
  portal.route("GET", artifact_path("0.4.0"), FakeReply::streamed(200, {}, {at_limit.substr(0, 30), at_limit.substr(30)}));
  auto d = download();
  EXPECT_EQ(d.reply.json_text(), "null");
  EXPECT_EQ(d.events.front(), R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(d.events.back(), R"({"event":"Finished"})");
}

TEST_F(UpdateCommands, DownloadNeedsAReleaseOfThePolicyInForce) {
  EXPECT_EQ(error_code(download().reply), "update_release");

  // Signed by another key than the policy's.
  TestSigner other;
  serve_release("0.4.0");
  ASSERT_NE(call("tavrin_update_check").json_text(), "null");
  // The manifest is still signed by `signer`, but the policy now names the other key. The first
  // download is refused because the pending release came from the earlier policy. A new check
  // accepts the manifest, since it does not verify the installer's signature, and only the
  // download then finds the mismatch.
  services->policy.default_public_key = other.public_key_base64();
  EXPECT_EQ(error_code(download().reply), "update_release") << "policy changed since the check";
  ASSERT_NE(call("tavrin_update_check").json_text(), "null");
  portal.route("GET", artifact_path("0.4.0"), FakeReply::http(200, std::string(kInstaller)));
  EXPECT_EQ(error_code(download().reply), "update_signature");
  EXPECT_FALSE(harness.shell().update.pending->bytes);
}

// Holds a download open inside the portal's handler and starts a check meanwhile. The check has to
// wait for the update lock, so its request comes third, after the download is done.
TEST_F(UpdateCommands, ACheckWaitsForADownloadInFlight) {
  serve_release("0.4.0");
  ASSERT_NE(call("tavrin_update_check").json_text(), "null");
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool arrived = false, release = false;
  portal.route("GET", artifact_path("0.4.0"), [&](const tavrin::testing::FakeRequest&) {
    std::unique_lock lock(gate_mutex);
    arrived = true;
    gate.notify_all();
    gate.wait(lock, [&] { return release; });
    return FakeReply::http(200, std::string(kInstaller));
  });
  std::optional<Download> downloaded;
  // Keep to EXPECT until the join below. An ASSERT that returned early would destroy a running
  // thread object, which ends the process, and the handler uses this function's locals by
  // reference.
  std::thread downloader([&] { downloaded = download(); });
  {
    std::unique_lock lock(gate_mutex);
    // Once the artifact request has arrived, the download is known to hold the lock, so the check
    // cannot get in first.
    gate.wait(lock, [&] { return arrived; });
  }
  auto check = ipc::dispatch_call(harness.dispatcher(), "tavrin_update_check", nlohmann::json::object(), "main");
  // Gives a check that did not wait time to reach the portal. The two requests expected are the
  // first manifest and the artifact.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(portal.requests().size(), 2u) << "the check must not reach the portal while the download runs";
  {
    std::lock_guard lock(gate_mutex);
    release = true;
  }
  gate.notify_all();
  downloader.join();
  EXPECT_EQ(downloaded->reply.json_text(), "null");
  EXPECT_EQ(check.reply.wait()->json_text(), R"({"version":"0.4.0","notes":"Notes"})");
  EXPECT_EQ(portal.requests().size(), 3u);
  EXPECT_FALSE(harness.shell().update.pending->bytes) << "the later check dropped the downloaded bytes";
}

TEST_F(UpdateCommands, InstallWritesTheVerifiedBytesAndHandsThemOver) {
  EXPECT_EQ(error_code(call("tavrin_update_install")), "update_release") << "no check yet";
  serve_release("0.4.0");
  ASSERT_NE(call("tavrin_update_check").json_text(), "null");
  EXPECT_EQ(error_code(call("tavrin_update_install")), "update_release") << "not downloaded";
  portal.route("GET", artifact_path("0.4.0"), FakeReply::http(200, std::string(kInstaller)));
  ASSERT_EQ(download().reply.json_text(), "null");

  auto& windows = harness.shell().windows;
  // The ASSERT inside returns only from the lambda, not from the test.
  auto open = [&windows](std::string label) {
    ipc::WindowSpec spec;
    spec.label = std::move(label);
    ASSERT_EQ(windows.open_window(spec), true);
  };
  open("compose-12");
  auto refused = call("tavrin_update_install");
  EXPECT_EQ(error_code(refused), "update_compose_open");
  EXPECT_EQ(refused.error.message, "Save and close open drafts before installing.");
  windows.close_window("compose-12");
  // This window stays open through the successful install below, which shows that only composers
  // block it. The refusal here comes from the failed listing alone.
  open("ai-chat-1");
  windows.list_failure = "the shell did not list its windows";
  EXPECT_EQ(error_code(call("tavrin_update_install")), "update_compose_open")
      << "windows that cannot be listed may hold a composer";
  windows.list_failure.reset();
  // The refusals above came before any file was written.
  EXPECT_TRUE(temp_files().empty());

  // The downloaded bytes outlive a failed start, so the install can be repeated below without
  // another download.
  starter.fail = true;
  EXPECT_EQ(error_code(call("tavrin_update_install")), "io");
  EXPECT_TRUE(temp_files().empty()) << "a file that could not be started is deleted";
  EXPECT_TRUE(windows.exit_requests().empty());

  starter.fail = false;
  call("tavrin_update_install");
  // A single request with exit code 0: the successful start asked for it, the failed one did not.
  EXPECT_EQ(windows.exit_requests(), std::vector<int>{0});
  // Two entries because the failed attempt was recorded too; the last one is the successful start.
  ASSERT_EQ(starter.started.size(), 2u);
  const fs::path installer = starter.started.back();
  EXPECT_EQ(installer.parent_path(), dir / "tmp");
  const std::string name = installer.filename().string();
  // The 15-character prefix is followed by a suffix of six characters, 21 in all.
  ASSERT_EQ(name.size(), std::string("tavrin-updater-").size() + 6);
  EXPECT_TRUE(name.starts_with("tavrin-updater-"));
  EXPECT_EQ(starter.arguments, (std::vector<std::string>{"/P", "/UPDATE", "/R"}));
  EXPECT_EQ(starter.bytes_at_start, kInstaller);
  EXPECT_EQ(temp_files(), std::vector<fs::path>{installer}) << "the started file is kept";
}

// A check that finds no newer version leaves nothing to install, so the starter is never reached.
TEST_F(UpdateCommands, InstallAfterACheckWithoutReleaseIsRefused) {
  serve_release("0.3.2");
  ASSERT_EQ(call("tavrin_update_check").json_text(), "null");
  EXPECT_EQ(error_code(call("tavrin_update_install")), "update_release");
  EXPECT_TRUE(starter.started.empty());
}

}  // namespace
}  // namespace tavrin::archive

namespace tavrin::archive {
namespace {

// The built-in portal and key of this build must form a valid policy, or every machine without an
// organisation policy would answer update_policy.
TEST(UpdateDefaults, BuiltInPolicyIsValid) {
  auto services = default_update_services();
  tavrin::testing::TempDir dir{"tavrin-update-default"};
  // Both folders are pointed at the test's own directory, so a policy installed on the machine
  // running the test cannot replace the built-in one.
  services.policy.exe_dir = dir.path();
  services.policy.policy_root = dir / "no-policies";
  auto policy = load_update_policy(services.policy);
  ASSERT_TRUE(policy) << policy.error().debug();
  // Two separate conditions: loading succeeded, and it produced a policy instead of reporting
  // updates as unconfigured.
  ASSERT_TRUE(*policy);
  EXPECT_TRUE((*policy)->portal.ends_with("/tavrin-updates/"));
}

}  // namespace
}  // namespace tavrin::archive
