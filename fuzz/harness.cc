/*
 * Holds the registered targets and the replayed input's name, which a failed check prints before
 * it aborts.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>

namespace tavrin::fuzz {
namespace {

std::string& current_input() {
  static std::string name;
  return name;
}

}  // namespace

std::vector<Target>& targets() {
  // Built on first call, because registrars in other files run during static initialisation, in no
  // fixed order.
  static std::vector<Target> all;
  return all;
}

void set_current_input(std::string name) { current_input() = std::move(name); }

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!current_input().empty()) std::fprintf(stderr, "input: %s\n", current_input().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tavrin::fuzz
