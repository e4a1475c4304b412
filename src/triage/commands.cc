#include "triage/commands.h"

#include "triage/work_report.h"

namespace tavrin::triage {

void add_triage_commands(ipc::CommandTable& table) {
  table.add("tavrin_history", ipc::Placement::Pooled, {"accountId"}, &tavrin_history);
  table.add("tavrin_report", ipc::Placement::Pooled, {"accountId"}, &tavrin_report);
}

}  // namespace tavrin::triage
