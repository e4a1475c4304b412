// The triage consent under which one analysis runs: the message and account as they were when
// the message was taken from the queue, and the provider and generation of the account's triage
// configuration at that moment. Any later change (message moved or analysed, triage switched off,
// provider changed, settings saved again) voids it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "store/message_identity.h"
#include "store/sqlite.h"

namespace tavrin::triage {

struct TriageCandidate {
  std::string account_id;
  std::string provider;  // chatgpt or claude
  store::MessageIdentity message;
  std::int64_t generation = 0;
  std::int64_t date = 0;
};

// True while the row is still the message taken (store::still_that_message), in the triage view
// with the same date and without an analysis yet, and its account has triage on with the same
// provider and generation.
core::Result<bool> triage_consent_still_valid(store::Connection& conn, const TriageCandidate& candidate);

}  // namespace tavrin::triage
