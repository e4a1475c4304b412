// Test-only: the environment of the streamed assistant commands. A dispatcher over a migrated
// store with the commands registered against a fake vault and one loopback HTTPS model service
// (the Anthropic API at "/v1", OpenAI-compatible services at "/api/v1"), the accounts "a1" and
// "a2", and helpers that store folders, messages, bodies, attachments (their cached files in the
// test's folder), settings and keys. Included only by *_test.cc files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_config.h"
#include "assistant/commands.h"
#include "assistant/completion_commands.h"
#include "assistant/recorded_channel.h"
#include "ipc/test_harness.h"
#include "platform/fake/fake_secret_vault.h"
#include "store/settings.h"
#include "store/test_support.h"
#include "support/answer_limits.h"
#include "support/http_fake.h"
#include "support/test_ca.h"

namespace tavrin::assistant::testing {

struct AttachmentSpec {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::string bytes{};                 // the cached file's content
  std::optional<std::int64_t> size{};  // the stored size; the content's length when absent
  bool downloaded = true;              // false: no cached file (NULL cache_path)
  bool is_inline = false;
};

inline const std::vector<std::pair<std::string, std::string>> kSseHeaders = {{"Content-Type", "text/event-stream"}};
inline std::string sse(const std::string& data) { return "data: " + data + "\n\n"; }
// One Anthropic text delta and one OpenAI-compatible content chunk.
inline std::string anthropic_text(const std::string& text) {
  return sse(nlohmann::json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}
                 .dump());
}
inline std::string openai_text(const std::string& text) {
  return sse(nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump());
}
// What ends a whole answer of each API.
inline const std::string kAnthropicEnd = sse(std::string(R"({"type":"message_stop"})"));
inline const std::string kOpenAiEnd = sse(std::string("[DONE]"));

class StreamsFixture : public ::testing::Test {
 protected:
  AssistantServices services() {
    AssistantServices s{.vault = &vault_, .models = {}};
    s.models.transport.connect = tavrin::testing::kAnsweredStep;
    s.models.transport.read = tavrin::testing::kAnsweredStep;
    s.models.transport.extra_trust_anchor = tavrin::testing::test_ca().ca_cert;
    s.models.transport.anthropic_base_url = service_.base_url() + "/v1";
    s.models.transport.openrouter_base_url = service_.base_url() + "/api/v1";
    s.models.overload_wait = std::chrono::milliseconds(10);
    return s;
  }

  ipc::CommandTable table() {
    ipc::CommandTable t;
    t.add("ai_cancel", ipc::Placement::InPlace, {"requestId"}, &ai_cancel);
    add_stream_commands(t, std::make_shared<const AssistantServices>(services()));
    return t;
  }

  state::AppState& state() { return *harness_.shell().state; }
  store::Db& db() { return state().db; }

  template <class F>
  auto must(F&& f) {
    return store::testing::must(db().with_conn(std::forward<F>(f)));
  }

  void SetUp() override {
    must([](store::Connection& c) { return store::insert_account(c, store::testing::make_account("a1", "me@example.org")); });
    must([](store::Connection& c) { return store::insert_account(c, store::testing::make_account("a2", "me@example.net")); });
  }

  void folder(const std::string& name, const std::string& account, std::optional<std::string> role) {
    folders_[name] = must([&](store::Connection& c) -> core::Result<std::int64_t> {
      TV_TRY(c.execute("INSERT INTO folders (account_id, imap_name, role, display_name) VALUES (?1, ?2, ?3, ?2)",
                       account, name, role));
      return c.last_insert_rowid();
    });
    folder_accounts_[name] = account;
  }

