/*
 * Turns what the store holds about a message's sender into warning signals, and supplies the text
 * and domain helpers those checks use. `sender_signals` ties the parts together: it loads the row,
 * leaves early for mail it does not judge, then weighs authentication results, history counts and
 * domain comparisons. Its steps depend on each other: a known domain excuses a name mismatch only
 * if no authentication signal came first, and a Reply-To mismatch counts only beside another
 * signal. No state is kept between calls; the queries only read, and a failed one ends the call
 * with its error.
 */
#include "content/sender.h"

#include <array>

#include "core/unicode.h"
#include "store/sqlite.h"

namespace tavrin::content {
namespace {

// Second-level registration points under country-code top-level domains.
constexpr std::array<std::string_view, 18> kTwoLevelSuffixes = {
    "co.uk", "org.uk", "ac.uk",  "gov.uk", "me.uk",  "com.au", "net.au", "org.au", "co.nz",
    "co.jp", "co.za",  "com.br", "com.cn", "com.mx", "co.in",  "co.kr",  "com.tr", "com.sg",
};

// A mail from a domain seen this often is taken as known.
constexpr std::int64_t kKnownDomainCount = 3;

// Compares byte ranges instead of asking the locale, so the bytes of a multi-byte UTF-8 character
// never count as letters or digits.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Tracks the nesting depth and copies only text at depth 0: "spf=pass (a (b) c) dkim=fail" keeps
// both results and loses the whole bracket. An unclosed "(" drops everything after it.
std::string without_comments(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  int depth = 0;
  for (char c : value) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A stray ")" must not take the depth below 0, since text is copied only at exactly 0 and
      // the rest of the value would be lost.
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Lets `is_lookalike` treat a multi-byte character as one unit. Compared by bytes, "é" in place of
// "e" would be two bytes against one and would not pass as a single substitution.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) out += core::next_code_point(text, pos);
  return out;
}

// The views point into the caller's text and must not outlive it. Empty labels are kept, so "a..b"
// gives three labels and an empty host gives one empty label; the result is never empty.
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  while (true) {
    const std::size_t dot = host.find('.');
    labels.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return labels;
}

}  // namespace

AuthResults parse_auth_results(std::string_view value) {
  AuthResults results;
  // Comments go first because they may hold separators or text such as "spf=fail" that would be
  // read as a result. The string must stay alive through the loop, as `rest` points into it.
  const std::string text = without_comments(value);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("; \t\r\n");
    const std::string_view piece = core::trim(rest.substr(0, cut));
    // The npos case needs its own branch: npos + 1 wraps to 0, so the last piece would be read
    // again without end.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = core::ascii_lower(piece.substr(0, eq));
    std::string_view word = core::trim(piece.substr(eq + 1));
    // Only the leading letters and digits form the result, so "pass," gives "pass". A value that
    // starts with another character gives an empty word and is skipped, leaving the slot open for
    // a later result.
    std::size_t end = 0;
    while (end < word.size() && is_ascii_alnum(word[end])) ++end;
    word = word.substr(0, end);
    if (word.empty()) continue;
    std::optional<std::string>* slot = nullptr;
    if (key == "spf") slot = &results.spf;
    if (key == "dkim") slot = &results.dkim;
    if (key == "dmarc") slot = &results.dmarc;
    // "dkim=pass; dkim=fail" keeps "pass", because a filled slot is not overwritten.
    if (slot != nullptr && !slot->has_value()) *slot = core::ascii_lower(word);
  }
  return results;
}

std::optional<std::string> address_domain(std::string_view address) {
  const std::size_t at = address.rfind('@');
  const std::string_view after = at == std::string_view::npos ? address : address.substr(at + 1);
  std::string domain = core::ascii_lower(core::trim(after));
  if (domain.empty() || domain == core::ascii_lower(address) ||
      domain.find('.') == std::string::npos) {
    return std::nullopt;
  }
  return domain;
}

std::optional<std::string> name_address_token(const std::optional<std::string>& display_name) {
  if (!display_name) return std::nullopt;
  std::string_view rest = *display_name;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of(" \t<>()\"',;");
    std::string_view token = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const auto strip = [](char c) { return c == '.' || c == ':' || c == '[' || c == ']'; };
    while (!token.empty() && strip(token.front())) token.remove_prefix(1);
    while (!token.empty() && strip(token.back())) token.remove_suffix(1);
    const std::size_t at = token.find('@');
    if (at == std::string_view::npos || at == 0) continue;
    // The dot must follow the "@", so "first.last@localhost" is passed over and the search goes on
    // with the next token.
    if (token.find('.', at + 1) == std::string_view::npos) continue;
    return std::string(token);
  }
  return std::nullopt;
}

