// The triage consent under which one analysis runs: the message and account as they were when
// the message was taken from the queue, and the provider and generation of the account's triage
// configuration at that moment. Any later change (message moved or analysed, triage switched off,
// provider changed, settings saved again) voids it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "store/sqlite.h"

namespace tavrin::triage {

struct TriageCandidate {
  std::string account_id;
  std::string provider;  // chatgpt or claude
  std::int64_t message_id = 0;
  std::int64_t generation = 0;
  std::int64_t folder_id = 0;
  std::int64_t uid = 0;
  std::int64_t date = 0;
};

// True while the message is still in the triage view in the same folder with the same UID and
// date, has no analysis yet, and its account has triage on with the same provider and generation.
core::Result<bool> triage_consent_still_valid(store::Connection& conn, const TriageCandidate& candidate);

}  // namespace tavrin::triage
