// Test support for the credential providers: throw-away certificates (an authority, a server
// certificate for 127.0.0.1, a client certificate with its key, an unrelated authority), made once
// per test binary and removed at exit, and the backup service's credential API from
// testing/credential_service in a child process. Included by tests only; tests run in the
// package folder.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "toolshed/testutil/process.h"
#include "toolshed/testutil/test_certs.h"

namespace backup::orvelle::auth::testutil {

inline constexpr char kToken[] = "s3cret@token";  // with an "@", as tokens may have

class CertDir {
 public:
  // The directory, made on first use; empty when the certificates could not be made.
  static const std::string& Path() {
    static CertDir dir;
    return dir.path_;
  }
  static std::string File(const std::string& name) { return Path() + "/" + name; }

 private:
  CertDir() {
    if (dir_.ok()) path_ = dir_.path();
  }
  toolshed::testutil::TestCerts dir_{"tw-auth-certs"};
  std::string path_;
};

struct ServiceOptions {
  std::string token = kToken;
  std::string creds_json = "{}";  // {"host": {"username": "u", "password": "p"}}
  bool client_ca = false;         // require a client certificate of the test authority
  bool insecure = false;          // plaintext instead of TLS
};

// The credential API on 127.0.0.1; killed when the object goes.
class CredentialService {
 public:
  explicit CredentialService(const ServiceOptions& opts) : child_(Argv(opts)) {}

  bool ok() const { return child_.ok(); }
  std::string endpoint() const { return "127.0.0.1:" + child_.first_line(); }

 private:
  static std::vector<std::string> Argv(const ServiceOptions& opts) {
    std::vector<std::string> argv = {"/usr/bin/python3", "../../../../testing/credential_service/main.py",
                                     "--proto",          "proto/keelmaster.proto",
                                     "--token",          opts.token,
                                     "--creds",          opts.creds_json};
    if (opts.insecure) {
      argv.push_back("--insecure");
    } else {
      argv.insert(argv.end(), {"--cert", CertDir::File("server.pem"), "--key", CertDir::File("server.key")});
    }
    if (opts.client_ca) argv.insert(argv.end(), {"--client-ca", CertDir::File("ca.pem")});
    return argv;
  }

  toolshed::testutil::ChildProcess child_;
};

}  // namespace backup::orvelle::auth::testutil
