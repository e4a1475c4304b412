// Test-only: a dispatcher over the attachment library's and mailbox assistant's commands on a
// fresh migrated store, the product AI pointed at a loopback HTTPS service speaking the Anthropic
// Messages stream, and helpers that put accounts, folders, messages, bodies and attachment files
// into the store and the data folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accounts/secrets.h"
#include "ai/product_test_env.h"
#include "files/commands.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/settings.h"
#include "store/test_support.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::files::testing {

inline constexpr std::string_view kModelPath = "/anthropic/v1/messages";

class FilesTest : public ::testing::Test, protected store::testing::StoreRows {
 protected:
  store::Db& db() override { return harness_.shell().state->db; }
  state::AppState& state() { return *harness_.shell().state; }
  const std::filesystem::path& dir() const { return harness_.dir(); }

  ipc::Reply call(const std::string& name, nlohmann::json args) { return harness_.answer(name, std::move(args)); }
  nlohmann::ordered_json ok(const std::string& name, nlohmann::json args) {
    auto reply = call(name, std::move(args));
    EXPECT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
    return reply.value;
  }
  // The error as "code: message".
  std::string failure(const std::string& name, nlohmann::json args) {
    auto reply = call(name, std::move(args));
    if (reply.kind != ipc::Reply::Kind::Error) return "no error: " + reply.json_text();
    return reply.error.code + ": " + reply.error.message;
  }

  std::int64_t add_mail(const std::string& account, std::int64_t folder, std::int64_t date,
                        const std::string& subject = "Subject", const std::string& from = "bob@example.org") {
    return store_mail(account, folder, ++uid_, date, subject, from);
  }

  // A file in the data folder's attachments folder.
  std::filesystem::path cached_file(const std::string& name, const std::string& bytes) {
    const auto path = dir() / "attachments" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::int64_t add_attachment(std::int64_t message, std::optional<std::string> filename,
                              std::optional<std::string> mime_type, std::optional<std::filesystem::path> cache_path,
                              std::optional<std::int64_t> size = std::nullopt, bool is_inline = false) {
    std::optional<std::string> path;
    if (cache_path) path = cache_path->string();
    return w([&](store::Connection& c) -> store::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
                       "VALUES (?1, '2', ?2, ?3, ?4, ?5, ?6)",
                       message, filename, mime_type, size, is_inline, path));
      return c.last_insert_rowid();
    });
  }
  // An attachment already indexed with this text.
  void put_file_text(std::int64_t attachment, const std::string& text, const std::string& state = "ready") {
    w([&](store::Connection& c) {
      return c.execute("INSERT INTO tavrin_files (attachment_id, state, text) VALUES (?1, ?2, ?3)", attachment, state,
                       text);
    });
  }

  // The product AI is Claude with a stored key.
  void use_claude() {
    w([&](store::Connection& c) { return store::write_setting(c, "tavrin_ai_provider", "claude"); });
    if (!accounts::store_secret(vault_, ai::kClaudeKeySecret, "sk-ant-test")) throw std::runtime_error("vault");
  }
  // The model answers the requests with these texts in order (the last one again after that).
  void model_answers(std::vector<std::string> texts) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    service_.route("POST", std::string(kModelPath), [texts, next](const tavrin::testing::FakeRequest&) {
      const auto i = std::min(next->fetch_add(1), texts.size() - 1);
      return tavrin::testing::FakeReply::streamed(200, ai::testing::kEventStreamHeaders,
                                                  {ai::testing::anthropic_stream({texts[i]}, "end_turn")});
    });
  }
  void model_fails(int status, const std::string& body) {
    service_.route("POST", std::string(kModelPath), tavrin::testing::FakeReply::http(status, body));
  }
  // The request bodies the model service received, in order.
  std::vector<nlohmann::json> model_requests() { return ai::testing::request_bodies(service_, kModelPath); }

  std::shared_ptr<FilesServices> make_services() {
    using namespace std::chrono_literals;
    auto made = std::make_shared<FilesServices>();
    ai::testing::use_claude_service(made->ai, vault_, service_);
    made->scan.download_phase = 2s;
    made->ask.body_download = 2s;
    return made;
  }
  ipc::CommandTable table() {
    ipc::CommandTable made;
    add_files_commands(made, services_);
    return made;
  }

  std::uint32_t uid_ = 0;
  tavrin::testing::HttpFake service_{tavrin::testing::HttpFake::Mode::Tls};
  platform::FakeSecretVault vault_;
  std::shared_ptr<FilesServices> services_ = make_services();
  ipc::testing::DispatchHarness harness_{table()};
};

}  // namespace tavrin::files::testing
