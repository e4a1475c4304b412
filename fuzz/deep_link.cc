// Links of the program's own scheme as the desktop hands them over (from a notification, another
// program or the command line). Whatever the link: an open location or a list of ids is taken
// only from a link of that form, a read link has at least one id, and what is read is what the
// link says: written out again in the program's own form, it reads back the same.
#include <string>

#include <fmt/format.h>

#include "harness.h"
#include "shell/links/deep_link.h"

TV_FUZZ_TARGET(deep_link) {
  using tavrin::fuzz::check;
  using namespace tavrin::shell;
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const DeepLink read = parse_deep_link(link);
  switch (read.kind) {
    case DeepLink::Kind::Ignored:
      check(!read.location && read.ids.empty(), "an ignored link carries a location or ids");
      break;
    case DeepLink::Kind::Open: {
      check(link.starts_with("tavrin://open") && read.ids.empty(), "an open location from another link");
      if (!read.location) break;
      const auto& at = *read.location;
      auto again = parse_deep_link(
          fmt::format("tavrin://open?folder={}&thread={}&message={}", at.folder_id, at.thread_id, at.message_id));
      check(again.kind == DeepLink::Kind::Open && again.location == read.location, "an open link does not read back");
      break;
    }
    case DeepLink::Kind::Read: {
      check(link.starts_with("tavrin://read") && !read.location && !read.ids.empty(), "a read link is malformed");
      auto again = parse_deep_link(fmt::format("tavrin://read?ids={}", fmt::join(read.ids, ",")));
      check(again.kind == DeepLink::Kind::Read && again.ids == read.ids, "a read link does not read back");
      break;
    }
  }
  if (auto number = parse_signed_decimal(link)) {
    check(parse_signed_decimal(fmt::format("{}", *number)) == number, "a number does not read back");
  }
  return 0;
}