// The suffix table is compared exactly, so the host must already be in lower case for "co.uk" to
// be recognised.
std::string registrable_domain(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::vector<std::string_view> labels = labels_of(host);
  if (labels.size() < 2) return std::string(host);
  const std::size_t n = labels.size();
  std::string last_two = std::string(labels[n - 2]) + "." + std::string(labels[n - 1]);
  bool listed = false;
  for (std::string_view suffix : kTwoLevelSuffixes) listed = listed || suffix == last_two;
  // "mail.shop.co.uk" has 4 labels and a listed ending, so it gives "shop.co.uk". A bare "co.uk"
  // has only 2 and is returned as it is; without the size test, n - 3 would wrap around.
  if (listed && n >= 3) return std::string(labels[n - 3]) + "." + last_two;
  return last_two;
}

bool is_lookalike(std::string_view a_text, std::string_view b_text) {
  if (a_text == b_text) return false;
  const std::u32string a = code_points(a_text);
  const std::u32string b = code_points(b_text);
  if (a.size() + 1 == b.size() || b.size() + 1 == a.size()) {
    const std::u32string& longer = a.size() > b.size() ? a : b;
    const std::u32string& shorter = a.size() > b.size() ? b : a;
    // Finds the first difference and removes that character from the longer label; the rest must
    // equal the shorter one. For "paypal" and "paaypal" i stops at 2 and the cut gives "paypal".
    // If the shorter is a prefix, i stops at its end, still a valid index in the longer.
    std::size_t i = 0;
    while (i < shorter.size() && shorter[i] == longer[i]) ++i;
    std::u32string cut = longer;
    cut.erase(i, 1);
    return cut == shorter;
  }
  if (a.size() != b.size()) return false;
  std::vector<std::size_t> diffs;
  // Stops after a third difference, since neither a substitution nor a swap can have that many.
  for (std::size_t i = 0; i < a.size() && diffs.size() <= 2; ++i) {
    if (a[i] != b[i]) diffs.push_back(i);
  }
  if (diffs.size() == 1) return true;
  // A swap shows as two adjacent differences that match crosswise: "kestrel" and "ketsrel" differ
  // at 2 and 3, "st" against "ts".
  return diffs.size() == 2 && diffs[1] == diffs[0] + 1 && a[diffs[0]] == b[diffs[1]] &&
         a[diffs[1]] == b[diffs[0]];
}

core::Result<std::optional<SenderRow>> load_sender_row(store::Connection& conn,
                                                       std::int64_t message_id) {
  store::Statement stmt = TV_TRY(conn.prepare_cached(
      "SELECT from_name, from_addr, reply_to_addr, auth_spf, auth_dkim, auth_dmarc "
      "FROM messages WHERE id = ?1"));
  stmt.bind_all(message_id);
  // The indexes follow the column order of the SELECT, so both must change together.
  return stmt.query_row([](const store::Row& r) -> core::Result<SenderRow> {
    SenderRow row;
    row.from_name = TV_TRY(r.opt_text(0));
    row.from_addr = TV_TRY(r.opt_text(1));
    row.reply_to_addr = TV_TRY(r.opt_text(2));
    row.auth_spf = TV_TRY(r.opt_text(3));
    row.auth_dkim = TV_TRY(r.opt_text(4));
    row.auth_dmarc = TV_TRY(r.opt_text(5));
    return row;
  });
}

core::Result<SenderHistory> sender_history(store::Connection& conn, std::string_view address,
                                           std::string_view domain) {
  const auto count = [](const store::Row& r) { return r.int64(0); };
  SenderHistory history;
  store::Statement by_address = TV_TRY(
      conn.prepare_cached("SELECT count(*) FROM messages WHERE lower(from_addr) = lower(?1)"));
  by_address.bind_all(address);
  // count(*) returns a row even when nothing matches, so value_or(0) mainly unwraps the optional.
  history.address_count = TV_TRY(by_address.query_row(count)).value_or(0);
  // An exact suffix comparison instead of LIKE '%@' || domain: a domain taken from mail may hold
  // "%" or "_", which LIKE would read as wildcards.
  store::Statement by_domain = TV_TRY(conn.prepare_cached(
      "SELECT count(*) FROM messages WHERE length(from_addr) > length(?1) "
      "AND substr(lower(from_addr), length(from_addr) - length(?1)) = '@' || ?1"));
  by_domain.bind_all(domain);
  history.domain_count = TV_TRY(by_domain.query_row(count)).value_or(0);
  return history;
}

