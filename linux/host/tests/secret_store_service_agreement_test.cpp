// The host's profile rules beside the service's validation, both linked into
// this test: the same values go to both and must be judged alike, and every
// profile the host builds from parameters it accepts must pass the service's
// validation as a whole. A rule changed on one side only fails here.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "profile.h"
#include "tunnel_parameters.h"
#include "vpn_profile_rules.h"
#include "vpn_secret_store.h"

namespace tarnivex {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using namespace tunnel_parameters;

// The two value tests below pair every name with every text, so a text meant for one kind of
// parameter is also tried on all the others. A parameter added to the rules has to be added here
// as well, or its values are not compared.
const std::vector<std::string> kAwgNames = {
    "Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4", "I1", "I2", "I3", "I4",
    "I5", "HeaderProtectionKey", "ContentPaddingAddition", "RekeyAfterTime", "RekeyTimeout",
    "RejectAfterTime", "KeepaliveTimeout", "MaxHandshakeAttempts", "RandomTrailers",
    "DisableCookies",
    // Names the service does not know.
    "jc", "MTU", "PrivateKey", "Address", ""};

// The separator is written once some text exists, so the result has none at either end: two routes
// give "a, b". Callers choose "," for the DNS list and ", " for routes, matching the form the
// service is given in each case.
std::string Joined(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) {
    text += (text.empty() ? "" : separator) + item;
  }
  return text;
}

// Whether the host builds a profile from `parameters`. When it does, the
// service must take that profile with the DNS list the host hands over.
bool HostAccepts(const ValueMap& parameters) {
  std::vector<std::string> dns;
  std::string text;
  try {
    // A std::runtime_error is how the host refuses parameters. Any other exception is not caught
    // here and fails the calling test instead of passing for a refusal.
    text = detail::BuildConfiguration(Value(parameters), kPrivateKey, dns);
  } catch (const std::runtime_error&) {
    return false;
  }
  // EXPECT is needed because the ASSERT macros return without a value and do not compile in a
  // function returning bool. After a failure the function still returns true, so the caller's own
  // comparison is made too.
  EXPECT_TRUE(vpnd::validateProfile(text, Joined(dns, ",")).has_value())
      << "the service refuses what the host stored:\n"
      << text;
  return true;
}

TEST(ProfileRulesAgreementTest, AmneziaValuesFromATableAreJudgedAlike) {
  const std::string key = kHeaderKey;
  // Long texts come in pairs around the 512-byte limit: 507 zeros plus "65535" make 512 bytes and
  // 508 make 513, and the bracketed letters do the same with 510 and 511. Among the keys, the
  // digit "t" stands for 45, binary 101101, whose low bits are not zero as the last digit of a
  // 32-byte key requires.
  const std::vector<std::string> texts = {
      // Integers.
      "0", "65535", "65536", "-0", "-1", "+5", "+", "-", "+-5", "00065535",
      std::string(507, '0') + "65535", std::string(508, '0') + "65535", "5 ", " 5", "0x10", "1e3",
      "99999999999999999999", "4.0", "<5>",
      // Packet templates.
      "<>", "<", ">", "<b 0xc7><r 16><t>", "<b;>", "<b\t0x01>", "<b\u00A00x01>",
      "<" + std::string(510, 'a') + ">", "<" + std::string(511, 'a') + ">", "<a>b", "a<b>",
      // Keys.
      key, key.substr(0, 42) + "t=", key.substr(0, 43), key + " ",
      // Ranges.
      "5-5", "9-3", "3-9", "0-0", "00003-99999", "123456-1", "1-123456", "+3-9", "3 - 9", "1-2-3",
      "-5", "5-",
      // Switches.
      "on", "off", "On", "OFF", "yes", "on ",
      // Nothing any rule takes.
      "", "\u00A0", "\u3000", "a\rb", std::string("5\0", 2)};
  for (const std::string& name : kAwgNames) {
    for (const std::string& text : texts) {
      // No verdict is written down, just that both sides give the same one. A mistake made equally
      // on both sides would pass here; expected verdicts belong to the host's own profile tests.
      EXPECT_EQ(profile_rules::IsAwgValue(name, text), vpnd::validAWGValue(name, text))
          << name << " = \"" << text << "\"";
    }
  }
}

