// The IPC commands of triage: the activity history and the work report, the triage configuration
// and status, the insights of the message lists, the on-demand analysis, the reply suggestion and
// the hand-set category. The commands that call the product AI reach it through TriageServices.
#pragma once

#include <memory>

#include "ai/product_provider.h"
#include "core/timeouts.h"
#include "ipc/command.h"

namespace tavrin::triage {

// What triage reaches outside the store: the product AI and the time-outs of the engine requests
// that download a missing body.
struct TriageServices {
  ai::ProductAiServices ai;
  core::Timeouts timeouts{};
};

// The desktop's product AI services and the default time-outs.
TriageServices default_triage_services();

// Registers the commands with the production services.
void add_triage_commands(ipc::CommandTable& table);
// Registers the commands with `services` (tests point the product AI at loopback fakes).
void add_triage_commands(ipc::CommandTable& table, std::shared_ptr<const TriageServices> services);

}  // namespace tavrin::triage
