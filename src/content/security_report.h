// The security report of a shown message (sender signals plus flagged links) with its JSON form,
// and the plain-text block the mailbox assistant adds to its prompt about a message.
//
// `analyze_security` and `security_signals_block` read the sender's signals, row and history on
// the connection their caller holds (the store's with_conn, writer connection) and do no writes;
// the rest are pure functions of their inputs.
//
// Thread contract: the pure functions run on any thread; the connection functions on the thread
// that holds the connection. They block only on the store's reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

#include "content/links.h"
#include "content/sender.h"

namespace tavrin::store {
class Connection;
}

namespace tavrin::content {

struct SecurityReport {
  std::vector<Signal> sender;     // in the order the sender checks raise them
  std::vector<LinkReport> links;  // every flagged link in document order, duplicates kept
  bool operator==(const SecurityReport&) const = default;
};

// The report for a message whose sender raised `sender` and which is shown as `html` (the
// sanitised body or the plain-text body rendered as HTML); none when neither list has anything.
std::optional<SecurityReport> build_security_report(const std::vector<Signal>& sender,
                                                    std::string_view html);

// {"code": …, "param": … or null}
nlohmann::ordered_json signal_json(const Signal& signal);
// {"sender": [...], "links": [{"href", "host", "reasons"}...]}, every key always present.
nlohmann::ordered_json security_report_json(const SecurityReport& report);

// What the assistant's block shows of the sender row and history.
struct SenderFacts {
  std::optional<std::string> auth_spf;
  std::optional<std::string> auth_dkim;
  std::optional<std::string> auth_dmarc;
  std::optional<std::string> reply_to_addr;
  // The sender address has a domain and the store holds fewer than 2 messages from it.
  bool first_message = false;
};

// Links listed by address in the assistant's block before the rest are only counted.
inline constexpr std::size_t kBlockListedLinks = 15;

// The assistant's security block for a message with `report` (none → none: a message without
// findings adds nothing): one line per sender signal, the authentication results, Reply-To and
// first-message lines when `sender` (the row) exists, one line per flagged link, then every link
// of `html` (the first 15, then "… and N more"). Every line ends with a line feed.
std::optional<std::string> security_block_text(const std::optional<SecurityReport>& report,
                                               const std::optional<SenderFacts>& sender,
                                               std::string_view html);

// The report of stored message `message_id` shown as `html`: its `sender_signals`, then
// `build_security_report`. Db errors of the sender reads are returned unchanged.
core::Result<std::optional<SecurityReport>> analyze_security(store::Connection& conn,
                                                             std::int64_t message_id,
                                                             std::string_view html);

// The assistant's security block for stored message `message_id` shown as `html` (its sanitised
// body, its plain-text body as HTML, or empty): `analyze_security`, then the sender row
// (`load_sender_row`) and, when the sender address has a domain, its history (`sender_history`).
// None when the message has no findings. Db errors are returned unchanged; nothing partial.
core::Result<std::optional<std::string>> security_signals_block(store::Connection& conn,
                                                                std::int64_t message_id,
                                                                std::string_view html);

}  // namespace tavrin::content
