#include "tls.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace {

// OpenSSL's reason for the first fault queued, e.g. "no start line", then cleared.
std::string sslFault() {
  unsigned long code = ERR_peek_error();
  const char* reason = ERR_GET_LIB(code) == ERR_LIB_SYS ? std::strerror(ERR_GET_REASON(code)) : ERR_reason_error_string(code);
  std::string text = reason ? reason : "OpenSSL error " + std::to_string(code);
  ERR_clear_error();
  return text;
}

}  // namespace

std::string loadCertificate(SSL_CTX& ctx, const std::string& certPath, const std::string& keyPath) {
  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  // Reads all the caller has sent at once, not each record's header and body apart.
  SSL_CTX_set_read_ahead(&ctx, 1);
  if (SSL_CTX_use_certificate_chain_file(&ctx, certPath.c_str()) != 1)
    return certPath + ": can't load the certificate: " + sslFault();
  // A key that doesn't match the certificate fails to load with "key values mismatch".
  bool loaded = SSL_CTX_use_PrivateKey_file(&ctx, keyPath.c_str(), SSL_FILETYPE_PEM) == 1;
  if (!loaded && ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH)
    return keyPath + ": can't load the private key: " + sslFault();
  if (!loaded || SSL_CTX_check_private_key(&ctx) != 1) {
    ERR_clear_error();
    return keyPath + ": not the private key of the certificate " + certPath;
  }
  return "";
}
