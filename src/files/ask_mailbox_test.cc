#include "files/ask_mailbox.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/files_fixture.h"

namespace tavrin::files {
namespace {

TEST(AskMailboxReading, SearchPlans) {
  struct Case {
    const char* reply;
    std::optional<std::vector<std::string>> queries;  // none: unreadable
  };
  const std::vector<Case> cases = {
      {R"(Here you go: {"queries":["invoice from Ghent office","",""]} thanks)", {{"invoice from Ghent"}}},
      {R"({"queries":[" a\u3000b  c d ","x","y","z"],"note":1})", {{"a b c", "x", "y"}}},
      {R"({"queries":[]})", {{}}},
      {"no braces at all", std::nullopt},
      {R"(} before {)", std::nullopt},
      {R"({"queries":"one"})", std::nullopt},
      {R"({"queries":["one",2]})", std::nullopt},
      {R"({"other":[]})", std::nullopt},
      {R"({"queries":["a"]} {"queries":["b"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto plan = extract_search_plan(c.reply);
    ASSERT_EQ(plan.has_value(), c.queries.has_value());
    if (plan) {
      EXPECT_EQ(plan_queries(*plan), *c.queries);
    }
  }
  EXPECT_EQ(fallback_query("  when   is the\tlease due?"), "when is the");
}

TEST(AskMailboxReading, ProposedAnswers) {
  struct Case {
    const char* reply;
    bool readable;
    std::vector<std::uint64_t> sources;
  };
  const std::vector<Case> cases = {
      {R"(```json {"answer":"Yes","sources":[3,1,3,99]} ```)", true, {3, 1, 3, 99}},
      {R"({"answer":"No","sources":[]})", true, {}},
      {R"({"answer":"No","sources":[1.0]})", false, {}},
      {R"({"answer":"No","sources":[-1]})", false, {}},
      {R"({"answer":"No","sources":["1"]})", false, {}},
      {R"({"answer":"No"})", false, {}},
      {R"({"answer":7,"sources":[]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto answer = extract_proposed_answer(c.reply);
    ASSERT_EQ(answer.has_value(), c.readable);
    if (answer) {
      EXPECT_EQ(answer->sources, c.sources);
    }
  }
}

class AskMailboxTest : public testing::FilesTest {
 protected:
  AskMailboxTest() {
    add_account("acc", "me@example.org");
    inbox_ = add_folder("acc", "INBOX", std::nullopt);
    use_claude();
  }

  nlohmann::ordered_json ask(const std::string& question) {
    return ok("tavrin_ask_mailbox", {{"accountId", "acc"}, {"question", question}});
  }
  // The excerpts shown to the model in the answer request.
  nlohmann::json shown() {
    const auto requests = model_requests();
    if (requests.size() < 2) return nullptr;
    return nlohmann::json::parse(requests[1]["messages"][0]["content"].get<std::string>());
  }

  std::int64_t inbox_ = 0;
};

TEST_F(AskMailboxTest, RefusedBeforeAnyModelRequest) {
  EXPECT_EQ(failure("tavrin_ask_mailbox", {{"accountId", "acc"}, {"question", " \n\t "}}),
            "tavrin: Enter a question about this mailbox");
  EXPECT_EQ(failure("tavrin_ask_mailbox", {{"accountId", "gone"}, {"question", "When?"}}),
            "account: Select a connected mailbox");
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(AskMailboxTest, AnswersFromNumberedEmailAndFileExcerptsWithTheCitedSources) {
  const auto invoice = add_mail("acc", inbox_, 1'700'000'000, "Invoice from Ghent office");
  put_body(invoice, "Invoice 42 is due on the first of May.");
  add_mail("acc", inbox_, 1'700'000'100, "Lunch plans");
  const auto file = add_attachment(invoice, "invoice.pdf", "application/pdf", std::nullopt);
  put_file_text(file, "Invoice from Ghent office, amount 300 euros");
  sql("UPDATE tavrin_files SET author = 'Ines' WHERE attachment_id = " + std::to_string(file));
  model_answers({R"(Sure. {"queries":["invoice from Ghent office","",""]})",
                 R"({"answer":"  Invoice 42 is due on 1 May.  ","sources":[2,1,2,99]})"});

  const auto answer = ask("  When is the Ghent invoice due?  ");

  const auto requests = model_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["messages"][0]["content"], "When is the Ghent invoice due?");
  EXPECT_NE(requests[0]["system"].dump().find("Generate up to three short mailbox search queries"), std::string::npos);
  EXPECT_EQ(requests[1]["messages"][0]["content"].get<std::string>(),
            R"({"question":"When is the Ghent invoice due?","source_excerpts":[)"
            R"({"date":1700000000,"excerpt":"Invoice 42 is due on the first of May.","kind":"email","ref":1,)"
            R"("sender":"bob@example.org","subject":"Invoice from Ghent office"},)"
            R"({"author":"Ines","date":1700000000,"email_subject":"Invoice from Ghent office",)"
            R"("excerpt":"Invoice from Ghent office, amount 300 euros","kind":"attachment","name":"invoice.pdf",)"
            R"("ref":2,"sender":"bob@example.org"}]})");

  const auto thread = answer["sources"][0]["threadId"];
  const nlohmann::ordered_json expected = {
      {"text", "Invoice 42 is due on 1 May."},
      {"sources",
       {{{"messageId", invoice}, {"folderId", inbox_}, {"threadId", thread}, {"title", "Invoice from Ghent office"},
         {"sender", "bob@example.org"}, {"date", 1'700'000'000}, {"attachmentId", nullptr}},
        {{"messageId", invoice}, {"folderId", inbox_}, {"threadId", thread}, {"title", "invoice.pdf"},
         {"sender", "bob@example.org"}, {"date", 1'700'000'000}, {"attachmentId", file}}}}};
  EXPECT_EQ(answer.dump(), expected.dump());
}

TEST_F(AskMailboxTest, PlanWithoutQueriesShowsTheNewestMailAndNoFiles) {
  for (int i = 0; i < 7; ++i) add_mail("acc", inbox_, 1'700'000'000 + i, "Note " + std::to_string(i));
  add_attachment(add_mail("acc", inbox_, 1, "Old"), "any.pdf", "application/pdf", std::nullopt);
  model_answers({R"({"queries":[]})", R"({"answer":"A quiet week.","sources":[]})"});
  const auto answer = ask("Summarise my week");
  EXPECT_EQ(answer["text"], "A quiet week.");
  EXPECT_TRUE(answer["sources"].empty());
  const auto excerpts = shown()["source_excerpts"];
  ASSERT_EQ(excerpts.size(), 5u);
  EXPECT_EQ(excerpts[0]["subject"], "Note 6");
  for (const auto& excerpt : excerpts) EXPECT_EQ(excerpt["kind"], "email");
}

TEST_F(AskMailboxTest, EachFileIsShownOnceAndAtMostFourInAll) {
  const auto message = add_mail("acc", inbox_, 1'700'000'000, "Files");
  for (const char* name : {"beta 2", "beta 1", "alpha 2", "alpha 1", "alpha beta"}) {
    add_attachment(message, name, "text/plain", std::nullopt);
  }
  model_answers({R"({"queries":["alpha","beta"]})", R"({"answer":"Here.","sources":[1,2,3,4,5,6]})"});
  const auto answer = ask("alpha and beta files?");
  std::vector<std::string> titles;
  for (const auto& source : answer["sources"]) {
    if (!source["attachmentId"].is_null()) titles.push_back(source["title"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"alpha beta", "alpha 1", "alpha 2", "beta 1"}));
}

TEST_F(AskMailboxTest, UnusableAnswers) {
  add_mail("acc", inbox_, 1'700'000'000, "Anything");
  struct Case {
    std::string reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {R"({"answer":"   ","sources":[]})", "tavrin: The assistant returned an incomplete answer"},
      {R"({"answer":"Yes","sources":[1.0]})", "tavrin: The assistant returned an incomplete answer"},
      {"I cannot answer in JSON.", "tavrin: The assistant returned an incomplete answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    model_answers({R"({"queries":["anything"]})", c.reply});
    EXPECT_EQ(failure("tavrin_ask_mailbox", {{"accountId", "acc"}, {"question", "Anything?"}}), c.outcome);
  }

  model_answers({R"({"queries":["anything"]})",
                 nlohmann::json{{"answer", std::string(7000, 'a')}, {"sources", {1}}}.dump()});
  EXPECT_EQ(ask("Anything?")["text"], std::string(6500, 'a'));
}

TEST_F(AskMailboxTest, ProviderFailureEndsTheQuestionAndFreesTheLock) {
  model_fails(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})");
  EXPECT_EQ(failure("tavrin_ask_mailbox", {{"accountId", "acc"}, {"question", "Anything?"}}).substr(0, 14),
            "ai_overloaded:");
  std::unique_lock lock(state().provider_lock, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace tavrin::files
