/*
 * Checks the agent's tools from two sides: first the pure text helpers (definitions, arguments,
 * dates, citations, labels, links), then real calls against a mailbox store. The mailbox tests
 * fill the store through the helpers of AgentMailboxTools and send each call through
 * run_agent_tool, as a model's call would go. The citation registry lives as long as one test, so
 * the emails a search numbers can be opened by a later read_email, and the expected [N] marks
 * depend on the order of the calls. Expected texts are compared literally, so a change of wording
 * in the tools shows up here.
 */
#include "assistant/agent_tools.h"

#include <gtest/gtest.h>

#include "assistant/agent_queries.h"
#include "assistant/citations.h"
#include "assistant/mail_fixture.h"
#include "store/messages.h"
#include "support/time_zone.h"

namespace tavrin::assistant {
namespace {

using nlohmann::ordered_json;

// The same definitions are looked at in both provider shapes: the schema sits under "input_schema"
// for the Messages API and under "function"/"parameters" for chat completions.
TEST(AgentToolDefinitions, FollowTheProviderShapeAndTheOfferedSet) {
  auto ask = agent_tools(false, {.search = false, .read = false, .fetch = true});
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0]["name"], "fetch_url");
  EXPECT_EQ(ask[0]["input_schema"]["required"], ordered_json::array({"url"}));
  EXPECT_TRUE(ask[0]["description"].get<std::string>().starts_with("Open a web page and read its text."));

