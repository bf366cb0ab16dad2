#pragma once
// The certificate and key an HTTPS backend serves with.

#include <string>

#include <openssl/ssl.h>

// Loads the PEM certificate chain at certPath and the PEM private key at keyPath
// into ctx and checks that they belong together. Returns "" or the fault, naming
// the file it lies in.
std::string loadCertificate(SSL_CTX& ctx, const std::string& certPath, const std::string& keyPath);
