// What the tests of the AI key and model-list commands share: the six commands in a dispatcher
// over a migrated store, a fake vault, and one loopback HTTPS service standing in for both the
// Anthropic and the OpenRouter API (at "/v1" and "/api/v1"). Test-only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ai/commands.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/settings.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::ai::testing {

using namespace std::chrono_literals;

// Both APIs at `base_url` (the loopback service's https://localhost:<port>).
inline AiTransport loopback_transport(const std::string& base_url) {
  AiTransport transport;
  transport.connect = tavrin::testing::kAnsweredStep;
  transport.read = tavrin::testing::kAnsweredStep;
  transport.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
  transport.anthropic_base_url = base_url + "/v1";
  transport.openrouter_base_url = base_url + "/api/v1";
  return transport;
}

// An address on the loopback interface where nothing listens any more.
inline std::string closed_loopback_url(tavrin::testing::HttpFake::Mode mode) {
  tavrin::testing::HttpFake gone(mode);
  return gone.base_url();
}

inline ipc::CommandTable ai_table(platform::SecretVault& vault, const AiTransport& transport) {
  ipc::CommandTable table;
  add_ai_commands(table, std::make_shared<const AiServices>(AiServices{.vault = &vault, .transport = transport}));
  return table;
}

// A loopback service that takes every Anthropic and OpenRouter key it is asked to check, for tests
// of the program in a window: `commands` puts the program's AI key commands on it, keeping the keys
// in `vault`.
struct KeyCheckingService {
  KeyCheckingService() {
    service.route("GET", "/v1/models", tavrin::testing::FakeReply::http(200, R"({"data":[]})"));
    service.route("GET", "/api/v1/key", tavrin::testing::FakeReply::http(200, R"({"data":{}})"));
  }

  std::function<void(ipc::CommandTable&)> commands(platform::SecretVault& vault) const {
    return [&vault, transport = loopback_transport(service.base_url())](ipc::CommandTable& table) {
      for (const char* name : {"ai_key_status", "ai_set_key", "ai_set_custom", "ai_clear_key",
                               "openrouter_models", "ollama_models"}) {
        table.remove(name);
      }
      add_ai_commands(table, std::make_shared<const AiServices>(
                                 AiServices{.vault = &vault, .transport = transport}));
    };
  }

  tavrin::testing::HttpFake service{tavrin::testing::HttpFake::Mode::Tls};
};

struct AiCommandEnv {
  tavrin::testing::HttpFake service{tavrin::testing::HttpFake::Mode::Tls};
  platform::FakeSecretVault vault;
  ipc::testing::DispatchHarness harness{ai_table(vault, loopback_transport(service.base_url()))};

  ipc::Reply call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    return harness.answer(std::move(name), std::move(args));
  }

  std::optional<std::string> setting(std::string_view key) {
    auto value = harness.shell().state->db.with_conn(
        [key](store::Connection& conn) { return store::read_setting(conn, key); });
    EXPECT_TRUE(value) << value.error().debug();
    return value ? *value : std::nullopt;
  }

  void put_setting(std::string_view key, std::string_view value) {
    auto written = harness.shell().state->db.with_conn(
        [&](store::Connection& conn) { return store::write_setting(conn, key, value); });
    ASSERT_TRUE(written) << written.error().debug();
  }
};

}  // namespace tavrin::ai::testing
