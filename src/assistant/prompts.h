// The instructions the assistant opens every model request with, and the blocks in which emails
// are shown to the model: the mailbox chat and the questions about one email (both answered by the
// tool-using agent), email drafting, the inbox recap and the writing-style analysis.
//
// Every builder is a pure function of its inputs: the commands read the settings, the messages and
// the date text and hand them in. Limits count Unicode characters; a cut text ends in the mark of
// truncate_text. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::assistant {

// The first `limit` characters (Unicode scalar values) of a longer text followed by
// "\n…(truncated)"; a text of at most `limit` characters unchanged.
std::string truncate_text(std::string_view text, std::size_t limit);

// One email prepared for a model.
struct AiMessage {
  std::string from;         // the sender as shown
  std::string date;         // YYYY-MM-DD
  std::string subject;
  std::string body;
  std::string attachments;  // the extracted text of its attachments; empty when none
};

// One unread email of the inbox recap.
struct RecapEmail {
  std::uint64_t index = 0;  // the number the recap cites it by
  std::string from;
  std::string date;
  std::string subject;
  std::string body;
};

// The user's writing preferences for drafting.
struct AssistantPrefs {
  std::string name;                          // the user's name, always present
  std::optional<std::string> style{};        // the chosen register ("formal", "mine", …)
  std::optional<std::string> instructions{};  // standing instructions
  std::optional<std::string> style_profile{};  // the style guide distilled from the sent mail
};

struct PromptTexts {
  std::string system;
  std::string user;  // the context or the user message
  bool operator==(const PromptTexts&) const = default;
};

// "--- From: … | Date: … | Subject: … ---\n{body cut to body_limit}", then
// "\n\nAttachments:\n{attachments}" when the message has attachment text.
std::string conversation_block(const AiMessage& message, std::size_t body_limit);
// The blocks of the messages, in order, joined by a blank line.
std::string format_conversation(const std::vector<AiMessage>& messages, std::size_t body_limit);
// <email index=… from=… date=… subject=…> blocks, bodies cut to 1500 characters; values unescaped.
std::vector<std::string> recap_email_blocks(const std::vector<RecapEmail>& emails);
// <email n=…> blocks numbered from 1.
std::vector<std::string> style_sample_blocks(const std::vector<std::string>& samples);

// The mailbox chat's system text. `reach_back` is the YYYY-MM-DD date back to which the local
// store holds mail, given only while older mail is still being fetched.
std::string chat_system_prompt(std::string_view date_text, std::string_view locale, bool has_context_email,
                               const std::optional<std::string>& reach_back);

// Questions about one email or a conversation (messages oldest first): the system text and the
// context that shows the mail, with the security signals of the newest email when checks
// flagged something.
PromptTexts ask_system_prompt(const std::vector<AiMessage>& messages, const std::optional<std::string>& security_signals,
                              std::string_view date_text, std::string_view locale);

// Drafting: a reply to the last of `messages` (oldest first), or a new email when it is empty,
// which has no context.
std::pair<std::string, std::optional<std::string>> compose_system_prompt(const std::vector<AiMessage>& messages,
                                                                         const AssistantPrefs& prefs,
                                                                         std::string_view date_text,
                                                                         std::string_view locale);

// The inbox recap: the system text and the user message holding the emails (newest first) and a
// note of the `left_out` older unread emails when there are any.
PromptTexts recap_system_prompt(const std::vector<RecapEmail>& emails, std::uint64_t left_out,
                                std::string_view date_text, std::string_view locale);

// The writing-style analysis of the user's sent mail (samples already stripped of quotes and cut).
PromptTexts style_analysis_prompt(const std::vector<std::string>& samples, std::string_view locale);

}  // namespace tavrin::assistant
