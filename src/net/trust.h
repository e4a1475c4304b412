// The certificate authorities every TLS connection of the program trusts, whichever library makes
// the connection: the system store, or what OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR name when set
// (as for every OpenSSL program), plus one extra CA file that only tests give. The IMAP stream
// loads the set into its own OpenSSL context; libcurl's connections (SMTP, HTTPS) are made to use
// it in place of libcurl's built-in bundle, which ignores those variables.
//
// Thread-safe; the environment is read at each call.
#pragma once

#include <filesystem>
#include <optional>

struct ssl_ctx_st;

namespace tavrin::net {

// Loads the set into an OpenSSL client context. False when OpenSSL fails (a file that cannot be
// read, no certificate in it); OpenSSL's error queue says why.
bool load_trust(ssl_ctx_st* ctx, const std::optional<std::filesystem::path>& extra_anchor);

// Makes a libcurl handle (a CURL*) verify servers against the set. `extra_anchor` is read during
// the transfer's handshakes and must outlive them. A set that cannot be loaded fails the transfer
// with CURLE_SSL_CACERT_BADFILE.
void use_trust(void* curl, const std::optional<std::filesystem::path>& extra_anchor);

}  // namespace tavrin::net
