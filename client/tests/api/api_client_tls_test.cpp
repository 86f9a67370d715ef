// HTTPS against a server whose certificate comes from a throwaway CA that no
// system trusts: refused by default, accepted when that CA is the extra
// trusted certificate, and still checked for the host name and the issuer.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/api_client.h"
#include "api_test_server.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using testing::ApiTestServer;
using testing::Describe;
using testing::FixtureText;
using testing::RunToEnd;
using testing::ScriptedReply;
using testing::ServerCertificate;

// The Base64 of a PEM certificate's DER: its lines between the markers.
std::string Base64Of(const std::string& pem) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  const auto from = pem.find(begin) + begin.size();
  std::string base64 = pem.substr(from, pem.find(end) - from);
  std::erase(base64, '\n');
  return base64;
}

struct TlsCase {
  const char* name;
  std::optional<std::string> trustedCertificate;
  const char* host;
  std::string outcome;
};

void PrintTo(const TlsCase& c, std::ostream* out) {
  *out << c.name;
}

class ApiClientTlsTest : public ::testing::TestWithParam<TlsCase> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()))
        << "no TLS backend: glib-networking is not installed";
  }
};

TEST_P(ApiClientTlsTest, TrustsTheExtraCertificateOnTopOfTheSystemRoots) {
  const TlsCase& c = GetParam();
  GTlsCertificate* certificate = ServerCertificate();
  ApiTestServer server(certificate);
  g_object_unref(certificate);
  server.Script("/v1/auth/me", ScriptedReply{200, "application/json", R"({"id":"a-1"})"});
  BaseUri uri = server.baseUri("/");
  uri.host = c.host;
  ApiClient client(uri, "linux", c.trustedCertificate, 5s, 5s);

  const auto outcome = RunToEnd(client.get("/auth/me", "token"));
  ASSERT_EQ(Describe(outcome), c.outcome);
  if (outcome.value.has_value()) {
    EXPECT_EQ(**outcome.value, Json::parse(R"({"id":"a-1"})"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Anchors, ApiClientTlsTest,
    ::testing::Values(
        TlsCase{"SystemRootsOnly", std::nullopt, "127.0.0.1", "ApiException(0, NETWORK_ERROR)"},
        TlsCase{"EmptyMeansNone", "", "127.0.0.1", "ApiException(0, NETWORK_ERROR)"},
        TlsCase{"Base64Der", Base64Of(FixtureText("test_ca.pem")), "127.0.0.1", "value"},
        TlsCase{"Pem", FixtureText("test_ca.pem"), "127.0.0.1", "value"},
        // Another CA does not vouch for this server.
        TlsCase{"UnrelatedCa", Base64Of(FixtureText("other_ca.pem")), "127.0.0.1",
                "ApiException(0, NETWORK_ERROR)"},
        // The right CA, but the certificate names 127.0.0.1, not this host.
        TlsCase{"WrongHostName", Base64Of(FixtureText("test_ca.pem")), "localhost",
                "ApiException(0, NETWORK_ERROR)"}));

TEST(ApiClientTrustTest, RefusesTextThatIsNoCertificate) {
  const BaseUri uri{"https", "api.tarnivex.invalid", std::nullopt, ""};
  EXPECT_THROW(ApiClient(uri, "linux", "not a certificate"), std::invalid_argument);
  EXPECT_THROW(ApiClient(uri, "linux", "-----BEGIN CERTIFICATE-----\nAAAA\n"),
               std::invalid_argument);
  EXPECT_NO_THROW(ApiClient(uri, "linux", Base64Of(FixtureText("test_ca.pem"))));
}

}  // namespace
}  // namespace tarnivex::client