  auto chat = agent_tools(true, {.search = true, .read = true, .fetch = true});
  ASSERT_EQ(chat.size(), 3u);
  std::vector<std::string> names;
  for (const auto& tool : chat) {
    EXPECT_EQ(tool["type"], "function");
    names.push_back(tool["function"]["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"search_emails", "read_email", "fetch_url"}));
  const auto& search = chat[0]["function"];
  // size() counts UTF-8 bytes, not characters, so an edit to the search description that changes
  // its length has to update this number too.
  EXPECT_EQ(search["description"].get<std::string>().size(), 1132u);
  // Every search argument is optional, and the key is then left out of the schema rather than sent
  // as an empty list.
  EXPECT_FALSE(search["parameters"].contains("required"));
  EXPECT_EQ(search["parameters"]["properties"].size(), 10u);
  EXPECT_EQ(search["parameters"]["properties"]["limit"]["type"], "integer");
  EXPECT_EQ(chat[1]["function"]["parameters"]["required"], ordered_json::array({"ref"}));

  EXPECT_TRUE(agent_tools(false, {}).empty());
}

// Integers outside the range are clamped, so 0 and -3 become 1 and 40 becomes 25, while anything
// that is not a 64-bit signed integer falls back to 10. Both 7.0 and "7" take that fallback, and
// so does 18446744073709551615: it is a JSON integer but too large for int64, so it gives 10 and
// not the upper bound 25.
TEST(AgentToolArguments, LimitFlagsAndTexts) {
  const std::pair<const char*, std::int64_t> kLimits[] = {
      {R"({"limit": 0})", 1},   {R"({"limit": -3})", 1},  {R"({"limit": 1})", 1},  {R"({"limit": 40})", 25},
      {R"({"limit": 7})", 7},   {R"({"limit": 7.0})", 10}, {R"({"limit": "7"})", 10}, {R"({})", 10},
      {R"({"limit": 18446744073709551615})", 10},
  };
  for (const auto& [input, expected] : kLimits) EXPECT_EQ(search_limit_arg(ordered_json::parse(input)), expected) << input;

  // The string "true" must not switch a flag on, and the number 3 must not be turned into a text;
  // a value of the wrong type counts as absent.
  const auto input = ordered_json::parse(R"({"unread": "true", "starred": true, "q": "  x  ", "b": "   ", "n": 3})");
  EXPECT_FALSE(tool_flag_arg(input, "unread"));
  EXPECT_TRUE(tool_flag_arg(input, "starred"));
  EXPECT_EQ(tool_text_arg(input, "q"), "x");
  EXPECT_EQ(tool_text_arg(input, "b"), std::nullopt);
  EXPECT_EQ(tool_text_arg(input, "n"), std::nullopt);
  // Arguments that are not an object at all, here an array, read as absent instead of raising a
  // JSON type error.
  EXPECT_EQ(tool_text_arg(ordered_json::array(), "q"), std::nullopt);
}

// Runs with the process's time zone set to `tz`.
TEST(AgentDates, DayBoundsAreLocalMidnights) {
  // emplace destroys the zone it held before it sets the next one, so the two zones of this test
  // never overlap. In the POSIX form the sign is reversed: "<+03>-3" is three hours ahead of UTC,
  // which puts each expected midnight 10800 seconds before the UTC one.
  std::optional<tavrin::testing::ScopedTimeZone> zone;
  zone.emplace("<+03>-3");
  EXPECT_EQ(parse_day_start(" 2025-01-31 "), 1738270800);  // 2025-01-30 21:00 UTC
  EXPECT_EQ(parse_day_end("2025-12-31"), 1767214800);      // 2026-01-01 00:00 local
  EXPECT_EQ(parse_day_end("2024-02-28"), 1709154000);      // 2024-02-29 00:00 local
  // The list covers a day and a month that do not exist, other separators, plain words, trailing
  // text and the empty string. None of them may be rounded to a nearby date: 2025-02-30 does not
  // become 2 March.
  for (const char* bad : {"2025-02-30", "2025-13-01", "2025/01/01", "yesterday", "2025-01-01x", ""}) {
    EXPECT_EQ(parse_day_start(bad), std::nullopt) << bad;
  }
  // Clocks jumped from 00:00 to 01:00 on this day: there is no local midnight, so UTC midnight.
  zone.emplace("America/Sao_Paulo");
  EXPECT_EQ(parse_day_start("2018-11-04"), 1541289600);
  EXPECT_EQ(parse_day_start("2018-11-05"), 1541383200);  // 02:00 UTC, local midnight at UTC-2
}

// Leading zeros are accepted, so [03] is 3, and in [[4]] the inner pair counts. A space, sign or
// letter inside the brackets rules the mark out. The largest 64-bit value is kept, while the next
// one is dropped rather than wrapped round to 0.
TEST(AgentCitations, CitedNumbersAreBracketedDigitsOnly) {
  const std::pair<const char*, std::set<std::uint64_t>> kCases[] = {
      {"see [1] and [12]", {1, 12}},
      {"[03] is three", {3}},
      {"[ 1] [1a] [-2] [] [x]", {}},
      {"[[4]]", {4}},
      {"[18446744073709551615] [18446744073709551616]", {18446744073709551615ull}},
      {"trailing [7", {}},
  };
  for (const auto& [text, expected] : kCases) EXPECT_EQ(cited_numbers(text), expected) << text;
}

// The message of row id `id` in folder 1 as cited (UIDVALIDITY 7, its UID the row id plus `uid_offset`).
store::MessageIdentity cited_message(std::int64_t id, std::int64_t uid_offset = 0) {
  // With an offset the row id stays and the UID moves, which is how a row id reused by another
  // message looks: cited_message(101) has UID 101, cited_message(101, 50) has UID 151.
  return {.message_id = id, .folder_id = 1, .uidvalidity = 7, .uid = id + uid_offset};
}

// The prior citations 1 to 4 stand for row ids 101 to 104, so the first new email gets 5.
// Registering an email that is already known changes nothing and returns its number.
TEST(AgentCitations, PriorNumbersAreKeptAndNewOnesFollowTheHighest) {
  std::vector<Citation> prior;
  for (std::uint64_t i = 1; i <= 4; ++i) {
    prior.push_back(citation_of(i, cited_message(static_cast<std::int64_t>(100 + i)), std::nullopt, "s", "f"));
  }
  prior[2].uid.reset();  // kept by a page from before citations carried their message
  CitationRegistry registry(prior);
  EXPECT_EQ(registry.register_citation(cited_message(900), 9, "new", "x"), 5u);
  EXPECT_EQ(registry.register_citation(cited_message(102), 9, "again", "x"), 2u);
  EXPECT_EQ(registry.register_citation(cited_message(900), 9, "new", "x"), 5u);
  EXPECT_EQ(registry.find(2)->subject, "s") << "a known email keeps its entry";
  // Row ids taken by other messages since: numbers of their own.
  EXPECT_EQ(registry.register_citation(cited_message(101, 50), 9, "other", "x"), 6u);
  // Row 103 belongs to citation 3, but that citation lost its UID above and can no longer be shown
  // to be the same message. It is therefore not matched, and the email gets 7.
  EXPECT_EQ(registry.register_citation(cited_message(103), 9, "unknown", "x"), 7u);
  // 77 was never given out; an unknown number is skipped without an error, so an answer that
  // invents a mark yields no citation for it.
  auto cited = registry.cited({5, 2, 77});
  ASSERT_EQ(cited.size(), 2u);
  EXPECT_EQ(cited[0].index, 2u);
  EXPECT_EQ(cited[1].index, 5u);
}

TEST(AgentCitations, PriorCitationsTextListsFoundEmails) {
  std::vector<Citation> citations = {
      {.index = 3, .message_id = 30, .thread_id = 1, .folder_id = 1, .subject = "Invoice", .from = "Acme <a@acme.test>"},
      {.index = 4, .message_id = 40, .thread_id = 1, .folder_id = 1, .subject = "Gone", .from = "x"},
  };
  // Only citation 3 has an entry, so citation 4 gets no line in the text. The line break in the
  // snippet has to become a space, since each email takes exactly one line.
  std::map<std::uint64_t, std::pair<std::int64_t, std::string>> found = {{3, {1735689600, "line one\nline two"}}};
  auto text = prior_citations_text(citations, found);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Emails already retrieved earlier in this conversation. Keep citing them by these [N]:\n"
            "[3] 2025-01-01 | Acme <a@acme.test> | Invoice — line one line two\n"
            "Open any of them with `read_email` and its number — they are already found, so do not search for them "
            "again. Their flags may have changed since they were shown (a recap marks the mail it covered as read), so "
            "never look for them with unread=true.");
  // With no email left, the header and footer are not sent on their own.
  EXPECT_EQ(prior_citations_text(citations, {}), std::nullopt);
}

// The registry is filled first because a read label is looked up by number: 1 shows its subject, 2
// has an empty subject and shows the sender, and 7 is unknown and shows "#7". A ref of the wrong
// type gives an empty label. For a search, two dates make a range and one alone reads "since" or
// "until"; the folder is not shown, and "unread": "true" is ignored because it is a string.
TEST(AgentToolLabels, DescribeEachCall) {
  CitationRegistry registry;
  registry.register_citation(cited_message(10), std::nullopt, "Budget", "a@x.test");
  registry.register_citation(cited_message(11), std::nullopt, "", "Bea <b@x.test>");
  struct Case {
    const char* name;
    const char* input;
    std::pair<std::string, std::string> expected;
  } const kCases[] = {
      {"search_emails", R"({"query": "invoice", "from": "acme", "after": "2025-01-01", "before": "2025-01-31"})",
       {"search", "invoice, from acme, 2025-01-01…2025-01-31"}},
      {"search_emails", R"({"subject": "x", "after": "2025-01-01", "unread": true, "starred": true, "folder": "f"})",
       {"search", "subject x, since 2025-01-01, unread, starred"}},
      {"search_emails", R"({"before": " 2025-02-01 ", "unread": "true"})", {"search", "until 2025-02-01"}},
      {"search_emails", R"({})", {"search", "recent"}},
      {"read_email", R"({"ref": 1})", {"read", "Budget"}},
      {"read_email", R"({"ref": 2})", {"read", "Bea <b@x.test>"}},
      {"read_email", R"({"ref": 7})", {"read", "#7"}},
      {"read_email", R"({"ref": "1"})", {"read", ""}},
      {"fetch_url", R"({"url": "https://Example.COM/a?b#c"})", {"fetch", "example.com"}},
      {"fetch_url", R"({"url": "not a url"})", {"fetch", "not a url"}},
      {"fetch_url", R"({})", {"fetch", ""}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(tool_call_label({.id = "t", .name = c.name, .input = ordered_json::parse(c.input)}, registry), c.expected)
        << c.input;
  }
}

TEST(AgentLinks, NormaliseAndCollect) {
  // Normalising removes what surrounding prose leaves behind, such as the closing ")." of a
  // sentence, as well as the fragment and the default port, and lowers the case of the host.
  // Different spellings of one address thus compare equal. Other schemes and addresses without a
  // scheme give none.
  const std::pair<const char*, std::optional<std::string>> kNormal[] = {
      {"https://example.com/a).", "https://example.com/a"},
      {" https://EXAMPLE.com/a#frag ", "https://example.com/a"},
      {"http://example.com:80/x?q=1", "http://example.com/x?q=1"},
      {"ftp://example.com/", std::nullopt},
      {"example.com/a", std::nullopt},
  };
  for (const auto& [text, expected] : kNormal) EXPECT_EQ(normalize_fetch_url(text), expected) << text;

  // A link ends at a quote, bracket or parenthesis around it. The upper-case HTTPS address, the
  // httpx one and the mailto address are not collected.
  std::set<std::string> links;
  collect_fetchable_links(
      "See (https://a.test/page). Also \"https://b.test/q?x=1\" and HTTPS://c.test/ or "
      "httpx://d.test <https://e.test/e>, mailto:x@y https://f.test/f]",
      links);
  EXPECT_EQ(links, (std::set<std::string>{"https://a.test/page", "https://b.test/q?x=1", "https://e.test/e",
                                          "https://f.test/f"}));
}

// "a1" with an inbox, sent, archive, trash and a folder without a role named "Projects".
class AgentMailboxTools : public testing::MailFixture {
 protected:
  void SetUp() override {
    MailFixture::SetUp();
    folder("inbox", "a1", "inbox");
    folder("sent", "a1", "sent");
    folder("archive", "a1", "archive");
    folder("trash", "a1", "trash");
    folder("Projects", "a1", std::nullopt);
  }

  // Stores one message under a fresh UID and remembers its row id by name and its name by row id.
  // The name is also the key for converse() and body(), so it should be used once per test: a
  // second put() under the same name replaces the entry in ids_.
  std::int64_t put(const std::string& name, const std::string& folder_name, std::int64_t date,
                   const std::function<void(store::NewMessage&)>& edit = {}) {
    auto m = store::testing::make_message(folder_accounts_.at(folder_name), folders_.at(folder_name), ++uid_, name, name,
                                          date);
    // Messages start out as read so that the expected lines carry no unread mark. The edit runs
    // afterwards and can undo this, as the test with the starred sent mail does.
    m.is_read = true;
    if (edit) edit(m);
    auto stored = store(m);
    ids_[name] = stored.message_id;
    names_[stored.message_id] = name;
    return stored.message_id;
  }
  // Joins the named messages into one conversation by giving them the row id of the first as their
  // thread id. They must have been stored with put() before, because at() throws for an unknown
  // name.
  void converse(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      w([&](store::Connection& c) {
        return c.execute("UPDATE messages SET thread_id = ?1 WHERE id = ?2", ids_.at(names[0]), ids_.at(name));
      });
    }
  }
  // Puts the body text into the store directly, so that read_email finds it there without an
  // account engine.
  void body(const std::string& name, const std::string& text) {
    w([&](store::Connection& c) {
      return store::store_body(c, ids_.at(name), std::nullopt, text, text.substr(0, 50), {});
    });
  }

  // Runs one call as the agent would. The environment is built anew each time, but it refers to
  // the members below, so numbers given out by one call are known to the next, and a note_ set
  // between two calls takes effect.
  ToolOutcome call(const std::string& tool, const std::string& input,
                   AgentToolSet offered = {.search = true, .read = true, .fetch = true}) {
    const ToolEnv env{.offered = offered,
                      .db = db(),
                      .engines = engines_,
                      .registry = registry_,
                      .fetchable_links = links_,
                      .fetch = fetch_,
                      .attachment_note = note_,
                      .timeouts = {}};
    return run_agent_tool(env, {.id = "c1", .name = tool, .input = ordered_json::parse(input)});
  }

  // Stays empty in these tests, so a body that was not stored with body() cannot be downloaded and
  // reads as empty.
  sync::EngineMap engines_;
  CitationRegistry registry_;
  std::set<std::string> links_;
  LinkFetchServices fetch_;
  // An empty function until a test assigns one, which means that attachments are not described.
  AttachmentNote note_;
};

TEST_F(AgentMailboxTools, SearchListsNewestConversationsOutsideTrash) {
  // m1 falls on 2 January 2025 and m12 on 13 January. Joining m11 and m12 leaves 11 conversations,
  // and the sent mail makes 12; the mail in the trash is not counted. Ten are listed by default,
  // so m1 and m2 drop out.
  for (int i = 1; i <= 12; ++i) put("m" + std::to_string(i), "inbox", 1735689600 + i * 86400);
  converse({"m11", "m12"});  // one conversation: only m12 is listed
  put("binned", "trash", 1735689600 + 20 * 86400);
  // The newest message, so it comes first, and it carries every mark a row can show: unread,
  // starred, attachments, several recipients and a snippet that is too long. The snippet is cut
  // after 160 characters, before its line break is reached.
  put("mine", "sent", 1735689600 + 30 * 86400, [](store::NewMessage& m) {
    m.to_addrs = {{"Ann", "ann@x.test"}, {std::nullopt, "bo@x.test"}, {std::nullopt, "cy@x.test"}};
    m.is_starred = true;
    m.is_read = false;
    m.has_attachments = true;
    m.snippet = std::string(200, 'x') + "\nmore";
  });

  auto out = call("search_emails", "{}");
  EXPECT_FALSE(out.is_error);
  EXPECT_EQ(out.count, 10u);
  auto lines = std::vector<std::string>();
  // Splits the text at line breaks and keeps empty pieces. A line break at the end would add an
  // empty twelfth line, so the size check below also proves that the text does not end in one.
  for (std::size_t start = 0, end; start <= out.text.size(); start = end + 1) {
    end = out.text.find('\n', start);
    if (end == std::string::npos) end = out.text.size();
    lines.push_back(out.text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 11u) << out.text;
  EXPECT_EQ(lines[0], "Showing the newest 10 of 12 matching conversations (pass `before` to see older ones).");
  EXPECT_EQ(lines[1], "[1] ●★ 2025-01-31 | to Ann <ann@x.test> +2 | mine 📎 — " + std::string(160, 'x') +
                          " …(truncated)");
  EXPECT_EQ(lines[2], "[2] 2025-01-13 | bob@example.org | m12 — ");
  // m10 follows m12 directly, since m11 is represented by the newer message of its conversation.
  EXPECT_EQ(lines[3], "[3] 2025-01-11 | bob@example.org | m10 — ");
  EXPECT_EQ(out.text.find("binned"), std::string::npos);

  // The same email found again keeps its number.
  auto again = call("search_emails", R"({"folder": "sent"})");
  // The text starts with the row itself: one match was found and one listed, so there is no header
  // line.
  EXPECT_TRUE(again.text.starts_with("[1] ")) << again.text;
  EXPECT_EQ(again.count, 1u);
}

// The cases share one registry, so their order matters: alpha becomes 1 in the first case, beta 2
// in the second, the Projects mail 3 and the trash mail 4 when they are first listed. Moving or
// removing a case can change the numbers expected in later ones.
TEST_F(AgentMailboxTools, SearchFiltersAndKeywordVariants) {
  put("alpha report", "inbox", 1000, [](store::NewMessage& m) { m.subject = "Quarterly alpha report"; });
  put("beta", "archive", 2000, [](store::NewMessage& m) { m.subject = "beta notes"; });
  put("in projects", "Projects", 3000, [](store::NewMessage& m) { m.subject = "gamma"; });
  put("binned", "trash", 4000, [](store::NewMessage& m) { m.subject = "trash gamma"; });

  struct Case {
    const char* input;
    const char* first_line;  // the text's first line, or the whole text when nothing matched
    std::optional<std::uint32_t> count;
  } const kCases[] = {
      {R"({"query": "alpha report"})", "[1] 1970-01-01 | bob@example.org | Quarterly alpha report — ", 1},
      {R"({"query": "alpha zzz beta"})", "No emails match all keywords — showing emails matching ANY keyword:", 2},
      {R"({"query": "zzz"})", "No emails matched. Try fewer, different, or translated keywords.", 0},
      {R"({"subject": "nothing"})", "No emails matched.", 0},
      {R"({"folder": "archive"})", "[2] 1970-01-01 | bob@example.org | beta notes — ", 1},
      {R"({"folder": "projects"})", "[3] 1970-01-01 | bob@example.org | gamma — ", 1},
      {R"({"folder": "Archive"})", "No emails matched.", 0},
      {R"({"folder": "trash"})", "[4] 1970-01-01 | bob@example.org | trash gamma — ", 1},
      {R"({"subject": "NOTES", "from": "bob"})", "[2] 1970-01-01 | bob@example.org | beta notes — ", 1},
      {R"({"query": "gamma"})", "[3] 1970-01-01 | bob@example.org | gamma — ", 1},
  };
  // In the second case no mail holds alpha, zzz and beta together, so the search falls back to any
  // keyword and finds two. The advice to try other keywords appears only when a query was given,
  // not for a bare subject filter. The trash is searched when it is named as the folder; the plain
  // query "gamma" finds just the mail in Projects.
  for (const auto& c : kCases) {
    auto out = call("search_emails", c.input);
    EXPECT_FALSE(out.is_error) << c.input;
    // When there is no line break, find returns npos and substr yields the whole text, which
    // covers the one-line answers.
    EXPECT_EQ(out.text.substr(0, out.text.find('\n')), c.first_line) << c.input;
    EXPECT_EQ(out.count, c.count) << c.input;
  }
}

// While the store fills its index after an upgrade, a keyword search tells the model so instead
// of finding part of the mailbox; a search by date and filters needs no index.
TEST_F(AgentMailboxTools, KeywordSearchSaysItIsNotReadyWhileTheIndexIsFilled) {
  put("report", "inbox", 1000, [](store::NewMessage& m) { m.subject = "Quarterly report"; });
  // A row in this table marks the fill as under way. It starts at id 1 of 4, so nothing is done
  // yet and the error reports 0%.
  w([](store::Connection& c) {
    return c.execute_batch("INSERT INTO search_index_fill (next_id, last_id) VALUES (1, 4)");
  });
  auto keyword = call("search_emails", R"({"query": "report"})");
  EXPECT_TRUE(keyword.is_error);
  EXPECT_EQ(keyword.text, "search failed: Search is not ready yet: the search index is being rebuilt (0% done)");
  // The fill row is still there; the search succeeds because it has no keywords.
  auto by_date = call("search_emails", "{}");
  EXPECT_FALSE(by_date.is_error);
  EXPECT_EQ(by_date.count, 1u);
}

TEST_F(AgentMailboxTools, SearchCountStopsAt501) {
  // 600 separate messages are more than the 501 at which counting stops. They are stored directly
  // rather than with put(), so ids_ does not know them.
  w([&](store::Connection& c) -> core::Result<void> {
    for (int i = 0; i < 600; ++i) {
      auto m = store::testing::make_message("a1", folders_.at("inbox"), ++uid_, "bulk" + std::to_string(i), "bulk " + std::to_string(i), i);
      TV_TRY(store::store_message(c, m, false));
    }
    return core::ok();
  });
  auto out = call("search_emails", R"({"limit": 2})");
  EXPECT_TRUE(out.text.starts_with("Showing the newest 2 of 500+ matching conversations")) << out.text;
}

// Builds a conversation of four whose bodies are each longer than any cut. An email that was asked
// for shows 6000 characters, while the others in its conversation show 2500.
TEST_F(AgentMailboxTools, ReadEmailSingleAndConversation) {
  put("first", "inbox", 100);
  put("second", "inbox", 200, [](store::NewMessage& m) { m.from_name = "Sue"; });
  put("third", "sent", 300);
  put("fourth", "inbox", 400);
  converse({"first", "second", "third", "fourth"});
  for (const auto& name : {"first", "second", "third", "fourth"}) body(name, std::string(7000, name[0]));
  // Only "second" has a real note. The others return blanks, which must count as no attachments
  // and add no heading.
  note_ = [&](store::Db&, std::int64_t id) { return id == ids_.at("second") ? "report.pdf: 3 pages" : "  "; };

  // Two different mistakes get two different answers: a ref that is not an integer, and an integer
  // that no email carries yet, as the registry is still empty.
  EXPECT_EQ(call("read_email", R"({"ref": "1"})").text, "Provide a numeric `ref` from a search result.");
  EXPECT_EQ(call("read_email", R"({"ref": 9})").text, "No search result with ref [9]. Run search_emails first.");

  // Registered by hand in place of a search, and the first email to be numbered. The calls below
  // write ref 1 literally, which the ASSERT further down confirms.
  const auto ref = registry_.register_citation(identity("second"), ids_.at("first"), "second", "Sue");
  auto single = call("read_email", R"({"ref": 1})");
  EXPECT_FALSE(single.is_error);
  EXPECT_EQ(single.count, std::nullopt);
  EXPECT_EQ(single.text, "[1] From: Sue <bob@example.org> | Date: 1970-01-01 | Subject: second\n\n" +
                             std::string(6000, 's') + "\n…(truncated)\n\nAttachments:\nreport.pdf: 3 pages");
  ASSERT_EQ(ref, 1u);

  // Numbers follow registration, not position: "second" keeps 1, while "first", "third" and
  // "fourth" get 2, 3 and 4 as the conversation is read. That is why the oldest email opens the
  // text as [2] and is followed by [1].
  auto thread = call("read_email", R"({"ref": 1, "thread": true})");
  EXPECT_TRUE(thread.text.starts_with("The conversation, oldest first (4 messages):\n\n[2] From: bob@example.org | "
                                      "Date: 1970-01-01 | Subject: first\n\n" +
                                      std::string(2500, 'f') + "\n…(truncated)\n\n---\n\n[1] From: Sue"))
      << thread.text.substr(0, 300);
  EXPECT_NE(thread.text.find(std::string(6000, 's') + "\n…(truncated)"), std::string::npos);
  EXPECT_TRUE(thread.text.ends_with("\n\nAttachments of [1]:\nreport.pdf: 3 pages"));
  EXPECT_EQ(registry_.find(4)->subject, "fourth") << "every message of the conversation gets a number";

  // Alone in its conversation: the single-email text.
  put("lonely", "inbox", 500);
  // Gets number 5, after the four of the conversation. No body was stored for it, so its text ends
  // after the heading and the blank line.
  registry_.register_citation(identity("lonely"), std::nullopt, "lonely", "bob@example.org");
  auto lonely = call("read_email", R"({"ref": 5, "thread": true})");
  EXPECT_EQ(lonely.text, "[5] From: bob@example.org | Date: 1970-01-01 | Subject: lonely\n\n");

  // A message gone from the store, alone and with its conversation.
  w([&](store::Connection& c) { return c.execute("DELETE FROM messages WHERE id = ?1", ids_.at("lonely")); });
  // The registry still holds number 5, so the answer says that the message is gone rather than
  // that the ref is unknown. It is not marked as an error.
  for (const char* input : {R"({"ref": 5})", R"({"ref": 5, "thread": true})"}) {
    auto gone = call("read_email", input);
    EXPECT_FALSE(gone.is_error);
    EXPECT_EQ(gone.text, "[5] this message is no longer here") << input;
  }
}

TEST_F(AgentMailboxTools, LongConversationReadsTheNewestFifteenAndTheAskedEmail) {
  std::vector<std::string> names;
  for (int i = 1; i <= 40; ++i) {
    names.push_back("c" + std::to_string(i));
    put(names.back(), "inbox", i * 100);
  }
  converse(names);
  // c3 is older than the newest fifteen, c26 to c40. It is added to them, not swapped for one of
  // them, and comes first because the order is by age: 16 messages in total.
  auto thread = load_agent_thread(db(), identity("c3"));
  ASSERT_TRUE(thread) << thread.error().debug();
  ASSERT_TRUE(*thread);
  std::vector<std::string> read;
  for (const auto& m : **thread) {
    read.push_back(names_.at(m.id));
    EXPECT_EQ(m.identity, identity(names_.at(m.id)));
  }
  std::vector<std::string> expected = {"c3"};
  for (int i = 26; i <= 40; ++i) expected.push_back("c" + std::to_string(i));
  EXPECT_EQ(read, expected);

  // A message that is not in the store is a successful result holding nothing; the error side of
  // the result is kept for a failing store.
  auto unknown = load_agent_thread(db(), store::MessageIdentity{.message_id = 424242, .folder_id = 1, .uidvalidity = std::nullopt, .uid = 1});
  ASSERT_TRUE(unknown) << unknown.error().debug();
  EXPECT_FALSE(*unknown);
}

// Each case pairs a call with the set of tools on offer. The names must match exactly, so
// "Search_Emails" is refused even where search is offered.
TEST_F(AgentMailboxTools, OnlyOfferedToolsRun) {
  put("rent", "inbox", 1740787200);
  const AgentToolSet ask{.search = false, .read = false, .fetch = true};
  const AgentToolSet chat{.search = true, .read = true, .fetch = true};
  const AgentToolSet mailbox_only{.search = true, .read = true, .fetch = false};
  const AgentToolSet none{};
  struct Case {
    const char* name;
    AgentToolSet offered;
    std::string tool;
    std::string input;
    bool runs;
  } const kCases[] = {
      {"ask: search", ask, "search_emails", "{}", false},
      {"ask: read", ask, "read_email", R"({"ref": 1})", false},
      {"ask: fetch", ask, "fetch_url", R"({"url": "https://elsewhere.test/"})", true},
      {"mailbox tools without fetch: fetch", mailbox_only, "fetch_url", R"({"url": "https://elsewhere.test/"})", false},
      {"nothing offered: search", none, "search_emails", "{}", false},
      {"nothing offered: fetch", none, "fetch_url", R"({"url": "https://elsewhere.test/"})", false},
      {"chat: a name of no tool", chat, "delete_everything", "{}", false},
      {"chat: the name in another case", chat, "Search_Emails", "{}", false},
      {"chat: search", chat, "search_emails", "{}", true},
      {"chat: read", chat, "read_email", R"({"ref": 1})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::size_t registered = registry_.all().size();
    auto out = call(c.tool, c.input, c.offered);
    // Running only means that the call was dispatched. The tool may still answer with a refusal of
    // its own, as the address is not in links_, which is empty here.
    if (c.runs) {
      EXPECT_FALSE(out.text.starts_with("unknown tool")) << out.text;
    } else {
      EXPECT_EQ(out.text, "unknown tool: " + c.tool);
      EXPECT_TRUE(out.is_error);
      EXPECT_EQ(out.count, std::nullopt);
      EXPECT_EQ(registry_.all().size(), registered) << "a refused call numbers no email";
    }
  }
  // Only "chat: search" lists an email. The read that follows it opens that same email as ref 1
  // and adds no further number.
  EXPECT_EQ(registry_.all().size(), 1u) << "the one search that ran numbered the mail";
}

}  // namespace
}  // namespace tavrin::assistant
