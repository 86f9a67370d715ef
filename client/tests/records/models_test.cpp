#include "api/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tarnivex::client {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using testing::HasSubstr;
using TimePoint = DeviceRecord::TimePoint;

TimePoint UnixTime(std::int64_t seconds, std::int64_t microseconds = 0) {
  return TimePoint{std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds)};
}

TEST(AccountTest, ReadsMembersAndDecidesCustomerOnly) {
  struct Case {
    const char* json;
    std::vector<std::string> roles;
    bool customerOnly;
  };
  const Case cases[] = {
      {R"({"roles": ["CUSTOMER"]})", {"CUSTOMER"}, true},
      {R"({"roles": ["CUSTOMER", "CUSTOMER"]})", {"CUSTOMER", "CUSTOMER"}, true},
      {R"({"roles": ["CUSTOMER", "ADMIN"]})", {"CUSTOMER", "ADMIN"}, false},
      {R"({"roles": ["customer"]})", {"customer"}, false},
      {R"({"roles": []})", {}, false},
      {R"({"roles": null})", {}, false},
      {R"({})", {}, false},
      // Elements of other types are skipped, not failed on.
      {R"({"roles": ["CUSTOMER", 7, null]})", {"CUSTOMER"}, true},
      {R"({"roles": [{"name": "ADMIN"}, "CUSTOMER", ["ADMIN"]]})", {"CUSTOMER"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Account account = Account::fromJson(Json::parse(c.json));
    EXPECT_EQ(account.roles(), c.roles);
    EXPECT_EQ(account.isCustomerOnly(), c.customerOnly);
  }

  const Account full = Account::fromJson(
      Json::parse(R"({"id": "acc-1", "username": "ana", "roles": ["CUSTOMER"], "extra": 1})"));
  EXPECT_EQ(full, Account("acc-1", "ana", {"CUSTOMER"}));
  EXPECT_EQ(Account::fromJson(Json::parse(R"({"id": null, "username": null})")), Account());
}

TEST(AuthSessionTest, ReadsTokensAndNestedAccount) {
  EXPECT_EQ(AuthSession::fromJson(Json::parse(
                R"({"accessToken": "a.b.c", "refreshToken": "r-1",
                    "account": {"id": "acc-1", "username": "ana", "roles": ["CUSTOMER"]}})")),
            AuthSession("a.b.c", "r-1", Account("acc-1", "ana", {"CUSTOMER"})));
  // Empty tokens are the controller's to refuse, not the reader's.
  EXPECT_EQ(AuthSession::fromJson(Json::parse("{}")), AuthSession("", "", Account()));
  EXPECT_EQ(AuthSession::fromJson(Json::parse(R"({"account": null})")), AuthSession());
}

TEST(DeviceRecordTest, ReadsMembersWithDefaults) {
  EXPECT_EQ(DeviceRecord::fromJson(Json::parse(
                R"({"id": "dev-1", "name": "Portátil", "state": "ACTIVE",
                    "createdAt": "2024-03-05T10:20:30Z"})")),
            DeviceRecord("dev-1", "Portátil", "ACTIVE", UnixTime(1709634030)));
  const DeviceRecord empty = DeviceRecord::fromJson(Json::parse("{}"));
  EXPECT_EQ(empty, DeviceRecord("", "Este dispositivo", "UNKNOWN", TimePoint{}));
  EXPECT_EQ(DeviceRecord::fromJson(Json::parse(R"({"name": null, "state": null})")), empty);
  // An empty state is a state the API sent, not a missing one.
  EXPECT_EQ(DeviceRecord::fromJson(Json::parse(R"({"state": ""})")).state(), "");
}

TEST(DeviceRecordTest, ReadsCreatedAtOrFallsBackToTheEpoch) {
  struct Case {
    const char* json;
    TimePoint expected;
  };
  const Case cases[] = {
      {R"({"createdAt": "2024-03-05T10:20:30Z"})", UnixTime(1709634030)},
      {R"({"createdAt": "2024-03-05T10:20:30.123456Z"})", UnixTime(1709634030, 123456)},
      {R"({"createdAt": "2024-03-05T10:20:30+02:00"})", UnixTime(1709626830)},
      {R"({"createdAt": "2024-03-05T10:20:30-0130"})", UnixTime(1709639430)},
      {R"({"createdAt": "1969-12-31T23:59:59.5Z"})", UnixTime(-1, 500000)},
      // Beyond what the clock's nanosecond ticks can hold: the nearest end.
      {R"({"createdAt": "9999-12-31T23:59:59Z"})", TimePoint::max()},
      {R"({"createdAt": "0001-01-01T00:00:00Z"})", TimePoint::min()},
      // Never a failure, whatever the member holds.
      {R"({"createdAt": "no date"})", TimePoint{}},
      {R"({"createdAt": ""})", TimePoint{}},
      {R"({"createdAt": "2024-02-30T10:00:00Z"})", TimePoint{}},
      {R"({"createdAt": "2024-03-05"})", TimePoint{}},
      {R"({"createdAt": " 2024-03-05T10:20:30Z"})", TimePoint{}},
      {"{\"createdAt\": \"2024-03-05T10:20:30Z\\u0000junk\"}", TimePoint{}},
      {R"({"createdAt": null})", TimePoint{}},
      {R"({"createdAt": 1709634030})", TimePoint{}},
      {R"({"createdAt": ["2024-03-05T10:20:30Z"]})", TimePoint{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(DeviceRecord::fromJson(Json::parse(c.json)).createdAt(), c.expected);
  }
}

// A time without a zone designator is this computer's local time: the same
// text gives different instants under different zones.
TEST(DeviceRecordTest, CreatedAtWithoutZoneIsLocalTime) {
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  const auto readUnder = [](const char* zone) {
    setenv("TZ", zone, 1);
    return DeviceRecord::fromJson(Json::parse(R"({"createdAt": "2024-03-05T10:20:30"})"))
        .createdAt();
  };
  const TimePoint utc = readUnder("UTC");
  const TimePoint india = readUnder("<+0530>-05:30");
  if (previous.has_value()) {
    setenv("TZ", previous->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  EXPECT_EQ(utc, UnixTime(1709634030));
  EXPECT_EQ(india, UnixTime(1709634030 - 5 * 3600 - 30 * 60));
}

TEST(DeviceStatusTest, TunnelIsReadOnlyFromAnObject) {
  struct Case {
    const char* json;
    bool hasTunnel;
  };
  const Case cases[] = {
      {R"({})", false},
      {R"({"tunnel": null})", false},
      {R"({"tunnel": "pending"})", false},
      {R"({"tunnel": []})", false},
      {R"({"tunnel": [{"address": "10.0.0.2/32"}]})", false},
      {R"({"tunnel": 0})", false},
      {R"({"tunnel": false})", false},
      {R"({"tunnel": {}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const DeviceStatus status = DeviceStatus::fromJson(Json::parse(c.json));
    EXPECT_EQ(status.tunnel().has_value(), c.hasTunnel);
    EXPECT_EQ(status.name(), "Este dispositivo");
    EXPECT_EQ(status.state(), "UNKNOWN");
  }
  EXPECT_EQ(DeviceStatus::fromJson(Json::parse(R"({"tunnel": {}})")).tunnel(), TunnelParameters());
  EXPECT_EQ(
      DeviceStatus::fromJson(Json::parse(
          R"({"id": "dev-1", "name": "Portátil", "state": "ACTIVE", "tunnel": {"address": "10.0.0.2/32"}})")),
      DeviceStatus("Portátil", "ACTIVE", TunnelParameters("10.0.0.2/32", "", "", {}, {}, {})));
}

TEST(TunnelParametersTest, ToNativeMapKeepsOrderAndTypes) {
  const TunnelParameters tunnel = TunnelParameters::fromJson(Json::parse(R"({
      "allowedIps": ["0.0.0.0/0", 1, "::/0"],
      "serverPublicKey": "c2VydmVy",
      "awgParameters": {"Jc": 4, "Jmin": 40, "S1": 15, "H1": 18446744073709551615,
                        "Ratio": 0.5, "Enabled": true, "Note": null, "Ranges": [1, "2"],
                        "I1": "<b 0xf6ab3267fa>", "Extra": {"z": 1, "a": 2}},
      "address": "10.8.0.2/32",
      "endpoint": "node.example.com:51820",
      "dnsServers": ["10.8.0.1", null],
      "unknownMember": {"ignored": true}
  })"));
  const ValueMap expectedParameters{
      {"Jc", 4},
      {"Jmin", 40},
      {"S1", 15},
      {"H1", 18446744073709551615.0},
      {"Ratio", 0.5},
      {"Enabled", true},
      {"Note", Value()},
      {"Ranges", Value(ValueList{Value(1), Value("2")})},
      {"I1", "<b 0xf6ab3267fa>"},
      {"Extra", Value(ValueMap{{"z", 1}, {"a", 2}})},
  };
  EXPECT_EQ(tunnel.awgParameters(), expectedParameters);
  EXPECT_EQ(tunnel.toNativeMap(), (ValueMap{
                                      {"address", "10.8.0.2/32"},
                                      {"endpoint", "node.example.com:51820"},
                                      {"serverPublicKey", "c2VydmVy"},
                                      {"awgParameters", Value(expectedParameters)},
                                      {"dnsServers", Value(ValueList{"10.8.0.1"})},
                                      {"allowedIps", Value(ValueList{"0.0.0.0/0", "::/0"})},
                                  }));
}

TEST(TunnelParametersTest, ToNativeMapOfAnEmptyObjectHasSixEmptyEntries) {
  EXPECT_EQ(TunnelParameters::fromJson(Json::parse("{}")).toNativeMap(),
            (ValueMap{
                {"address", ""},
                {"endpoint", ""},
                {"serverPublicKey", ""},
                {"awgParameters", Value(ValueMap{})},
                {"dnsServers", Value(ValueList{})},
                {"allowedIps", Value(ValueList{})},
            }));
  EXPECT_EQ(TunnelParameters::fromJson(
                Json::parse(R"({"awgParameters": null, "dnsServers": null, "address": null})")),
            TunnelParameters());
}

template <typename Record>
void Read(const Json& json) {
  (void)Record::fromJson(json);
}

// Present with the wrong type fails, naming the record and member; nested
// records fail the whole answer.
TEST(RecordsTest, WrongMemberTypesFailWithARecordTypeError) {
  struct Case {
    void (*read)(const Json&);
    const char* json;
    const char* named;
  };
  const Case cases[] = {
      {&Read<Account>, R"({"id": 42})", "Account.id"},
      {&Read<Account>, R"({"username": false})", "Account.username"},
      {&Read<Account>, R"({"roles": "CUSTOMER"})", "Account.roles"},
      {&Read<Account>, R"({"roles": {"0": "CUSTOMER"}})", "Account.roles"},
      {&Read<Account>, R"([])", "Account"},
      {&Read<AuthSession>, R"({"accessToken": 1})", "AuthSession.accessToken"},
      {&Read<AuthSession>, R"({"refreshToken": []})", "AuthSession.refreshToken"},
      {&Read<AuthSession>, R"({"account": "acc-1"})", "AuthSession.account"},
      {&Read<AuthSession>, R"({"account": []})", "AuthSession.account"},
      {&Read<AuthSession>, R"({"account": {"roles": 3}})", "Account.roles"},
      {&Read<DeviceRecord>, R"({"id": 17})", "DeviceRecord.id"},
      {&Read<DeviceRecord>, R"({"name": ["a"]})", "DeviceRecord.name"},
      {&Read<DeviceRecord>, R"({"state": 1})", "DeviceRecord.state"},
      {&Read<DeviceRecord>, R"("dev-1")", "DeviceRecord"},
      {&Read<DeviceStatus>, R"({"id": 17})", "DeviceStatus.id"},
      {&Read<DeviceStatus>, R"({"name": {}})", "DeviceStatus.name"},
      {&Read<DeviceStatus>, R"({"state": true})", "DeviceStatus.state"},
      {&Read<DeviceStatus>, R"({"tunnel": {"endpoint": 51820}})", "TunnelParameters.endpoint"},
      {&Read<DeviceStatus>, R"({"tunnel": {"awgParameters": []}})",
       "TunnelParameters.awgParameters"},
      {&Read<TunnelParameters>, R"({"address": 10})", "TunnelParameters.address"},
      {&Read<TunnelParameters>, R"({"serverPublicKey": null, "dnsServers": "10.8.0.1"})",
       "TunnelParameters.dnsServers"},
      {&Read<TunnelParameters>, R"({"allowedIps": {}})", "TunnelParameters.allowedIps"},
      {&Read<TunnelParameters>, R"({"awgParameters": "Jc=4"})", "TunnelParameters.awgParameters"},
      {&Read<TunnelParameters>, R"(null)", "TunnelParameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      c.read(Json::parse(c.json));
      ADD_FAILURE() << "no error";
    } catch (const RecordTypeError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.named));
    }
  }
}

// Parameters nested beyond what the engine can carry fail as a record error,
// the one failure kind callers expect from a reader.
TEST(RecordsTest, TooDeepParametersFailWithARecordTypeError) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  EXPECT_THROW(TunnelParameters::fromJson(Json::parse(R"({"awgParameters": {"x": )" + deep + "}}")),
               RecordTypeError);
}

}  // namespace
}  // namespace tarnivex::client
