// What every IMAP and SMTP sign-in takes: the stored password (or app password) of a password
// account, or a current OAuth 2 access token (sent with XOAUTH2). Produced by
// `resolve_login_credentials`. The secret is never logged nor put into an error text.
#pragma once

#include <string>

namespace tavrin::net {

struct LoginCredential {
  enum class Kind { Password, AccessToken };
  Kind kind = Kind::Password;
  std::string secret;

  static LoginCredential password(std::string value) { return {Kind::Password, std::move(value)}; }
  static LoginCredential access_token(std::string value) { return {Kind::AccessToken, std::move(value)}; }
};

}  // namespace tavrin::net
