// Sets the process's time zone for the life of the value and restores the previous one after.
#pragma once

#include <optional>
#include <string>

namespace tavrin::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace tavrin::testing