  // Stores a message; `reply_to` names an earlier message of the same conversation.
  std::int64_t mail(const std::string& name, const std::string& folder_name, std::optional<std::string> subject,
                    std::int64_t date, std::optional<std::string> reply_to = std::nullopt,
                    std::string from = "bob@example.org", std::optional<std::string> from_name = std::nullopt,
                    bool is_read = false) {
    auto m = store::testing::make_message(folder_accounts_.at(folder_name), folders_.at(folder_name), ++uid_, name,
                                          std::move(subject), date, std::move(from));
    m.from_name = std::move(from_name);
    m.is_read = is_read;
    if (reply_to) {
      m.in_reply_to = "<" + *reply_to + ">";
      m.references_ids = {"<" + *reply_to + ">"};
    }
    auto stored = must([&](store::Connection& c) { return store::store_message(c, m, false); });
    if (!stored) throw std::runtime_error("message was already stored");
    ids_[name] = stored->message_id;
    return stored->message_id;
  }

  void body(std::int64_t message_id, std::optional<std::string> text, std::optional<std::string> html = std::nullopt) {
    must([&](store::Connection& c) { return store::store_body(c, message_id, html, text, "", {}); });
  }

  void attach(std::int64_t message_id, const AttachmentSpec& spec) {
    std::optional<std::string> path;
    if (spec.downloaded) {
      // Downloaded files live in the data folder's attachment cache, the only place they are read from.
      path = (state().data_dir / "attachments" / ("file-" + std::to_string(++files_))).string();
      tavrin::testing::write_file(*path, spec.bytes);
    }
    const std::int64_t size = spec.size.value_or(static_cast<std::int64_t>(spec.bytes.size()));
    must([&](store::Connection& c) {
      return c.execute(
          "INSERT INTO attachments (message_id, part_id, filename, mime_type, size, is_inline, cache_path) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          message_id, std::to_string(++parts_), spec.filename, spec.mime_type, size, spec.is_inline ? 1 : 0, path);
    });
  }

  void setting(std::string_view key, std::string_view value) {
    must([&](store::Connection& c) { return store::write_setting(c, key, value); });
  }
  std::optional<std::string> stored_setting(std::string_view key) {
    return must([&](store::Connection& c) { return store::read_setting(c, key); });
  }

  // An Anthropic key, or an OpenRouter key with that provider chosen.
  void anthropic_key() { vault_.put_raw("anthropic_api_key", "sk-ant"); }
  void openrouter_key() {
    vault_.put_raw("openrouter_api_key", "sk-or");
    setting("ai_provider", "openrouter");
  }

  // Answers the scripted replies in turn, the last one for every later request.
  void script(const std::string& path, std::vector<tavrin::testing::FakeReply> replies) {
    auto shared = std::make_shared<std::vector<tavrin::testing::FakeReply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    service_.route("POST", path, [shared, next](const tavrin::testing::FakeRequest&) {
      const std::size_t i = (*next)++;
      return (*shared)[std::min(i, shared->size() - 1)];
    });
  }
  void answer_anthropic(const std::vector<std::string>& pieces) {
    std::string events;
    for (const auto& p : pieces) events += anthropic_text(p);
    events += kAnthropicEnd;
    script("/v1/messages", {tavrin::testing::FakeReply::streamed(200, kSseHeaders, {events})});
  }

  std::vector<nlohmann::json> request_bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : service_.requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // Calls a streamed command with a recorded channel; answers the reply and, once the command
  // succeeded, waits for the stream's end.
  ipc::Reply stream_call(const std::string& name, nlohmann::json args, RecordedChannel& page) {
    args["requestId"] = "req-" + std::to_string(++requests_);
    args["channel"] = {{"channelId", requests_}};
    auto reply = harness_.answer(name, std::move(args), [&page](const nlohmann::json&) { return page.channel; });
    if (reply.kind == ipc::Reply::Kind::Value) page.wait_for_end();
    return reply;
  }

  tavrin::testing::HttpFake service_{tavrin::testing::HttpFake::Mode::Tls};
  platform::FakeSecretVault vault_;
  ipc::testing::DispatchHarness harness_{table()};
  std::map<std::string, std::int64_t> folders_;
  std::map<std::string, std::string> folder_accounts_;
  std::map<std::string, std::int64_t> ids_;
  std::uint32_t uid_ = 0;
  int files_ = 0;
  int parts_ = 0;
  int requests_ = 0;
};

}  // namespace tavrin::assistant::testing
