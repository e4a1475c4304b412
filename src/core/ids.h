// Identifiers made by the program. Thread-safe.
#pragma once

#include <string>

namespace tavrin::core {

// A new random version-4 UUID in its lower-case text form ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx",
// y one of 8, 9, a, b), from OpenSSL's random generator. Calls fatal() if the generator fails,
// which only happens when the system has no source of randomness at all.
std::string new_uuid_v4();

}  // namespace tavrin::core
