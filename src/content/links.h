// Link analysis, the link half of the suspicious-mail heuristics: the links of the HTML shown for
// a message (a single forward text scan, no document tree) and the marks of a deceptive address.
//
// Thread contract: pure functions; any thread, any number at once. Nothing blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/sender.h"

namespace tavrin::content {

// One anchor: its href with character references decoded, and its visible text.
struct Link {
  std::string href;
  std::string text;
  bool operator==(const Link&) const = default;
};

// A flagged link: the href as extracted, the parsed host, and at least one reason, in the order
// userinfo, ip, mismatch (param: the registrable domain the text names), then, for a flagged
// sender only, shortener, http, punycode, port, subdomains.
struct LinkReport {
  std::string href;
  std::string host;
  std::vector<Signal> reasons;
  bool operator==(const LinkReport&) const = default;
};

// Every <a …href="…">…</a> of `html` in document order (tag and attribute name in any case; the
// value must be double-quoted), with no limit and no removal of duplicates. Never fails.
std::vector<Link> extract_links(std::string_view html);

// The reasons `href` (shown as `text`) is suspicious; none when it raises none or is not an
// absolute http(s) address with a host. `sender_flagged`: the sender raised at least one signal.
std::optional<LinkReport> analyze_link(std::string_view href, std::string_view text,
                                       bool sender_flagged);

// Decodes the character references link hrefs may hold: &lt; &gt; &quot; &apos; &nbsp; (a blank)
// &amp; and decimal or hexadecimal numeric references, each only with its ";" within 12 bytes of
// the "&"; anything else stays as written.
std::string decode_href_references(std::string_view value);

// True when a link's visible text names a site ("example.com", "https://x"), not a phrase or a
// two-label file name such as "notes.md".
bool text_names_site(std::string_view text);

}  // namespace tavrin::content
