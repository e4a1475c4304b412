/*
 * Connects the IPC names of the triage commands to their handlers, all with pooled placement.
 * Handlers that need no outside service are registered as plain functions; the analysis and reply
 * commands are wrapped in lambdas that pass the services on. The overload without services builds
 * the production set and forwards to the other, so both register the same commands.
 */
#include "triage/commands.h"

#include "triage/config.h"
#include "triage/insight_commands.h"
#include "triage/on_demand.h"
#include "triage/work_report.h"

namespace tavrin::triage {

TriageServices default_triage_services() {
  return TriageServices{.ai = ai::default_product_ai_services()};
}

void add_triage_commands(ipc::CommandTable& table) {
  add_triage_commands(table, std::make_shared<const TriageServices>(default_triage_services()));
}

void add_triage_commands(ipc::CommandTable& table, std::shared_ptr<const TriageServices> services) {
  table.add("tavrin_history", ipc::Placement::Pooled, {"accountId"}, &tavrin_history);
  table.add("tavrin_report", ipc::Placement::Pooled, {"accountId"}, &tavrin_report);
  // The argument names stand in the order of the handler's parameters after the context.
  table.add("tavrin_triage_configure", ipc::Placement::Pooled,
            {"accountId", "enabled", "followupHours"}, &tavrin_triage_configure);
  table.add("tavrin_triage_status", ipc::Placement::Pooled, {"accountId"}, &tavrin_triage_status);
  table.add("tavrin_insights", ipc::Placement::Pooled, {"ids", "folderId"}, &tavrin_insights);
  table.add("tavrin_replied", ipc::Placement::Pooled, {"ids"}, &tavrin_replied);
  table.add("tavrin_category", ipc::Placement::Pooled, {"messageId", "category"}, &tavrin_category);
  // Captures the shared pointer by value, so the services live as long as the handler; a reference
  // would dangle once this function returns.
  table.add("analyze_post", ipc::Placement::Pooled, {"messageId"},
            [services](ipc::CommandContext& ctx, std::int64_t message_id) {
              return analyze_post(ctx, *services, message_id);
            });
  table.add("tavrin_reply", ipc::Placement::Pooled, {"messageId", "direction"},
            [services](ipc::CommandContext& ctx, std::int64_t message_id, std::string direction) {
              return tavrin_reply(ctx, *services, message_id, std::move(direction));
            });
}

}  // namespace tavrin::triage
