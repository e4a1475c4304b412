/*
 * Combines warning signals about a message's sender with a check of the links in its HTML, and
 * renders the result either as JSON or as a block of text lines. `build_security_report` does the
 * combining from values already at hand; `analyze_security` first loads the sender signals through
 * the connection, and `security_signals_block` adds sender facts before formatting. An empty
 * optional means there is nothing to report and is passed along through each stage, separate from
 * an error.
 */
#include "content/security_report.h"

#include <nlohmann/json.hpp>

namespace tavrin::content {

std::optional<SecurityReport> build_security_report(const std::vector<Signal>& sender,
                                                    std::string_view html) {
  SecurityReport report{sender, {}};
  // Passed to `analyze_link` with each link, so the sender signals must be known before the links
  // are judged.
  const bool flagged = !sender.empty();
  for (const Link& link : extract_links(html)) {
    if (auto found = analyze_link(link.href, link.text, flagged)) {
      report.links.push_back(std::move(*found));
    }
  }
  if (report.sender.empty() && report.links.empty()) return std::nullopt;
  return report;
}

nlohmann::ordered_json signal_json(const Signal& signal) {
  nlohmann::ordered_json j;
  j["code"] = signal.code;
  // A missing param is written as null, so the key is present in each signal. Both branches are
  // wrapped because the conditional needs one common type.
  j["param"] = signal.param ? nlohmann::ordered_json(*signal.param) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json security_report_json(const SecurityReport& report) {
  // Created as an array explicitly: a default-constructed value is null, and an empty list would
  // then serialise as null instead of [].
  nlohmann::ordered_json sender = nlohmann::ordered_json::array();
  for (const Signal& s : report.sender) sender.push_back(signal_json(s));
  nlohmann::ordered_json links = nlohmann::ordered_json::array();
  for (const LinkReport& link : report.links) {
    nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
    for (const Signal& r : link.reasons) reasons.push_back(signal_json(r));
    nlohmann::ordered_json l;
    l["href"] = link.href;
    l["host"] = link.host;
    l["reasons"] = std::move(reasons);
    links.push_back(std::move(l));
  }
  nlohmann::ordered_json j;
  j["sender"] = std::move(sender);
  j["links"] = std::move(links);
  return j;
}

std::optional<std::string> security_block_text(const std::optional<SecurityReport>& report,
                                               const std::optional<SenderFacts>& sender,
                                               std::string_view html) {
  if (!report) return std::nullopt;
  std::string out;
  for (const Signal& s : report->sender) {
    out += "- signal: " + s.code;
    if (s.param) out += " (" + *s.param + ")";
    out += '\n';
  }
  if (sender) {
    // Turns an absent result into words, so the line keeps all three fields, for example
    // "spf=pass, dkim=not present, dmarc=fail".
    auto shown = [](const std::optional<std::string>& v) { return v ? *v : "not present"; };
    out += "- authentication: spf=" + shown(sender->auth_spf) + ", dkim=" +
           shown(sender->auth_dkim) + ", dmarc=" + shown(sender->auth_dmarc) + "\n";
    if (sender->reply_to_addr) out += "- reply-to: " + *sender->reply_to_addr + "\n";
    if (sender->first_message) out += "- first message ever received from this sender\n";
  }
  for (const LinkReport& link : report->links) {
    out += "- flagged link: " + link.href + " [";
    for (std::size_t i = 0; i < link.reasons.size(); ++i) {
      if (i > 0) out += ", ";
      out += link.reasons[i].code;
    }
    out += "]\n";
  }
  // Extracted again because the report holds just the flagged links, while this list covers all of
  // them. `html` must therefore be the same body the report was built from.
  std::vector<Link> links = extract_links(html);
  if (!links.empty()) {
    out += "- all links in the message:\n";
    for (std::size_t i = 0; i < links.size() && i < kBlockListedLinks; ++i) {
      out += "  " + links[i].href + "\n";
    }
    // With three links over the limit, the list ends in "… and 3 more". The comparison also keeps
    // the unsigned subtraction from wrapping.
    if (links.size() > kBlockListedLinks) {
      out += "  \u2026 and " + std::to_string(links.size() - kBlockListedLinks) + " more\n";
    }
  }
  return out;
}

core::Result<std::optional<SecurityReport>> analyze_security(store::Connection& conn,
                                                             std::int64_t message_id,
                                                             std::string_view html) {
  std::vector<Signal> sender = TV_TRY(sender_signals(conn, message_id));
  return build_security_report(sender, html);
}

core::Result<std::optional<std::string>> security_signals_block(store::Connection& conn,
                                                                std::int64_t message_id,
                                                                std::string_view html) {
  std::optional<SecurityReport> report = TV_TRY(analyze_security(conn, message_id, html));
  // Leaves before the sender row and history are loaded, as they are needed only for a report.
  if (!report) return std::optional<std::string>();
  std::optional<SenderRow> row = TV_TRY(load_sender_row(conn, message_id));
  std::optional<SenderFacts> facts;
  if (row) {
    // `first_message` starts as false and stays so when the row has no sender address or no domain
    // can be taken from it.
    facts = SenderFacts{row->auth_spf, row->auth_dkim, row->auth_dmarc, row->reply_to_addr, false};
    if (row->from_addr) {
      if (auto domain = address_domain(*row->from_addr)) {
        SenderHistory history = TV_TRY(sender_history(conn, *row->from_addr, *domain));
        // Counts of 0 and 1 set the flag and 2 clears it, so one counted message still reads as
        // the first.
        facts->first_message = history.address_count < 2;
      }
    }
  }
  return security_block_text(report, facts, html);
}

}  // namespace tavrin::content
