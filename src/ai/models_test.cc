/*
 * Runs the openrouter_models and ollama_models commands against fake HTTP servers and compares
 * replies and recorded requests, then hands bodies straight to tool_models_from_catalog and
 * ollama_show_has_tools. A command test first sets routes on a fake, then issues the command
 * through AiCommandEnv, then inspects what came back. The OpenRouter tests use the environment's
 * own service fake, while the Ollama tests start a plain HTTP server and pass its address as the
 * command's url argument. Two tests have detail handlers that block on a condition variable, so
 * that overlapping requests can be counted under a shared mutex.
 */
#include "ai/models.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "ai/commands_test_env.h"
#include "accounts/secrets.h"
#include "core/json.h"

namespace tavrin::ai {
namespace {

using tavrin::testing::FakeReply;
using tavrin::testing::FakeRequest;
using tavrin::testing::HttpFake;
using testing::AiCommandEnv;

// The catalogue as the service writes it (members trimmed to a few of each model's).
const char* const kCatalog = R"json({"data":[
  {"id":"anthropic/claude-sonnet-4","canonical_slug":"anthropic/claude-4-sonnet-20250522","name":"Anthropic: Claude Sonnet 4",
   "created":1747930371,"context_length":1000000,"architecture":{"modality":"text+image->text","input_modalities":["image","text","file"]},
   "pricing":{"prompt":"0.000003","completion":"0.000015"},"top_provider":{"context_length":1000000,"is_moderated":true},
   "per_request_limits":null,"supported_parameters":["include_reasoning","max_tokens","reasoning","temperature","tool_choice","tools","top_k"]},
  {"id":"sao10k/l3-euryale-70b","name":"Sao10k: Llama 3 Euryale 70B v2.1","created":1718668800,
   "supported_parameters":["frequency_penalty","max_tokens","temperature","top_p"]},
  {"id":"openrouter/auto","name":"Auto Router","created":1699401600,"pricing":{"prompt":"-1","completion":"-1"}},
  {"id":"mistralai/mistral-small","name":"Mistral: Small","supported_parameters":["tool_choice","Tools","tools_"]},
  {"id":"qwen/qwen3-32b","name":"Qwen: Qwen3 32B","supported_parameters":["tools"],"description":"Qwen3-32B is a dense model"},
  {"id":"anthropic/claude-sonnet-4","name":"Anthropic: Claude Sonnet 4 (again)","supported_parameters":["tools"]}
]})json";

// Only an exact, case-sensitive "tools" entry counts. The catalogue holds near misses for this:
// mistral-small lists "tool_choice", "Tools" and "tools_" and is left out, as is openrouter/auto,
// which has no parameter list. The repeated claude-sonnet-4 id appears twice in the reply, so
// equal ids are not merged.
TEST(OpenRouterModelsCommand, ListsTheCatalogueModelsThatTakeToolsInTheServicesOrder) {
  AiCommandEnv env;
  // A key is stored so that the missing Authorization header checked below proves something;
  // without a key the header could be absent for that reason alone.
  ASSERT_TRUE(accounts::store_secret(env.vault, "openrouter_api_key", "sk-or-secret"));
  env.service.route("GET", "/api/v1/models", FakeReply::http(200, kCatalog));
  auto reply = env.call("openrouter_models");
  // The last piece needs the json delimiter because its text contains (again) followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(reply.json_text(),
            R"([{"id":"anthropic/claude-sonnet-4","name":"Anthropic: Claude Sonnet 4"},)"
            R"({"id":"qwen/qwen3-32b","name":"Qwen: Qwen3 32B"},)"
            R"json({"id":"anthropic/claude-sonnet-4","name":"Anthropic: Claude Sonnet 4 (again)"}])json");
  auto requests = env.service.requests();
  // One request is the whole exchange: the tool decision comes from the list itself, with no
  // further lookup per model.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/models");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt) << "the catalogue is public";
}

