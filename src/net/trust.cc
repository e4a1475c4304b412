#include "net/trust.h"

#include <cstdlib>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tavrin::net {

namespace {

// The system trust store. Its hashed certificate folder is searched lazily (only the issuers a
// handshake needs are read), which keeps building a configuration per connection cheap; parsing
// the whole bundle file instead costs more than the rest of a sign-in. The bundle file is used
// only where there is no such folder. OpenSSL's own SSL_CERT_FILE and SSL_CERT_DIR, when set,
// replace the system store as they do for every other OpenSSL program.
bool load_system_trust(SSL_CTX* ctx) {
  const bool overridden =
      std::getenv(X509_get_default_cert_file_env()) != nullptr || std::getenv(X509_get_default_cert_dir_env()) != nullptr;
  if (overridden) return SSL_CTX_set_default_verify_paths(ctx) == 1;
  static const bool hashed_dir = [] {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(X509_get_default_cert_dir(), ec)) {
      auto name = entry.path().filename().string();
      if (name.size() == 10 && name[8] == '.' && name[9] == '0') return true;
    }
    return false;
  }();
  if (hashed_dir) return SSL_CTX_load_verify_dir(ctx, X509_get_default_cert_dir()) == 1;
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

// libcurl's hook into each handshake's context, before the handshake.
CURLcode load_trust_for_curl(CURL*, void* ssl_ctx, void* user) {
  const auto* extra_anchor = static_cast<const std::optional<std::filesystem::path>*>(user);
  return load_trust(static_cast<SSL_CTX*>(ssl_ctx), *extra_anchor) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

bool load_trust(ssl_ctx_st* ctx, const std::optional<std::filesystem::path>& extra_anchor) {
  if (!load_system_trust(ctx)) return false;
  return !extra_anchor || SSL_CTX_load_verify_locations(ctx, extra_anchor->c_str(), nullptr) == 1;
}

void use_trust(void* curl, const std::optional<std::filesystem::path>& extra_anchor) {
  // No bundle of libcurl's own: the context starts empty and the hook fills it.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, load_trust_for_curl);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &extra_anchor);
}

}  // namespace tavrin::net