// Every text of up to three characters from an alphabet that touches each
// kind of value, for every name.
TEST(ProfileRulesAgreementTest, AmneziaValuesOfEveryShortTextAreJudgedAlike) {
  // Thirteen characters, enough to form "on", "off", "5-9" and "<x>" within three places, along
  // with their near misses. The number of texts is 1 + 13 + 169 + 2197 = 2380 for each name, so
  // one more character or a greater length makes the test grow quickly.
  const std::string alphabet = "059+-<> onf\tx";
  std::vector<std::string> texts = {""};
  // The range from begin to end holds the texts of the previous length, and each is extended by
  // every character. It covers index 0 in the first round, 1 to 13 in the second and 14 to 182 in
  // the third.
  for (std::size_t begin = 0, length = 1; length <= 3; ++length) {
    // Taken before the loop adds anything; with the growing size as its bound, the loop would
    // never end.
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) {
        texts.push_back(texts[i] + c);
      }
    }
    begin = end;
  }
  for (const std::string& name : kAwgNames) {
    for (const std::string& text : texts) {
      // ASSERT stops at the first difference, since one diverging rule could otherwise print
      // thousands of failures.
      ASSERT_EQ(profile_rules::IsAwgValue(name, text), vpnd::validAWGValue(name, text))
          << name << " = \"" << text << "\"";
    }
  }
}

// Parameter sets, each with the lines the host writes for it (or would
// write, were it not refused), judged by the host as parameters and by the
// service as a whole profile.
TEST(ProfileRulesAgreementTest, ParameterSetsAreJudgedAlike) {
  // The lines are written by hand, so the service can judge even a set for which the host produces
  // no text. They must match what the host would write, or the two sides are asked about different
  // values.
  struct SetCase {
    const char* name;
    ValueMap awg;
    std::string lines;
  };
  const std::string key = kHeaderKey;
  // Text forms matter here: -0.0 becomes "-0", and 1e300 is spelled with 17 significant digits.
  // Paddings given as "+12" and "0012" test whether both sides compare numbers rather than text,
  // and the key placed after its paddings tests whether order plays a part.
  const std::vector<SetCase> cases = {
      {"integer", {{"Jc", 4}}, "Jc = 4\n"},
      {"integer above 65535", {{"Jc", 65536}}, "Jc = 65536\n"},
      {"negative integer", {{"S1", -5}}, "S1 = -5\n"},
      {"whole double", {{"H1", 4.0}}, "H1 = 4\n"},
      {"negative zero double", {{"H1", -0.0}}, "H1 = -0\n"},
      {"fraction", {{"H1", 0.5}}, "H1 = 0.5\n"},
      {"double with an exponent", {{"H3", 1e300}}, "H3 = 1.0000000000000001e+300\n"},
      {"switch for a counter", {{"Jc", true}}, "Jc = on\n"},
      {"switch", {{"RandomTrailers", false}}, "RandomTrailers = off\n"},
      {"number for a switch", {{"DisableCookies", 0}}, "DisableCookies = 0\n"},
      {"number for a range", {{"RekeyTimeout", 5}}, "RekeyTimeout = 5\n"},
      {"name twice", {{"Jc", 4}, {"Jc", 4}}, "Jc = 4\nJc = 4\n"},
      {"two names, one value", {{"Jmin", 40}, {"Jmax", 40}}, "Jmin = 40\nJmax = 40\n"},
      {"Jmin above Jmax", {{"Jmin", 70}, {"Jmax", 40}}, "Jmin = 70\nJmax = 40\n"},
      {"equal header values", {{"H1", 1}, {"H2", 1}}, "H1 = 1\nH2 = 1\n"},
      {"header protection with paddings of 12", ProtectedPaddings(12, 12, 12, 12),
       "HeaderProtectionKey = " + key + "\nS1 = 12\nS2 = 12\nS3 = 12\nS4 = 12\n"},
      {"header protection with a padding of 11", ProtectedPaddings(12, 11, 12, 12),
       "HeaderProtectionKey = " + key + "\nS1 = 12\nS2 = 11\nS3 = 12\nS4 = 12\n"},
      {"header protection without S3",
       {{"HeaderProtectionKey", kHeaderKey}, {"S1", 20}, {"S2", 20}, {"S4", 20}},
       "HeaderProtectionKey = " + key + "\nS1 = 20\nS2 = 20\nS4 = 20\n"},
      {"header protection after its paddings",
       {{"S1", "+12"}, {"S2", "0012"}, {"S3", 65535}, {"S4", 13}, {"HeaderProtectionKey", key}},
       "S1 = +12\nS2 = 0012\nS3 = 65535\nS4 = 13\nHeaderProtectionKey = " + key + "\n"},
      {"header protection with a padding of -0",
       {{"HeaderProtectionKey", key}, {"S1", 12}, {"S2", 12}, {"S3", 12}, {"S4", "-0"}},
       "HeaderProtectionKey = " + key + "\nS1 = 12\nS2 = 12\nS3 = 12\nS4 = -0\n"},
      {"small paddings without header protection", {{"S1", 0}, {"S2", 0}}, "S1 = 0\nS2 = 0\n"},
  };
  const std::string base = Build(MinimalParameters());
  // The replacement below relies on this line. If it were absent, find would return npos and
  // replace would throw std::out_of_range in every case.
  ASSERT_NE(base.find("Jc = 4\n"), std::string::npos);
  for (const SetCase& c : cases) {
    ValueMap parameters = MinimalParameters();
    SetAwg(parameters, c.awg);
    std::string written = base;
    // The 7 is the length of "Jc = 4\n", line feed included, so the case's lines take the place of
    // exactly one line.
    written.replace(written.find("Jc = 4\n"), 7, c.lines);
    // The host judges the parameters and the service the handwritten profile. When the host
    // accepts, HostAccepts also passes the host's real text to the service, so both versions are
    // tried.
    EXPECT_EQ(HostAccepts(parameters), vpnd::validateProfile(written, "10.8.0.1").has_value())
        << c.name;
  }
  EXPECT_TRUE(HostAccepts(LargestParameters()));
}