// One environment serves all cases, so each pass relies on its new route for /api/v1/models taking
// the place of the previous one.
TEST(OpenRouterModelsCommand, Failures) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string code;
    std::string message;  // empty: any non-empty text
  };
  // A bad status yields a fixed text with the code and reason phrase, whatever the body says. A
  // 200 whose body can't be read is "ai", and one entry without a name spoils the list even though
  // the entry before it is complete. The cut-short case promises 500 bytes and sends 9, which is
  // still "ai" because a status line arrived; only the wholly empty answer is "network".
  const Case kCases[] = {
      {"not found", FakeReply::http(404, R"({"error":{"message":"Not Found"}})"), "ai",
       "could not load the model list: 404 Not Found"},
      {"overloaded", FakeReply::http(503, ""), "ai", "could not load the model list: 503 Service Unavailable"},
      {"unregistered status", FakeReply::http(599, ""), "ai", "could not load the model list: 599 <unknown status code>"},
      {"model without a name", FakeReply::http(200, R"({"data":[{"id":"a","name":"A","supported_parameters":["tools"]},{"id":"b"}]})"),
       "ai", ""},
      {"no data", FakeReply::http(200, R"({"models":[]})"), "ai", ""},
      {"not JSON", FakeReply::http(200, "<html>busy</html>"), "ai", ""},
      {"body cut short", FakeReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"data\":["), "ai", ""},
      {"no answer", FakeReply::raw(""), "network", ""},
  };
  AiCommandEnv env;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    env.service.route("GET", "/api/v1/models", c.reply);
    auto reply = env.call("openrouter_models");
    // ASSERT leaves the test at the first reply that is not an error, since the error fields
    // compared next mean nothing for another kind.
    ASSERT_EQ(reply.kind, ipc::Reply::Kind::Error) << reply.json_text();
    EXPECT_EQ(reply.error.code, c.code);
    if (c.message.empty()) {
      EXPECT_FALSE(reply.error.message.empty());
    } else {
      EXPECT_EQ(reply.error.message, c.message);
    }
  }
}

// An Ollama server on plain HTTP: the installed models and each model's details by name.
struct OllamaServer {
  HttpFake http{HttpFake::Mode::Plain};

  // Call this before models(), as it sets both routes the command uses. The details map is moved
  // into the handler, which therefore owns it after serve returns. A name missing from the map
  // gets a 404 with a JSON error body.
  void serve(std::string tags, std::map<std::string, FakeReply> details) {
    http.route("GET", "/api/tags", FakeReply::http(200, std::move(tags)));
    http.route("POST", "/api/show", [details = std::move(details)](const FakeRequest& request) {
      auto name = nlohmann::json::parse(request.body).at("model").get<std::string>();
      auto it = details.find(name);
      return it == details.end() ? FakeReply::http(404, R"({"error":"model not found"})") : it->second;
    });
  }

  // The command's reply for the address the user typed.
  ipc::Reply models(AiCommandEnv& env, const std::string& typed) { return env.call("ollama_models", {{"url", typed}}); }
};

// Builds a tag list in which the entries differ only by name and nothing mentions tools, so a
// model can be kept or dropped only because of its /api/show answer.
std::string tags_of(std::initializer_list<const char*> names) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const char* name : names) {
    models.push_back({{"name", name},
                      {"model", name},
                      {"modified_at", "2026-11-02T09:14:31.52718+01:00"},
                      {"size", 4920753328},
                      {"digest", "46e0c10c039e019119339687c3c1757cc81b9da49709a3b3924863ba87ca666e"},
                      {"details", {{"format", "gguf"}, {"family", "llama"}, {"parameter_size", "8.0B"}}}});
  }
  // The nested braces form an object, not an array, because the inner pair starts with a string.
  return core::dump_json(nlohmann::ordered_json{{"models", models}});
}

// The argument is JSON text pasted in unquoted. show(nullptr) leaves the member out, while
// show("[]") sends it empty. The body stays without its closing brace until the return, so that
// the member can still be added.
FakeReply show(const char* capabilities_json) {
  std::string body = R"({"license":"LLAMA 3.1 COMMUNITY LICENSE","modelfile":"FROM /models/blob","parameters":"stop \"<|eot_id|>\"",)"
                     R"("details":{"format":"gguf","family":"llama"},"model_info":{"general.architecture":"llama"})";
  if (capabilities_json != nullptr) body += std::string(R"(,"capabilities":)") + capabilities_json;
  return FakeReply::http(200, body + "}");
}

