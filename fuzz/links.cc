// Link analysis over message HTML: every link found is analysed without fault, and a report
// always names at least one reason.
#include "content/links.h"
#include "harness.h"

TV_FUZZ_TARGET(links) {
  using namespace tavrin::content;
  tavrin::fuzz::Input input(data, size);
  bool sender_flagged = input.byte() & 1;
  std::string_view html = input.rest();
  for (const Link& link : extract_links(html)) {
    if (auto report = analyze_link(link.href, link.text, sender_flagged))
      tavrin::fuzz::check(!report->reasons.empty(), "a link report without a reason");
    (void)text_names_site(link.text);
  }
  (void)decode_href_references(html);
  return 0;
}
