/*
 * Checks that the backend answers over HTTPS, and that it refuses to start with a certificate or
 * key it cannot use. The fixture makes a new self-signed pair before each test, and the tests hand
 * file paths to a BackendProcess. A good pair leads to requests from a client that trusts that
 * certificate; a bad one makes start() return false, after which the checks read the status and
 * errors it collected.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "backend_process.h"
#include "certificate.h"
#include "tests/support/temp_folder.h"

namespace {

using json = nlohmann::ordered_json;

// A folder with a certificate and key made for this test.
class Https : public testing::Test {
 protected:
  void SetUp() override {
    cert = folder.path("cert.pem");
    key = folder.path("key.pem");
    ASSERT_TRUE(makeCertificate(cert, key));
  }

  TempFolder folder;
  std::string cert;
  std::string key;
};

TEST_F(Https, ServesTheSameRepliesOverHttps) {
  BackendProcess backend;
  ASSERT_TRUE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0", "--cert", cert, "--key", key}))
      << backend.errors();
  EXPECT_EQ(backend.url(), "https://127.0.0.2:" + std::to_string(backend.port()));

  // The client trusts only this certificate and checks it names 127.0.0.2.
  httplib::SSLClient client("127.0.0.2", backend.port());
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  client.set_interface("127.0.0.5");

  httplib::Result servers = client.Get("/api/servers?install_id=win-0123456789abcdef01234567", {{"Origin", "null"}});
  ASSERT_TRUE(servers) << httplib::to_string(servers.error()) << " verify " << client.get_openssl_verify_result();
  EXPECT_EQ(servers->status, 200);
  EXPECT_EQ(servers->get_header_value("Access-Control-Allow-Origin"), "*");
  std::ifstream sample(FENRO_SAMPLE_LOCATIONS);
  // Parsing without exceptions turns a malformed body into a discarded value, so the comparison
  // fails and prints the body instead of throwing.
  EXPECT_EQ(json::parse(servers->body, nullptr, false), json({{"servers", json::parse(sample)}})) << servers->body;

  httplib::Result ip = client.Get("/ip?format=json");
  ASSERT_TRUE(ip) << httplib::to_string(ip.error());
  EXPECT_EQ(json::parse(ip->body, nullptr, false), json({{"ip", "127.0.0.5"}})) << ip->body;

  client.stop();
  EXPECT_EQ(backend.stop(), 0) << backend.errors();
}

TEST_F(Https, RefusesACertificateOrKeyItCannotUse) {
  std::string otherCert = folder.path("other-cert.pem");
  std::string otherKey = folder.path("other-key.pem");
  // A second complete pair, so that its key is well formed and wrong only beside the first
  // certificate.
  ASSERT_TRUE(makeCertificate(otherCert, otherKey));
  std::string garbage = folder.write("garbage.pem", "not a PEM file\n");
  std::string missing = folder.path("missing.pem");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string message;
  } cases[] = {
      {"missing certificate", missing, key, missing + ": can't load the certificate: No such file or directory"},
      {"missing key", cert, missing, missing + ": can't load the private key: No such file or directory"},
      {"certificate not PEM", garbage, key, garbage + ": can't load the certificate: no start line"},
      {"key given as the certificate", key, key, key + ": can't load the certificate: no start line"},
      {"key not PEM", cert, garbage, garbage + ": can't load the private key: "},
      {"key of another certificate", cert, otherKey, otherKey + ": not the private key of the certificate " + cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend;

    EXPECT_FALSE(backend.start({"--locations", FENRO_SAMPLE_LOCATIONS, "--port", "0", "--cert", c.cert, "--key", c.key}))
        << backend.readyLine();
    // start() has already waited for the end, so the status is final: 1 is the program's own exit
    // code, while a kill by the hang guard would give 137.
    EXPECT_EQ(backend.status(), 1);
    // Only the beginning is compared, so the message for a key that is not PEM may end in whatever
    // reason follows the colon.
    EXPECT_EQ(backend.errors().rfind("fenro-backend: " + c.message, 0), 0u) << backend.errors();
    EXPECT_EQ(backend.output(), "");
  }
}

}  // namespace
