// The per-account triage configuration and its consent. Triage is off until the user switches it
// on for an account; switching it on records the product AI provider in use and moves the
// account's consent generation on, and so does every later save or provider change. Work started
// under an older generation is discarded (see consent.h). Also the status counts of the triage
// view: pending, analysed, deferred.
//
// Thread contract: the store functions run inside a caller's closure on the connection given;
// the commands and reset_triage_for_provider run on the command pool and block on the store.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/command.h"
#include "store/sqlite.h"

namespace tavrin::triage {

// A message failing this many analyses is left alone until triage is switched on again.
inline constexpr std::int64_t kTriageFailureLimit = 5;
inline constexpr std::int64_t kMaxFollowupHours = 720;

struct TriageStatus {
  bool enabled = false;
  std::int64_t followup_hours = 0;
  std::int64_t pending = 0;
  std::int64_t analyzed = 0;
  std::int64_t deferred = 0;
  std::optional<std::string> last_error;
  // When the account's pause after a failure ends (Unix seconds); none when it is not paused.
  std::optional<std::int64_t> retry_at;
  bool operator==(const TriageStatus&) const = default;
};

// {enabled, followupHours, pending, analyzed, deferred, lastError, retryAt}; retryAt is null
// when the account is not paused.
void to_json(nlohmann::ordered_json& out, const TriageStatus& status);

// The account's configuration (off and 48 hours without a row) and its counts over the triage
// view. An unknown account: Db "Query returned no rows".
core::Result<TriageStatus> load_triage_status(store::Connection& conn, std::string_view account_id);

// In one transaction: creates or updates the account's row (an update moves the generation on and
// clears the account's pause and last error), clears the account's retry rows when enabling, and
// reads the status back. An unknown account: Db (foreign key).
core::Result<TriageStatus> save_triage_config(store::Connection& conn, std::string_view account_id,
                                              bool enabled, std::string_view provider,
                                              std::int64_t followup_hours);

// Switches off the triage of every account enabled under `provider`, moving their generation on.
// Called by the provider, key and link commands while they hold provider_lock.
core::Result<void> reset_triage_for_provider(state::AppState& state, std::string_view provider);

// Saves the account's triage settings (provider_lock held while enabling), then emits
// tavrin:triage and tavrin:changed. Code "tavrin_triage_hours" for hours outside 0..720.
core::Result<TriageStatus> tavrin_triage_configure(ipc::CommandContext& ctx, std::string account_id,
                                                   bool enabled, std::int64_t followup_hours);
core::Result<TriageStatus> tavrin_triage_status(ipc::CommandContext& ctx, std::string account_id);

}  // namespace tavrin::triage
