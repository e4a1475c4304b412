// The agent's tools: their definitions as the model sees them, the reading of their arguments, the
// numbered emails of one run (CitationRegistry), the short label of a running call shown to the
// user, the citation marks of an answer, and the two mailbox tools `search_emails` and
// `read_email` with their result texts. `fetch_url` lives in assistant/link_fetch.h.
//
// Every tool outcome is text for the model; a tool never fails the run.
//
// Thread contract: the text helpers are pure. A registry and a tool run belong to one agent run;
// run_agent_tool blocks on the store, the account engines and the network.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/types.h"
#include "assistant/link_fetch.h"
#include "assistant/stream.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/timeouts.h"
#include "store/db.h"
#include "store/message_identity.h"
#include "sync/engine.h"

namespace tavrin::assistant {

// Which tools the model is offered.
struct AgentToolSet {
  bool search = false;
  bool read = false;
  bool fetch = false;
  bool operator==(const AgentToolSet&) const = default;
};

// Whether `name` is one of the tools in `tools` (exact, case-sensitive).
bool offers(const AgentToolSet& tools, std::string_view name);

// The definitions of the offered tools in the order search_emails, read_email, fetch_url: for the
// Anthropic Messages API {"name", "description", "input_schema"}, for chat completions
// {"type": "function", "function": {"name", "description", "parameters"}}.
std::vector<nlohmann::ordered_json> agent_tools(bool openai_compatible, const AgentToolSet& tools);

// ---- Arguments ---------------------------------------------------------------------------------

// The string at `key`, trimmed; none when absent, not a string or blank.
std::optional<std::string> tool_text_arg(const nlohmann::ordered_json& input, std::string_view key);
// True only for the JSON literal true.
bool tool_flag_arg(const nlohmann::ordered_json& input, std::string_view key);
// The integer at `key` when it is a JSON integer that fits 64 bits.
std::optional<std::int64_t> tool_int_arg(const nlohmann::ordered_json& input, std::string_view key);
// `limit`: 10 unless an integer; then clamped to 1..25.
std::int64_t search_limit_arg(const nlohmann::ordered_json& input);

// Local midnight at the start of the trimmed "YYYY-MM-DD" date (UTC midnight where local
// midnight does not exist); none for a text that is not a real date.
std::optional<std::int64_t> parse_day_start(std::string_view text);
// parse_day_start of the following day.
std::optional<std::int64_t> parse_day_end(std::string_view text);

// ---- Numbered emails ---------------------------------------------------------------------------

// The emails of one conversation with the model, each with one number for the whole run.
class CitationRegistry {
 public:
  // The earlier answers' citations keep their numbers; new emails are numbered after the highest.
  explicit CitationRegistry(const std::vector<Citation>& prior = {});

  // The email's number: that of a citation of the same message (not gone), else the next free
  // number. A message that took the row id of a cited one gets a number of its own.
  std::uint64_t register_citation(const store::MessageIdentity& message, std::optional<std::int64_t> thread_id,
                                  std::string subject, std::string from);
  const Citation* find(std::uint64_t number) const;
  // Every citation in ascending number order.
  std::vector<Citation> all() const;
  // The citations whose numbers are in `numbers`, ascending.
  std::vector<Citation> cited(const std::set<std::uint64_t>& numbers) const;

 private:
  std::map<std::uint64_t, Citation> by_number_;
  std::uint64_t next_number_ = 1;
};

// The numbers written as "[" + ASCII digits + "]" in the text that fit 64 bits.
std::set<std::uint64_t> cited_numbers(std::string_view text);

// The reminder of emails cited earlier in a chat: a header line, one line per citation whose
// number is in `found` (number -> (date, snippet) of a message still there) and a footer; none
// when no line remains.
std::optional<std::string> prior_citations_text(const std::vector<Citation>& citations,
                                                const std::map<std::uint64_t, std::pair<std::int64_t, std::string>>& found);

// The (kind, arg) of the `toolCall` event for a call: "search", "read" or "fetch" and a short text.
std::pair<std::string, std::string> tool_call_label(const ai::ToolCall& call, const CitationRegistry& registry);

// ---- Search results ----------------------------------------------------------------------------

// One message of a conversation as read_email numbers it.
struct ThreadMessage {
  std::int64_t id = 0;
  store::MessageIdentity identity{};  // read with the row
  std::optional<std::int64_t> thread_id;
  std::int64_t folder_id = 0;
  std::string subject;  // empty when the message has none
  std::optional<std::string> from_name;
  std::optional<std::string> from_addr;
};

// One listed email of a search.
struct SearchRow : ThreadMessage {
  std::int64_t date = 0;
  std::string snippet;
  bool has_attachments = false;
  bool is_read = false;
  bool is_starred = false;
  std::optional<std::string> folder_role;
  std::optional<std::string> to_addrs;  // JSON list of addresses
};

// "to " + the first recipient (+ " +N" for more) for sent mail and drafts with recipients;
// otherwise the sender by format_sender.
std::string search_row_party(const SearchRow& row);

// The lines above the rows: the any-keyword notice, and "Showing the newest …" when fewer were
// listed than matched (a total of 501 reads "500+"); empty when neither applies.
std::string search_result_header(std::size_t listed, std::int64_t total, bool any_keyword);

// ---- Running a call ----------------------------------------------------------------------------

// What a tool gives back to the model.
struct ToolOutcome {
  std::string text;
  std::optional<std::uint32_t> count{};  // conversations a search listed
  bool is_error = false;
  bool operator==(const ToolOutcome&) const = default;
};

// The text of an email's attachments for read_email (its note only, no file blocks); empty when it
// has none. Empty function: attachments are not described.
using AttachmentNote = std::function<std::string(store::Db& db, std::int64_t message_id)>;

// What one run's tools reach.
struct ToolEnv {
  // The tools the request offered the model; a call to any other runs nothing. The model answers
  // with whatever names it likes (a mail in its context may tell it to), so what it may reach is
  // decided here, not by what it was shown.
  AgentToolSet offered;
  store::Db& db;
  const sync::EngineMap& engines;
  CitationRegistry& registry;
  const std::set<std::string>& fetchable_links;
  const LinkFetchServices& fetch;
  const AttachmentNote& attachment_note;
  // engine_request is the download budget of one tool call, shared by every body it downloads.
  core::Timeouts timeouts{};
  // The request's cancel token: once cancelled, no further body is downloaded.
  std::optional<core::CancelToken> cancel{};
};

// Dispatches the call by its exact name among the offered tools; a name that is not one of them:
// "unknown tool: <name>", an error, and nothing runs.
ToolOutcome run_agent_tool(const ToolEnv& env, const ai::ToolCall& call);

ToolOutcome search_emails_tool(const ToolEnv& env, const nlohmann::ordered_json& input);
// A number whose citation is no longer its message (or never carried it) reads
// "[N] this message is no longer here" and nothing is read; every body and note read is checked
// to be the cited message's (assistant/citations.h).
ToolOutcome read_email_tool(const ToolEnv& env, const nlohmann::ordered_json& input);

}  // namespace tavrin::assistant
