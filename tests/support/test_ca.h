// A test certificate authority and a server certificate it signed, for localhost and 127.0.0.1, and
// a self-signed certificate for the same names that nobody trusts.
// Made once per test process with the openssl command (about half a second) in a temporary
// folder. Clients trust it only through the test-only trust anchor of the TLS layer.
#pragma once

#include <filesystem>

namespace tavrin::testing {

struct TestCa {
  std::filesystem::path ca_cert;      // PEM, the trust anchor tests hand to the client
  std::filesystem::path server_cert;  // PEM, subjectAltName DNS:localhost, IP:127.0.0.1
  std::filesystem::path server_key;   // PEM, unencrypted
  // A self-signed certificate for the same names, which the CA did not sign: a server that no
  // client of the tests trusts. PEM, its key unencrypted.
  std::filesystem::path untrusted_cert;
  std::filesystem::path untrusted_key;
};

// The process-wide test CA; aborts the test process if openssl fails.
const TestCa& test_ca();

}  // namespace tavrin::testing