// Grouping by the lower-case domain adds up different spellings. The limit of 3 is written into
// the SQL and does not follow `kKnownDomainCount`.
core::Result<std::vector<std::string>> frequent_sender_domains(store::Connection& conn) {
  store::Statement stmt = TV_TRY(conn.prepare_cached(
      "SELECT lower(substr(from_addr, instr(from_addr, '@') + 1)) AS d, count(*) AS c "
      "FROM messages WHERE from_addr LIKE '%@%.%' GROUP BY d HAVING c >= 3"));
  return stmt.query_all([](const store::Row& r) { return r.text_or_empty(0); });
}

namespace {

core::Result<std::vector<std::string>> own_addresses(store::Connection& conn) {
  store::Statement stmt = TV_TRY(conn.prepare_cached("SELECT lower(email) FROM accounts"));
  return stmt.query_all([](const store::Row& r) { return r.text_or_empty(0); });
}

std::pair<std::string_view, std::string_view> split_first_label(std::string_view domain) {
  const std::size_t dot = domain.find('.');
  if (dot == std::string_view::npos) return {domain, {}};
  return {domain.substr(0, dot), domain.substr(dot + 1)};
}

}  // namespace

core::Result<std::vector<Signal>> sender_signals(store::Connection& conn, std::int64_t message_id) {
  std::vector<Signal> signals;
  const std::optional<SenderRow> row = TV_TRY(load_sender_row(conn, message_id));
  if (!row || !row->from_addr) return signals;
  const std::string& from_addr = *row->from_addr;

  const std::vector<std::string> own = TV_TRY(own_addresses(conn));
  const std::string from_lower = core::ascii_lower(from_addr);
  // Runs before the authentication checks, so mail from an own address raises nothing even when
  // spf and dkim both failed.
  for (const std::string& address : own) {
    if (address == from_lower) return signals;
  }

  const std::optional<std::string> sender_domain = address_domain(from_addr);
  if (!sender_domain) return signals;
  const std::string sender_registrable = registrable_domain(*sender_domain);

  const auto is = [](const std::optional<std::string>& v, std::string_view word) {
    return v && *v == word;
  };
  // A dmarc failure is excused only when spf and dkim both passed; a missing result does not
  // excuse it. The branches exclude each other, so three failures give just "auth_dmarc_fail".
  if (is(row->auth_dmarc, "fail") && !(is(row->auth_spf, "pass") && is(row->auth_dkim, "pass"))) {
    signals.push_back({"auth_dmarc_fail", std::nullopt});
  } else if (is(row->auth_spf, "fail") && is(row->auth_dkim, "fail")) {
    signals.push_back({"auth_fail", std::nullopt});
  }
  // Must be read here, while the list can hold nothing but an authentication signal.
  const bool auth_signal = !signals.empty();

  // The counts include the message being checked, so a first-time sender has 1 and the tests for
  // "< 2" below mean no earlier mail.
  const SenderHistory history = TV_TRY(sender_history(conn, from_addr, *sender_domain));

  if (const std::optional<std::string> token = name_address_token(row->from_name)) {
    if (const std::optional<std::string> token_domain = address_domain(*token)) {
      const bool reply_to_is_token =
          row->reply_to_addr && core::ascii_iequals(*row->reply_to_addr, *token);
      // Two earlier messages plus this one reach the limit of 3.
      const bool known_and_clean = !auth_signal && history.domain_count >= kKnownDomainCount;
      if (!reply_to_is_token && registrable_domain(*token_domain) != sender_registrable &&
          !known_and_clean) {
        signals.push_back({"name_addr_mismatch", *token});
      }
    }
  }

  // Held back because the look-alike check below may still raise the signal it needs beside it.
  std::optional<Signal> reply_to_mismatch;
  if (history.address_count < 2 && row->reply_to_addr) {
    if (const std::optional<std::string> reply_domain = address_domain(*row->reply_to_addr)) {
      if (registrable_domain(*reply_domain) != sender_registrable) {
        reply_to_mismatch = Signal{"reply_to_mismatch", *reply_domain};
      }
    }
  }

  if (history.domain_count < 2) {
    const auto [first_label, rest] = split_first_label(sender_registrable);
    for (const std::string& domain : TV_TRY(frequent_sender_domains(conn))) {
      const std::string candidate = registrable_domain(domain);
      if (candidate == sender_registrable) continue;
      const auto [candidate_label, candidate_rest] = split_first_label(candidate);
      // Everything after the first label must be equal: "kestre1.example" resembles
      // "kestrel.example", but "kestre1.other" does not.
      if (candidate_rest == rest && is_lookalike(first_label, candidate_label)) {
        signals.push_back({"lookalike_domain", candidate});
        break;
      }
    }
  }

  if (!signals.empty() && reply_to_mismatch) signals.push_back(std::move(*reply_to_mismatch));
  return signals;
}

}  // namespace tavrin::content
