// Ends a test process whose harness cannot bring up its peer (a server that does not start, a pipe
// that cannot be made): no test could run against it, and the message says which harness and why.
#pragma once

#include <string_view>

namespace tavrin::testing {

[[noreturn]] void harness_failure(std::string_view harness, std::string_view what);

}  // namespace tavrin::testing