TEST(ProfileRulesAgreementTest, AddressesAreJudgedAlike) {
  std::vector<std::string> addresses = {"10.8.0.5/24",
                                        "10.8.0.0/24",
                                        "10.8.0.5/32",
                                        " 10.8.0.5/32",
                                        "10.8.0.5/32 ",
                                        "10.8.0.5",
                                        "10.8.0.5/",
                                        "/32",
                                        "10.8.0.5/32/32",
                                        "10.8.0.5/+32",
                                        "10.8.0.5/-0",
                                        "10.8.0.0/00",
                                        "0x0a.8.0.0/8",
                                        "10.8.0/24",
                                        "1.2.3.4.5/32",
                                        "fd00::/8",
                                        "::ffff:10.8.0.0/120",
                                        "10.8.0.5/32,10.8.0.6/32",
                                        std::string("10.8.0.5\0/32", 12)};
  // Every prefix, and some beyond, over addresses whose bits sit at either
  // end and in between.
  for (const char* first : {"0", "1", "10", "128", "255", "256", "010", "00"}) {
    for (const char* last : {"0", "1", "4", "128", "255", "01"}) {
      // Runs two past the longest valid prefix, so 33 and 34 are tried on every address. With 0
      // included, first numbers such as 1 and 128 show whether the mask is right at both ends.
      for (int prefix = 0; prefix <= 34; ++prefix) {
        addresses.push_back(std::string(first) + ".0.0." + last + "/" + std::to_string(prefix));
      }
      // The same prefix as 8 but with a leading zero, which is not canonical text.
      addresses.push_back(std::string(first) + ".0.0." + last + "/08");
    }
  }
  for (const std::string& address : addresses) {
    ASSERT_EQ(profile_rules::IsIpv4Network(address), vpnd::validIPv4CIDR(address)) << address;
  }
  // The loop above compares the two rule functions directly. These few addresses go through the
  // whole profile build, which also shows that the host applies the rule to the address field.
  for (const char* address : {"10.8.0.5/24", "10.8.0.0/24", "10.8.0.5/32", "0.0.0.1/31"}) {
    ValueMap parameters = MinimalParameters();
    Set(parameters, "address", address);
    EXPECT_EQ(HostAccepts(parameters), vpnd::validIPv4CIDR(address)) << address;
  }
}

