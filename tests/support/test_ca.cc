#include "support/test_ca.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tavrin::testing {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    ADD_FAILURE() << "command failed: " << command;
    std::abort();
  }
}

// Makes the CA's folder (its private keys included), kept for the whole process and removed at
// its exit, so that test runs do not pile folders up in the temporary directory. A forked child
// that exits normally leaves it to the process that made it. Called once, by test_ca.
TempDir* make_ca_folder() {
  static TempDir* dir = new TempDir("tavrin-ca");
  static const pid_t owner = ::getpid();
  std::atexit([] {
    if (::getpid() != owner) return;
    std::error_code ec;
    std::filesystem::remove_all(dir->path(), ec);
  });
  return dir;
}

}  // namespace

const TestCa& test_ca() {
  static TempDir* dir = make_ca_folder();
  static TestCa ca;
  static std::once_flag once;
  std::call_once(once, [] {
    const auto& d = dir->path();
    ca.ca_cert = d / "ca.pem";
    ca.server_cert = d / "server.pem";
    ca.server_key = d / "server.key";
    write_file(d / "ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    write_file(d / "server.ext",
               "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n");
    std::string p = d.string();
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=Tavrin Test CA' -keyout " + p +
        "/ca.key -out " + p + "/ca.pem -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign'");
    run("openssl req -newkey rsa:2048 -nodes -subj '/CN=localhost' -keyout " + p + "/server.key -out " +
        p + "/server.csr");
    run("openssl x509 -req -in " + p + "/server.csr -CA " + p + "/ca.pem -CAkey " + p +
        "/ca.key -CAcreateserial -days 30 -extfile " + p + "/server.ext -out " + p + "/server.pem");
    // An elliptic-curve key: made in milliseconds, unlike another RSA key.
    ca.untrusted_cert = d / "untrusted.pem";
    ca.untrusted_key = d / "untrusted.key";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj '/CN=localhost' "
        "-addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -keyout " + p + "/untrusted.key -out " + p +
        "/untrusted.pem");
    std::filesystem::permissions(d, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                        std::filesystem::perms::others_exec);
  });
  return ca;
}

}  // namespace tavrin::testing
