// The streamed commands that translate one email into the interface language and that write or
// rewrite text for the user (on its own or as a reply to an email). Both prepare their requests,
// start the stream under the request id and answer null; a preparation failure is the command's
// own answer and nothing is sent on the channel.
//
// Thread contract: run on the command pool; the stream runs on a thread of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/ai_config.h"
#include "assistant/stream.h"
#include "core/error.h"
#include "ipc/command.h"

namespace tavrin::assistant {

// Command ai_translate {requestId, message, channel}: the email `message` names
// (ipc::ArgType<store::MessageIdentity>), read only while its row is still that message ("mail"
// "message no longer exists" once it is not, and for a request without one), loaded for the model
// (its body downloaded first when needed), its segments from the stored HTML, else from the plain text
// ("ai" "nothing to translate" when there are none; the subject alone is not enough), limited to
// 5 batches of 250 segments and 10000 characters (later segments dropped: truncated), the subject
// added, one request per batch into the configured locale. The stream reports `progress` and
// stores the translation for (messageId, locale) before `done`.
core::Result<void> ai_translate(ipc::CommandContext& ctx, const AssistantServices& services, std::string request_id,
                                const std::optional<store::MessageIdentity>& identity, ipc::ChannelPtr channel);

// Command ai_compose {requestId, turns, replyToMessageId, channel}: with a reply-to email, its
// conversation (at most 8 emails, oldest first) and their attachments; the user's writing
// preferences; one request of the turns (the context text in front of the first user turn).
// No turns: "ai" "no instruction provided". The text streams as `delta`.
core::Result<void> ai_compose(ipc::CommandContext& ctx, const AssistantServices& services, std::string request_id,
                              std::vector<AiTurn> turns, std::optional<std::int64_t> reply_to_message_id,
                              ipc::ChannelPtr channel);

}  // namespace tavrin::assistant
