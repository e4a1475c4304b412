// What a citation names, checked at every use. A citation carries the message as it was cited
// (store::MessageIdentity); a row id alone may have been handed to a message stored since, of any
// account. The answer's list, the reminder of earlier citations, read_email of a cited number and
// the opening of a citation from the page all ask still_that_message first, and a citation that is
// no longer its message reads as gone: nothing of the message that took its row id is shown,
// opened or handed to a model.
//
// Thread contract: the checks are plain functions over a connection the caller holds (inside
// with_conn); ai_citation runs on the command pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/stream.h"
#include "core/error.h"
#include "ipc/command.h"
#include "store/message_identity.h"

namespace tavrin::assistant {

// What the page and the model read in place of a citation that is gone.
inline constexpr std::string_view kGoneCitationText = "this message is no longer here";

// The citation [index] of the message `identity` names, as it reads now.
Citation citation_of(std::uint64_t index, const store::MessageIdentity& identity, std::optional<std::int64_t> thread_id,
                     std::string subject, std::string from);

// The message the citation names; none when it is gone or carries no UID.
std::optional<store::MessageIdentity> cited_identity(const Citation& citation);

// The citation as gone: its index and row id kept (the number stays taken), nothing of the message.
Citation gone_citation(Citation citation);

// Whether the row the citation names is still the message cited.
core::Result<bool> still_cited(store::Connection& conn, const Citation& citation);

// The citations in order, each one that is no longer its message made gone.
core::Result<std::vector<Citation>> check_citations(store::Connection& conn, std::vector<Citation> citations);

// ai_citation {citation}: the citation as it opens now (its message's current conversation) while
// its row is still the message cited; null when it is gone, so that the page opens nothing.
core::Result<std::optional<Citation>> ai_citation(ipc::CommandContext& ctx, Citation citation);

void add_citation_commands(ipc::CommandTable& table);

}  // namespace tavrin::assistant