// A model whose details can't be read, by broken JSON (broken:1) or a dropped connection (gone:1),
// is left out without failing the command, as long as others answer.
TEST(OllamaModelsCommand, KeepsTheInstalledModelsThatTakeTools) {
  AiCommandEnv env;
  OllamaServer ollama;
  ollama.serve(tags_of({"llama3.1:8b", "gemma2:2b", "nomic-embed-text:latest", "qwen3:8b", "mistral:7b", "broken:1",
                        "gone:1"}),
               {{"llama3.1:8b", show(R"(["completion","tools"])")},
                {"gemma2:2b", show(R"(["completion"])")},
                {"nomic-embed-text:latest", show(nullptr)},
                {"qwen3:8b", show(R"(["completion","tools","thinking"])")},
                {"mistral:7b", FakeReply::http(500, R"({"capabilities":["tools"]})")},
                {"broken:1", FakeReply::http(200, "{\"capabilities\":")},
                {"gone:1", FakeReply::raw("")}});
  // The typed address has spaces around it, a "/v1" and a final slash. All must go before
  // "/api/tags" is appended, or the request would miss the route.
  auto reply = ollama.models(env, "  " + ollama.http.base_url() + "/v1/ ");
  // The details are read whatever their status.
  EXPECT_EQ(reply.json_text(),
            R"([{"id":"llama3.1:8b","name":"llama3.1:8b"},{"id":"qwen3:8b","name":"qwen3:8b"},)"
            R"({"id":"mistral:7b","name":"mistral:7b"}])");
  auto requests = ollama.http.requests();
  // One tag list plus seven details, one for each installed model.
  ASSERT_EQ(requests.size(), 8u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /api/tags");
  // Detail requests may arrive in any order, so bodies are compared as a set. Seven distinct
  // bodies from seven requests also show that no model was asked about twice.
  std::set<std::string> asked;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method + " " + requests[i].target, "POST /api/show");
    asked.insert(requests[i].body);
  }
  EXPECT_TRUE(asked.contains(R"({"model":"nomic-embed-text:latest"})"));
  EXPECT_EQ(asked.size(), 7u);
}

TEST(OllamaModelsCommand, DetailRequestsAreAllInFlightTogether) {
  // Each detail answer waits until every detail request has arrived; asked one after another, the
  // first would wait in vain and report no tools.
  AiCommandEnv env;
  OllamaServer ollama;
  const std::vector<std::string> names = {"a:1", "b:1", "c:1", "d:1", "e:1"};
  ollama.http.route("GET", "/api/tags", FakeReply::http(200, tags_of({"a:1", "b:1", "c:1", "d:1", "e:1"})));
  std::mutex mutex;
  std::condition_variable all_arrived;
  std::size_t arrived = 0;
  ollama.http.route("POST", "/api/show", [&](const FakeRequest&) {
    std::unique_lock lock(mutex);
    ++arrived;
    all_arrived.notify_all();
    // Waiting releases the mutex, which lets the other handlers in to raise the counter. Asked in
    // sequence, the first four requests would time out with the counter at 1 to 4 and report no
    // tools; only the fifth would see 5, leaving one model in the reply instead of five.
    bool together = all_arrived.wait_for(lock, std::chrono::seconds(4), [&] { return arrived == names.size(); });
    return together ? show(R"(["tools"])") : show("[]");
  });
  auto reply = ollama.models(env, ollama.http.base_url());
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  EXPECT_EQ(reply.value.size(), names.size());
}

TEST(OllamaModelsCommand, AServerWithManyModelsGetsABoundedNumberOfDetailRequestsAtOnce) {
  // A detail answer waits (up to 2 s) until every request has arrived: unbounded, all forty would
  // be in flight together; bounded, the first 32 wait out the time and the last 8 go straight.
  AiCommandEnv env;
  OllamaServer ollama;
  std::vector<std::string> names;
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (int i = 0; i < 40; ++i) {
    names.push_back("model-" + std::to_string(i) + ":latest");
    models.push_back({{"name", names.back()}});
  }
  ollama.http.route("GET", "/api/tags", FakeReply::http(200, core::dump_json(nlohmann::ordered_json{{"models", models}})));
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t in_flight = 0;
  std::size_t arrived = 0;
  std::size_t peak = 0;
  ollama.http.route("POST", "/api/show", [&](const FakeRequest&) {
    std::unique_lock lock(mutex);
    // Counted under the lock before waiting, so peak records the largest number of handlers that
    // were inside at once.
    peak = std::max(peak, ++in_flight);
    ++arrived;
    changed.notify_all();
    // The result of the wait is ignored on purpose: a handler that times out still reports tools,
    // so the bound shows in peak and not as models lost from the reply.
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return arrived == names.size(); });
    --in_flight;
    return show(R"(["tools"])");
  });
  auto reply = ollama.models(env, ollama.http.base_url());
  ASSERT_EQ(reply.kind, ipc::Reply::Kind::Value) << reply.json_text();
  ASSERT_EQ(reply.value.size(), names.size());
  // Details finish in whatever order the threads wake, so the reply has to be arranged by the tag
  // list and not by completion.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(reply.value[i]["id"], names[i]) << "the tags' order";
  // The handlers write peak on the server's side, so it is read under the same mutex.
  std::lock_guard lock(mutex);
  // Equality checks both directions: a higher value means the bound failed, a lower one that fewer
  // requests overlapped than allowed.
  EXPECT_EQ(peak, 32u);
}

