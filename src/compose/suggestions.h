// Address suggestions for the composer's recipient fields, ranked by how the user has used each
// address: a To recipient of sent mail counts 3, a Cc recipient of sent mail 2, a sender of mail
// outside the junk folder 1.
//
// Thread contract: the command runs on the command pool; its query runs under the writer
// connection's lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "ipc/command.h"
#include "store/records.h"
#include "store/sqlite.h"

namespace tavrin::compose {

// Command suggest_addresses {query}: up to 8 Address records {name, addr} whose address or name
// contains the trimmed query (ASCII letters compared without case; "%", "_" and "\" match only
// themselves), one per address compared in lower case, best score first, then most recent. A
// blank query answers [] without reading the store. Errors: Db.
core::Result<nlohmann::ordered_json> suggest_addresses(ipc::CommandContext& ctx, std::string query);

// The LIKE pattern that finds `text` anywhere: "%" + text with "\", "%" and "_" escaped by "\" +
// "%".
std::string contains_pattern(std::string_view text);

// The ranked candidates matching a LIKE pattern (escape character "\"). Errors: Db.
core::Result<std::vector<store::Address>> query_address_suggestions(store::Connection& conn,
                                                                    std::string_view pattern);

}  // namespace tavrin::compose
