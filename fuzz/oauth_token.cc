// The token endpoint's answer and the claims read from its ID token (the Microsoft account's
// address and the display name). The input is, after a byte that chooses the mode:
//   0: the token answer;
//   1: an ID token;
//   2: the claims of an ID token, which the harness encodes into one.
// Whatever the input, an answer is read or refused with "oauth", and a claim that is read is
// valid UTF-8, not empty and without outer white space.
#include <string>
#include <vector>

#include "accounts/oauth.h"
#include "core/base64.h"
#include "core/unicode.h"
#include "harness.h"

namespace {

using tavrin::fuzz::check;
using namespace tavrin;

void check_claims(std::string_view id_token) {
  const std::vector<std::vector<std::string_view>> lookups = {{"preferred_username", "email", "upn"}, {"name"}};
  for (const auto& names : lookups) {
    auto claim = accounts::decode_jwt_payload(id_token, names);
    if (!claim) continue;
    check(core::is_valid_utf8(*claim), "a claim is not valid UTF-8");
    check(!claim->empty() && core::trim(*claim) == *claim, "a claim is empty or keeps outer white space");
  }
}

}  // namespace

TV_FUZZ_TARGET(oauth_token) {
  tavrin::fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte() % 3;
  const std::string_view rest = input.rest();
  if (mode == 0) {
    auto tokens = accounts::parse_token_response(rest);
    if (!tokens) {
      check(tokens.error().is_other("oauth"), "a token answer failed with another error than oauth");
      return 0;
    }
    if (tokens->id_token) check_claims(*tokens->id_token);
  } else if (mode == 1) {
    check_claims(rest);
  } else {
    check_claims("eyJhbGciOiJSUzI1NiJ9." + core::base64url_encode(rest) + ".c2ln");
  }
  return 0;
}