// An empty result and an unreachable server are kept apart. A missing "models" member gives an
// empty list, but when every detail request goes unanswered the command reports ai_unreachable,
// although the tag list itself arrived.
TEST(OllamaModelsCommand, EmptyAndFailedAnswers) {
  struct Case {
    const char* name;
    std::optional<FakeReply> tags;  // none: nothing listens at the address
    std::map<std::string, FakeReply> details;
    std::string expected;  // exact reply text, or only the code when it starts with "code:"
  };
  const Case kCases[] = {
      {"no models installed", FakeReply::http(200, R"({"models":[]})"), {}, "[]"},
      {"no models member", FakeReply::http(200, "{}"), {}, "[]"},
      {"none takes tools", FakeReply::http(200, tags_of({"gemma2:2b"})), {{"gemma2:2b", show(R"(["completion"])")}}, "[]"},
      {"not listening", std::nullopt, {}, R"({"code":"ai_unreachable","message":"Ollama is not responding"})"},
      {"no detail answered", FakeReply::http(200, tags_of({"a:1", "b:1"})),
       {{"a:1", FakeReply::raw("")}, {"b:1", FakeReply::raw("")}},
       R"({"code":"ai_unreachable","message":"Ollama is not responding"})"},
      {"tag list refused", FakeReply::http(500, R"({"error":"boom"})"), {},
       R"({"code":"ai","message":"unexpected response from Ollama: 500 Internal Server Error"})"},
      {"tag without a name", FakeReply::http(200, R"({"models":[{"model":"x"}]})"), {}, "code:ai"},
      {"tag list not JSON", FakeReply::http(200, "404 page not found"), {}, "code:ai"},
  };
  AiCommandEnv env;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps routes and recorded requests from carrying over.
    OllamaServer ollama;
    std::string address = ollama.http.base_url() + "/v1";
    if (c.tags) {
      ollama.http.route("GET", "/api/tags", *c.tags);
      ollama.http.route("POST", "/api/show", [details = c.details](const FakeRequest& request) {
        // A name absent from the table makes at() throw, so a case has to list details for each
        // tag that will be asked about.
        return details.at(nlohmann::json::parse(request.body).at("model").get<std::string>());
      });
    } else {
      address = testing::closed_loopback_url(HttpFake::Mode::Plain);
    }
    auto reply = ollama.models(env, address);
    // Exact replies start with "[" or "{", so the prefix can't be mistaken for one. "code:ai"
    // compares only "ai", the text after the five prefix characters.
    if (c.expected.starts_with("code:")) {
      EXPECT_EQ(reply.error.code, c.expected.substr(5)) << reply.json_text();
    } else {
      EXPECT_EQ(reply.json_text(), c.expected);
    }
  }
}

TEST(ModelListDecoding, RequiredMembersAndListKinds) {
  struct Case {
    const char* body;
    bool readable;
  };
  // A missing supported_parameters is readable, but one of the wrong kind, a string or an array
  // holding a number, makes the whole body unreadable. A null name counts the same as a missing
  // one.
  const Case kCatalogCases[] = {
      {R"({"data":[]})", true},
      {R"({"data":[{"id":"a","name":"A","supported_parameters":["tools"],"extra":{"x":1}}]})", true},
      {R"({"data":[{"id":"a","name":"A"}]})", true},
      {R"({"data":[{"name":"A"}]})", false},
      {R"({"data":[{"id":"a","name":null}]})", false},
      {R"({"data":{}})", false},
      {R"({"data":[{"id":"a","name":"A","supported_parameters":"tools"}]})", false},
      {R"({"data":[{"id":"a","name":"A","supported_parameters":[1]}]})", false},
      {R"([])", false},
  };
  for (const auto& c : kCatalogCases) {
    SCOPED_TRACE(c.body);
    auto models = tool_models_from_catalog(c.body);
    EXPECT_EQ(models.has_value(), c.readable);
    if (!models) {
      EXPECT_EQ(models.error().code(), "ai");
    }
  }
  // Readable doesn't mean listed: a model without a parameter list decodes fine and is then
  // filtered out.
  auto without_tools = tool_models_from_catalog(R"({"data":[{"id":"a","name":"A"}]})");
  ASSERT_TRUE(without_tools);
  EXPECT_TRUE(without_tools->empty());

  // Each fallback is the opposite of the expected value, so a body that failed to decode can't
  // pass as the right answer.
  EXPECT_EQ(ollama_show_has_tools(R"({"capabilities":["completion","tools"]})").value_or(false), true);
  EXPECT_EQ(ollama_show_has_tools(R"({"capabilities":["TOOLS"]})").value_or(true), false);
  EXPECT_EQ(ollama_show_has_tools(R"({"error":"model 'x' not found"})").value_or(true), false);
  // A null list is an error, unlike the absent one in the line before, which reads as "no tools".
  EXPECT_FALSE(ollama_show_has_tools(R"({"capabilities":null})"));
}

}  // namespace
}  // namespace tavrin::ai
