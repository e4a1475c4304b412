/*
 * Swaps the TZ variable and has the C library reread it; nested values unwind in reverse order.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace tavrin::testing {

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  if (const char* old = std::getenv("TZ")) previous_ = old;
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (previous_) {
    setenv("TZ", previous_->c_str(), 1);
  } else {
    // An unset TZ differs from an empty one.
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace tavrin::testing
