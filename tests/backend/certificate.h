#pragma once
// A certificate for tests of the backend over HTTPS.

#include <cstdlib>
#include <string>

// Makes a throwaway self-signed certificate for 127.0.0.2 and its key; returns false if openssl fails.
inline bool makeCertificate(const std::string& cert, const std::string& key) {
  std::string command = std::string(OPENSSL_PROGRAM) +
                        " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.2 -addext subjectAltName=IP:127.0.0.2"
                        " -keyout '" + key + "' -out '" + cert + "' 2>/dev/null";
  return std::system(command.c_str()) == 0;
}
