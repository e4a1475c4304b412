// Test-only: a dispatcher over the triage commands on a fresh migrated store, a stand-in file
// dialog installed, the product AI pointed at a loopback HTTPS service that speaks the Anthropic
// Messages stream, and helpers that put accounts, folders, messages and bodies into the store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "accounts/secrets.h"
#include "ai/product_test_env.h"
#include "platform/file_chooser.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/settings.h"
#include "store/test_support.h"
#include "support/http_fake.h"
#include "support/test_ca.h"
#include "triage/commands.h"

namespace tavrin::triage::testing {

inline ipc::CommandTable triage_table(std::shared_ptr<const TriageServices> services) {
  ipc::CommandTable table;
  add_triage_commands(table, std::move(services));
  return table;
}

inline constexpr std::string_view kModelPath = "/anthropic/v1/messages";

// Answers the path set by answer() (nothing: the user closed the dialog) or the error set by
// fail_with(), and records how it was asked.
class FakeChooser final : public platform::FileChooser {
 public:
  core::Result<std::optional<std::filesystem::path>> choose_file_path(std::string_view default_name,
                                                                      std::string_view extension,
                                                                      bool open_mode) override {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::string(default_name) + "|" + std::string(extension) +
                     (open_mode ? "|open" : "|save"));
    if (failure_) return *failure_;
    return answer_;
  }
  void answer(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(path);
  }
  void fail_with(core::AppError error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> answer_;
  std::optional<core::AppError> failure_;
  std::vector<std::string> asked_;
};

class TriageTest : public ::testing::Test, protected store::testing::StoreRows {
 protected:
  TriageTest() { platform::set_file_chooser(chooser_); }
  ~TriageTest() override { platform::set_file_chooser(nullptr); }

  store::Db& db() override { return harness_.shell().state->db; }
  const std::filesystem::path& dir() const { return harness_.dir(); }

  ipc::Reply call(const std::string& name, nlohmann::json args) {
    return harness_.answer(name, std::move(args));
  }

  std::int64_t add_mail(const std::string& account, std::int64_t folder, std::uint32_t uid,
                        std::int64_t date, const std::string& from = "bob@example.org") {
    return store_mail(account, folder, uid, date, "Subject", from);
  }

  // The product AI is Claude with a stored key.
  void use_claude() {
    w([&](store::Connection& c) {
      return store::write_setting(c, "tavrin_ai_provider", "claude");
    });
    if (!accounts::store_secret(vault_, ai::kClaudeKeySecret, "sk-ant-test"))
      throw std::runtime_error("vault");
  }
  // Every model request is answered with `text` as one complete text stream.
  void model_answers(const std::string& text) {
    service_.route(
        "POST", std::string(kModelPath),
        tavrin::testing::FakeReply::streamed(200, ai::testing::kEventStreamHeaders,
                                             {ai::testing::anthropic_stream({text}, "end_turn")}));
  }
  // The request bodies the model service received, in order.
  std::vector<nlohmann::json> model_requests() { return ai::testing::request_bodies(service_, kModelPath); }

  std::shared_ptr<TriageServices> make_services() {
    using namespace std::chrono_literals;
    auto made = std::make_shared<TriageServices>();
    ai::testing::use_claude_service(made->ai, vault_, service_);
    made->timeouts.engine_request = 2s;
    return made;
  }

  tavrin::testing::HttpFake service_{tavrin::testing::HttpFake::Mode::Tls};
  platform::FakeSecretVault vault_;
  std::shared_ptr<TriageServices> services_ = make_services();
  std::shared_ptr<FakeChooser> chooser_ = std::make_shared<FakeChooser>();
  ipc::testing::DispatchHarness harness_{triage_table(services_)};
};

}  // namespace tavrin::triage::testing
