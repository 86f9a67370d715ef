#include "config/app_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnivex::client {
namespace {

using namespace std::string_view_literals;

constexpr const char* kUnknownEnvironment = "Falta seleccionar el entorno de Tarnivex.";
constexpr const char* kBadOrigin =
    "La dirección del API debe ser un origen HTTPS configurado para este entorno.";

struct EnvironmentCase {
  std::string_view name;
  std::string_view url;
  const char* expectedName;
  const char* expectedUri;    // toString() of apiBaseUri; nullptr when absent
  const char* expectedError;  // nullptr when valid
};

constexpr EnvironmentCase kEnvironmentCases[] = {
    // Names: lower-cased, never trimmed, only the three known ones.
    {"Pilot", "https://api.example.com", "pilot", "https://api.example.com", nullptr},
    {"PRODUCTION", "https://api.example.com/", "production", "https://api.example.com/", nullptr},
    {"staging", "https://api.example.com", "staging", nullptr, kUnknownEnvironment},
    {"Staging", "not even a url", "staging", nullptr, kUnknownEnvironment},
    {"", "https://api.example.com", "", nullptr, kUnknownEnvironment},
    {"pilot ", "https://api.example.com", "pilot ", nullptr, kUnknownEnvironment},
    // https origins: any port, path empty or "/" only.
    {"pilot", "https://api.example.com:8443", "pilot", "https://api.example.com:8443", nullptr},
    {"pilot", "https://api.example.com:443/", "pilot", "https://api.example.com:443/", nullptr},
    {"pilot", "https://[::1]:8443/", "pilot", "https://[::1]:8443/", nullptr},
    // The scheme is case-insensitive in URI syntax; the record holds it lower-cased.
    {"pilot", "HTTPS://api.example.com", "pilot", "https://api.example.com", nullptr},
    {"pilot", " \t https://api.example.com/ \n", "pilot", "https://api.example.com/", nullptr},
    {"pilot", "https://api.example.com/v1", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com//", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com/%2F", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com?a=1", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com/?", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com#top", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com#", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://user:pw@api.example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://@api.example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "http://api.example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "ftp://api.example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "", "pilot", nullptr, kBadOrigin},
    {"pilot", "   ", "pilot", nullptr, kBadOrigin},
    {"pilot", "api.example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://", "pilot", nullptr, kBadOrigin},
    {"pilot", "https:api.example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "https:///", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api.example.com:65536", "pilot", nullptr, kBadOrigin},
    // Hosts GLib's parser lets through but no origin can have.
    {"pilot", "https://api example.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://api%3Aexample.com", "pilot", nullptr, kBadOrigin},
    {"pilot", "https://[fe80::1%25eth0]", "pilot", nullptr, kBadOrigin},
    // GLib stops at a NUL; the text after it must not be ignored.
    {"pilot", "https://api.example.com\0/v1"sv, "pilot", nullptr, kBadOrigin},
    // The local exception: exactly http://127.0.0.1:8080, port written out.
    {"local", "http://127.0.0.1:8080", "local", "http://127.0.0.1:8080", nullptr},
    {"LOCAL", "http://127.0.0.1:8080/", "local", "http://127.0.0.1:8080/", nullptr},
    {"local", "https://api.example.com", "local", "https://api.example.com", nullptr},
    {"local", "http://localhost:8080", "local", nullptr, kBadOrigin},
    {"local", "http://127.0.0.1:8081", "local", nullptr, kBadOrigin},
    {"local", "http://127.0.0.1", "local", nullptr, kBadOrigin},
    {"local", "http://127.0.0.1:", "local", nullptr, kBadOrigin},
    {"local", "http://127.1:8080", "local", nullptr, kBadOrigin},
    {"local", "http://127.0.0.1:8080/api", "local", nullptr, kBadOrigin},
    {"pilot", "http://127.0.0.1:8080", "pilot", nullptr, kBadOrigin},
    {"production", "http://127.0.0.1:8080", "production", nullptr, kBadOrigin},
};

TEST(AppEnvironmentTest, ValidatesNameThenUrl) {
  for (const auto& c : kEnvironmentCases) {
    SCOPED_TRACE(testing::Message() << "name '" << c.name << "' url '" << c.url << "'");
    const AppEnvironment environment = AppEnvironment::fromValues(c.name, c.url);
    EXPECT_EQ(environment.name(), c.expectedName);
    if (c.expectedUri != nullptr) {
      ASSERT_TRUE(environment.apiBaseUri().has_value());
      EXPECT_EQ(environment.apiBaseUri()->toString(), c.expectedUri);
    } else {
      EXPECT_FALSE(environment.apiBaseUri().has_value());
    }
    if (c.expectedError != nullptr) {
      EXPECT_EQ(environment.configurationError(), c.expectedError);
    } else {
      EXPECT_FALSE(environment.configurationError().has_value());
    }
    EXPECT_EQ(environment.isConfigured(), c.expectedError == nullptr);
  }
}

// The API client builds its URLs from the parts, so they must be the parsed
// ones, not just a text that prints right.
TEST(AppEnvironmentTest, BaseUriKeepsItsPartsAndOrigin) {
  const auto withPort = AppEnvironment::fromValues("pilot", "https://api.example.com:8443/");
  ASSERT_TRUE(withPort.apiBaseUri().has_value());
  EXPECT_EQ(*withPort.apiBaseUri(), (BaseUri{"https", "api.example.com", 8443, "/"}));
  EXPECT_EQ(withPort.apiBaseUri()->origin(), "https://api.example.com:8443");

  const auto local = AppEnvironment::fromValues("local", "http://127.0.0.1:8080");
  ASSERT_TRUE(local.apiBaseUri().has_value());
  EXPECT_EQ(*local.apiBaseUri(), (BaseUri{"http", "127.0.0.1", 8080, ""}));

  const auto noPort = AppEnvironment::fromValues("pilot", "https://api.example.com");
  ASSERT_TRUE(noPort.apiBaseUri().has_value());
  EXPECT_EQ(noPort.apiBaseUri()->port, std::nullopt);
  EXPECT_EQ(noPort.apiBaseUri()->origin(), "https://api.example.com");
}

TEST(AppEnvironmentTest, FromCompileTimeReadsTheBuildValues) {
  EXPECT_EQ(AppEnvironment::fromCompileTime(),
            AppEnvironment::fromValues(TARNIVEX_BUILD_ENVIRONMENT, TARNIVEX_BUILD_API_BASE_URL));
}

// Titles, badges and key prefixes come from the record's (lower-cased) name, valid
// or not, since the startup goes on with an invalid environment.
TEST(AppEnvironmentTest, TitleBadgeAndKeyPrefixFollowTheRecordName) {
  struct Case {
    const char* name;
    const char* title;
    const char* badge;
    const char* keyPrefix;
  };
  const Case cases[] = {
      {"Local", "Tarnivex Local", "LOCAL", "linux.local"},
      {"Pilot", "Tarnivex Piloto", "PILOTO", "linux.pilot"},
      {"production", "Tarnivex", "PRODUCCIÓN", "linux.production"},
      {"staging", "Tarnivex", "SIN ENTORNO", "linux.staging"},
      {"", "Tarnivex", "SIN ENTORNO", "linux."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto environment = AppEnvironment::fromValues(c.name, "https://api.example.com");
    EXPECT_EQ(WindowTitleFor(environment.name()), c.title);
    EXPECT_EQ(EnvironmentBadgeFor(environment.name()), c.badge);
    EXPECT_EQ(SessionKeyPrefixFor(environment.name()), c.keyPrefix);
  }
}

}  // namespace
}  // namespace tarnivex::client