TEST(ProfileRulesAgreementTest, EndpointsAreJudgedAlike) {
  const std::string label63(63, 'a');
  // The two long names lie on either side of the 253-character limit: three labels of 63 with
  // their dots make 192, and a last label of 61 or 62 brings the total to 253 or 254.
  const std::vector<std::string> endpoints = {
      "vpn.example.com:51820",
      "VPN.Example.COM:51820",
      "203.0.113.7:51820",
      "999.0.113.7:51820",
      "localhost:1",
      "vpn:00443",
      "vpn.example.com:65535",
      label63 + ".example.com:51820",
      label63 + "a.example.com:51820",
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ":1",
      label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b') + ":1",
      ".vpn.example.com:51820",
      "vpn.example.com.:51820",
      "vpn..example.com:51820",
      "-vpn.example.com:51820",
      "vpn-.example.com:51820",
      "v-p-n.example.com:51820",
      "vpn.example.com:0",
      "vpn.example.com:65536",
      "vpn.example.com:123456",
      "vpn.example.com",
      "vpn.example.com:",
      ":51820",
      "[2001:db8::1]:51820",
      "2001:db8::1:51820",
      "vpn_1.example.com:51820",
      "vpn.example.com:51820 ",
      "vpn.example.com:+5182",
  };
  for (const std::string& endpoint : endpoints) {
    ValueMap parameters = MinimalParameters();
    Set(parameters, "endpoint", endpoint);
    // Everything else in the set is valid, so the endpoint alone decides the host's answer,
    // whichever of its two endpoint messages it would give.
    EXPECT_EQ(HostAccepts(parameters), vpnd::validEndpoint(endpoint)) << endpoint;
  }
}

TEST(ProfileRulesAgreementTest, Ipv4RoutesAreJudgedAlike) {
  const std::vector<std::vector<std::string>> route_lists = {
      {"0.0.0.0/0"},
      {"10.0.0.0/8", "0.0.0.0/0"},
      {"0.0.0.0/0", "10.0.0.1/8"},
      {"0.0.0.0/0", "10.8.0.5/32"},
      {"0.0.0.0/0", "192.168.1.0/23"},
      {"0.0.0.0/1", "128.0.0.0/1"},
      {"0.0.0.1/0"},
      {"0.0.0.0/0", "10.0.0.0/08"},
  };
  for (const std::vector<std::string>& routes : route_lists) {
    ValueMap parameters = MinimalParameters();
    Set(parameters, "allowedIps", ValueList(routes.begin(), routes.end()));
    // The routes are joined just as the host writes them on the AllowedIPs line.
    EXPECT_EQ(HostAccepts(parameters), vpnd::validAllowedIPs(Joined(routes, ", ")))
        << Joined(routes, ", ");
  }
  // The one difference, on the safe side: the host takes IPv4 routes only,
  // where the service would also route IPv6 networks into the tunnel.
  ValueMap parameters = MinimalParameters();
  // The IPv4 full route is present, so the IPv6 entry is the one thing the host can object to.
  // Both verdicts are asserted separately, and a change on either side shows up here.
  Set(parameters, "allowedIps", ValueList{"0.0.0.0/0", "::/0"});
  EXPECT_FALSE(HostAccepts(parameters));
  EXPECT_TRUE(vpnd::validAllowedIPs("0.0.0.0/0, ::/0"));
}

}  // namespace
}  // namespace tarnivex
