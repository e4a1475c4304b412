// The IMAP response framer and parser over a server's byte stream, cut into reads the way a socket
// delivers it: whatever the cut, the same responses come out, each parse ends (with a response or
// an error inside the input) and nothing reads past the bytes given.
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "net/imap/parser.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin::net::imap;

struct Framed {
  std::vector<std::string> responses;
  bool refused = false;  // the framer refused a literal
  bool operator==(const Framed&) const = default;
};

Framed frame_stream(std::string_view stream, std::size_t read_size) {
  Framed out;
  ResponseFramer framer;
  std::string buffer;
  std::size_t fed = 0;
  while (fed < stream.size()) {
    std::size_t n = std::min(read_size, stream.size() - fed);
    buffer.append(stream.substr(fed, n));
    fed += n;
    for (;;) {
      auto length = framer.next(buffer);
      if (!length) {
        check(length.error().offset <= buffer.size(), "framer error offset outside the buffer");
        out.refused = true;
        return out;
      }
      if (!*length) break;
      check(**length > 0 && **length <= buffer.size(), "framed length outside the buffer");
      std::string_view one(buffer.data(), **length);
      auto parsed = parse_response(one);
      if (!parsed) check(parsed.error().offset <= one.size(), "parse error offset outside the response");
      out.responses.emplace_back(one);
      buffer.erase(0, **length);
      framer.reset();
    }
  }
  return out;
}

}  // namespace

TV_FUZZ_TARGET(imap_response) {
  tavrin::fuzz::Input input(data, size);
  std::size_t read_size = 1 + input.byte() % 64;
  std::string_view stream = input.rest();
  Framed whole = frame_stream(stream, stream.size() + 1);
  Framed chunked = frame_stream(stream, read_size);
  check(whole == chunked, "the responses depend on how the stream was cut into reads");
  return 0;
}
