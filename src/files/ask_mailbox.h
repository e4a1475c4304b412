// Ask your mailbox: one question about one connected mailbox, answered by the product AI from
// excerpts of that account's mail and attachment files, with the sources the answer cites. Two
// model requests (a search plan, then the answer), both under provider_lock.
//
// Thread contract: blocks its thread for the whole command; holds provider_lock from the provider
// read to the end, engines_mutex only for the engine look-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/product_provider.h"
#include "core/error.h"
#include "state/app_state.h"

namespace tavrin::files {

// The model's search plan: {"queries": [text, …]}.
struct SearchPlan {
  std::vector<std::string> queries;
};
// The model's answer: {"answer": text, "sources": [non-negative integer, …]}.
struct ProposedAnswer {
  std::string answer;
  std::vector<std::uint64_t> sources;
};

// The record in the text from its first "{" to its last "}"; none when either is missing, they are
// out of order, or the slice is not exactly one JSON value of the record's shape.
std::optional<SearchPlan> extract_search_plan(std::string_view text);
std::optional<ProposedAnswer> extract_proposed_answer(std::string_view text);

// The first 3 queries, each cut to its first 3 words joined with single spaces; empty ones dropped.
std::vector<std::string> plan_queries(const SearchPlan& plan);
// The first 3 words of the question joined with single spaces.
std::string fallback_query(std::string_view question);

// One source of the answer: an email, or an attachment file and the email carrying it.
struct AskSource {
  std::int64_t message_id = 0;
  std::int64_t folder_id = 0;
  std::optional<std::int64_t> thread_id;
  std::string title;  // the subject, or the file name
  std::string sender;
  std::int64_t date = 0;
  std::optional<std::int64_t> attachment_id;
};
void to_json(nlohmann::ordered_json& out, const AskSource& source);

struct AskAnswer {
  std::string text;
  std::vector<AskSource> sources;
};
void to_json(nlohmann::ordered_json& out, const AskAnswer& answer);

// How long the command waits for missing bodies before answering from snippets.
struct AskTimeouts {
  std::chrono::milliseconds body_download = std::chrono::seconds(12);
};

// Errors: `tavrin` "Enter a question about this mailbox", `account` "Select a connected mailbox",
// `tavrin` "The assistant returned an incomplete answer"; the provider's, the store's and the
// attachment search's errors unchanged.
core::Result<AskAnswer> ask_mailbox(state::AppState& state, const ai::ProductAiServices& services,
                                    std::string_view account_id, std::string_view question,
                                    const AskTimeouts& timeouts = {});

}  // namespace tavrin::files
