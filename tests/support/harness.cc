/*
 * Reports on stderr which harness failed and why, then aborts the process.
 */
#include "support/harness.h"

#include <cstdio>
#include <cstdlib>

namespace tavrin::testing {

void harness_failure(std::string_view harness, std::string_view what) {
  // The precision arguments are needed because a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(harness.size()), harness.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace tavrin::testing
