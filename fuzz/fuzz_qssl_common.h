// Shared by the TLS fuzz targets: key material made once per process with the openssl command.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace qssl_fuzz {

inline int Run(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && { " + command + " ; } >/dev/null 2>&1";
  const int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A new temporary folder, removed when the process ends, with a server key and certificate for
// "localhost": srv.p12 (key file) and trust.p12 (the certificate alone). The folder, or "" on failure.
inline std::string MakeKeyFiles() {
  char tmpl[] = "/tmp/qovfuzz-tls-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  static const std::string dir = tmpl;
  std::atexit([] { std::system(("rm -rf '" + dir + "'").c_str()); });
  if (Run(dir,
          "openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out srv.pem -subj /CN=localhost "
          "-addext subjectAltName=DNS:localhost -days 2") != 0 ||
      Run(dir, "openssl pkcs12 -export -in srv.pem -inkey srv.key -out srv.p12 -passout pass:") != 0 ||
      Run(dir, "openssl pkcs12 -export -in srv.pem -nokeys -out trust.p12 -passout pass:") != 0)
    return "";
  return dir;
}

}  // namespace qssl_fuzz
