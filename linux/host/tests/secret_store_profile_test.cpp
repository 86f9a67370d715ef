// The profile text the host builds from the client's tunnel parameters: its
// exact layout, the value texts, and which refusal wins when several
// parameters are wrong at once. No keyring is needed here.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tunnel_parameters.h"
#include "vpn_profile_rules.h"
#include "vpn_secret_store.h"

namespace tarnivex {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using namespace tunnel_parameters;

// The refusal test compares these texts in full, so any change of wording or accent on the host's
// side fails here. kIncomplete answers a required field that is absent or of the wrong type.
// kInvalid answers a malformed address, endpoint or server key, and also an AmneziaWG string that
// is empty, too long or holds a control character such as a line feed.
constexpr char kIncomplete[] = "El nodo devolvió parámetros VPN incompletos.";
constexpr char kInvalid[] = "El nodo devolvió parámetros VPN no válidos.";
// Reserved for the port's value: 0 and 65536 get this text, while a port of six digits or a bad
// host counts as a malformed endpoint and gets kInvalid.
constexpr char kEndpoint[] = "El nodo devolvió un endpoint VPN no válido.";
constexpr char kDns[] = "El nodo devolvió servidores DNS no válidos.";
constexpr char kRoutes[] = "El nodo devolvió rutas VPN no válidas.";
constexpr char kFullRoute[] = "El perfil VPN no incluye la ruta IPv4 completa.";
// Covers more than names: a value of the wrong kind or range, a repeated name and paddings too
// small for header protection get this text too.
constexpr char kAwgName[] = "El nodo devolvió un parámetro AmneziaWG no válido.";
// Answers a map that is present but empty; an absent map gets kIncomplete.
constexpr char kNoAwg[] = "El nodo no configuró los parámetros AmneziaWG.";

// The whole text is compared, so an extra line, a changed order or a lost final line feed fails.
// The blank line before [Peer] counts as one of the ten.
TEST(BuildConfigurationTest, MinimalSetGivesExactlyTheTenLines) {
  std::vector<std::string> dns;
  EXPECT_EQ(Build(MinimalParameters(), &dns), std::string("[Interface]\n") +
                                                  "PrivateKey = " + kPrivateKey + "\n" +
                                                  "Address = 10.8.0.5/32\n"
                                                  "Jc = 4\n"
                                                  "\n"
                                                  "[Peer]\n" +
                                                  "PublicKey = " + kServerKey + "\n" +
                                                  "Endpoint = vpn.example.com:51820\n"
                                                  "AllowedIPs = 0.0.0.0/0\n"
                                                  "PersistentKeepalive = 25\n");
  // The DNS servers leave through the second argument and have no line in the profile text
  // compared above.
  EXPECT_EQ(dns, std::vector<std::string>{"10.8.0.1"});
}

// Nothing may be sorted or normalised on the way: the parameter names are deliberately not in
// alphabetical order, and the expected text repeats the order in which the map was filled.
TEST(BuildConfigurationTest, ListsValuesAndOrderAreWrittenAsGiven) {
  ValueMap parameters = MinimalParameters();
  // A zero-padded port of five digits is valid and must come out as 00443, not as 443.
  Set(parameters, "endpoint", "198.51.100.7:00443");
  // Four servers is the most the host takes; the refusal table below shows five being turned away.
  Set(parameters, "dnsServers", ValueList{"10.8.0.1", "1.1.1.1", "9.9.9.9", "8.8.8.8"});
  // The full route may stand anywhere in the list, here second.
  Set(parameters, "allowedIps", ValueList{"10.0.0.0/8", "0.0.0.0/0"});
  // Shows how each value type becomes text: booleans turn into on or off, whole doubles lose their
  // fraction (40000.0 gives 40000), and strings are copied as they are, so "0042" keeps its zeros.
  Set(parameters, "awgParameters",
      ValueMap{{"S1", 5},
               {"RandomTrailers", true},
               {"DisableCookies", false},
               {"H1", 40000.0},
               {"H2", 65535.0},
               {"H3", "0042"},
               {"I1", "<b 0x0102>"},
               {"Jc", 4},
               {"RekeyTimeout", "5-5"}});
  std::vector<std::string> dns;
  const std::string text = Build(parameters, &dns);
  // The fragment runs unbroken from the address to [Peer], so it also proves that no other line
  // slips in and that the minimal set's own Jc line was replaced rather than kept.
  EXPECT_NE(text.find("Address = 10.8.0.5/32\n"
                      "S1 = 5\n"
                      "RandomTrailers = on\n"
                      "DisableCookies = off\n"
                      "H1 = 40000\n"
                      "H2 = 65535\n"
                      "H3 = 0042\n"
                      "I1 = <b 0x0102>\n"
                      "Jc = 4\n"
                      "RekeyTimeout = 5-5\n"
                      "\n[Peer]\n"),
            std::string::npos)
      << text;
  // Routes are joined with a comma and a space, in the order given.
  EXPECT_NE(text.find("Endpoint = 198.51.100.7:00443\n"
                      "AllowedIPs = 10.0.0.0/8, 0.0.0.0/0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(dns, (std::vector<std::string>{"10.8.0.1", "1.1.1.1", "9.9.9.9", "8.8.8.8"}));
}

TEST(BuildConfigurationTest, AcceptsEachKindOfParameterAtItsBounds) {
  // One parameter as the client sends it, with the value text expected after "name = " in the
  // profile.
  struct Accepted {
    const char* name;
    Value value;
    std::string text;
  };
  // The long strings sit at or near the limit of 512 bytes: I5 has 510 letters plus two brackets,
  // exactly 512, and H1 has 501 digits whose number is still 1. Signed strings such as "-0" pass
  // because their number lies within 0 to 65535, and they are written unchanged. Range bounds
  // follow another rule, up to five digits each, so 99999 is fine there although it exceeds 65535.
  const std::vector<Accepted> cases = {
      {"Jc", 0, "0"},
      {"Jmin", 65535, "65535"},
      {"H4", 65535.0, "65535"},
      {"S2", "-0", "-0"},
      {"S3", "+0065535", "+0065535"},
      {"H1", std::string(500, '0') + "1", std::string(500, '0') + "1"},
      {"I1", "<>", "<>"},
      {"I5", "<" + std::string(510, 'a') + ">", "<" + std::string(510, 'a') + ">"},
      {"I2", "<b 0xc7+/=._:-AZaz09>", "<b 0xc7+/=._:-AZaz09>"},
      {"HeaderProtectionKey", kHeaderKey, kHeaderKey},
      {"RekeyTimeout", "5-5", "5-5"},
      {"MaxHandshakeAttempts", "0-0", "0-0"},
      {"ContentPaddingAddition", "00003-99999", "00003-99999"},
      {"RandomTrailers", true, "on"},
      {"DisableCookies", "off", "off"},
  };
  for (const Accepted& c : cases) {
    ValueMap parameters = MinimalParameters();
    ValueMap awg{{c.name, c.value}};
    // A header protection key is refused unless S1 to S4 are all present and at least 12, so it
    // cannot be tried alone like the others. The helper's map carries the same key together with
    // the paddings, one of them at the upper bound of 65535.
    if (std::string(c.name) == "HeaderProtectionKey") {
      awg = ProtectedPaddings(12, 65535, 12, 12);
    }
    SetAwg(parameters, awg);
    // The line feeds on both sides force a match on a whole line. Without the last one, an
    // expected "Jc = 0" would also be found in "Jc = 05".
    EXPECT_NE(Build(parameters).find("\n" + std::string(c.name) + " = " + c.text + "\n"),
              std::string::npos)
        << c.name << " = " << c.text;
  }
}

// A single edit to an otherwise valid parameter set, and the message it must lead to. The edit is
// a std::function because some cases capture lists prepared by the test.
struct RefusalCase {
  const char* name;
  std::function<void(ValueMap&)> change;
  const char* message;
};

// Cases with two faults pin the order of the checks: presence of address, server key and endpoint,
// then the form of address and host, then the port's range, DNS, routes, the full route, and last
// the AmneziaWG parameters. Moving a check changes which message the user gets, and one of these
// pairs fails.
TEST(BuildConfigurationTest, RefusesWithTheMessageOfTheFirstFailingCheck) {
  // One byte over the limit. The text also lacks the brackets a template needs, which would give
  // kAwgName, so the expected kInvalid shows that length is checked first.
  const std::string long_text(513, 'x');
  const ValueList five_dns{"10.8.0.1", "10.8.0.2", "10.8.0.3", "10.8.0.4", "10.8.0.5"};
  ValueList seventeen_routes{"0.0.0.0/0"};
  for (int i = 0; i < 16; ++i) {
    seventeen_routes.emplace_back("10." + std::to_string(i) + ".0.0/16");
  }
  const std::vector<RefusalCase> cases = {
      // Presence of the three strings comes before any of their values.
      {"no address", [](ValueMap& p) { Remove(p, "address"); }, kIncomplete},
      {"address not a string", [](ValueMap& p) { Set(p, "address", 10); }, kIncomplete},
      {"no server key, bad address",
       [](ValueMap& p) {
         // A malformed address alone would give kInvalid. Expecting kIncomplete proves that the
         // missing key is noticed before the address is read.
         Set(p, "address", "bad");
         Remove(p, "serverPublicKey");
       },
       kIncomplete},
      {"endpoint null", [](ValueMap& p) { Set(p, "endpoint", nullptr); }, kIncomplete},
      {"address without prefix", [](ValueMap& p) { Set(p, "address", "10.8.0.5"); }, kInvalid},
      {"address prefix 08", [](ValueMap& p) { Set(p, "address", "10.8.0.5/08"); }, kInvalid},
      {"address IPv6", [](ValueMap& p) { Set(p, "address", "fd00::2/64"); }, kInvalid},
      // The service takes an address only as its network's canonical text.
      {"address with host bits set", [](ValueMap& p) { Set(p, "address", "10.8.0.5/24"); },
       kInvalid},
      {"address with one host bit past a /31",
       [](ValueMap& p) { Set(p, "address", "10.8.0.5/31"); }, kInvalid},
      {"host bits win over port 0",
       [](ValueMap& p) {
         // With a /24 the final 5 is a host bit pattern, which gives kInvalid, while port 0 alone
         // would give kEndpoint; the address must win.
         Set(p, "address", "10.8.0.5/24");
         Set(p, "endpoint", "vpn:0");
       },
       kInvalid},
      {"endpoint IPv6 host", [](ValueMap& p) { Set(p, "endpoint", "[2001:db8::1]:51820"); },
       kInvalid},
      {"endpoint without port", [](ValueMap& p) { Set(p, "endpoint", "vpn.example.com"); },
       kInvalid},
      {"endpoint port of six digits", [](ValueMap& p) { Set(p, "endpoint", "vpn:123456"); },
       kInvalid},
      {"endpoint host too long",
       [](ValueMap& p) { Set(p, "endpoint", std::string(254, 'a') + ":1"); }, kInvalid},
      // The host is a name of labels, as the service reads it.
      {"endpoint label of 64 characters",
       [](ValueMap& p) { Set(p, "endpoint", std::string(64, 'a') + ".example.com:1"); }, kInvalid},
      {"endpoint empty label", [](ValueMap& p) { Set(p, "endpoint", "vpn..example.com:1"); },
       kInvalid},
      {"endpoint leading dot", [](ValueMap& p) { Set(p, "endpoint", ".vpn.example.com:1"); },
       kInvalid},
      {"endpoint trailing dot", [](ValueMap& p) { Set(p, "endpoint", "vpn.example.com.:1"); },
       kInvalid},
      {"endpoint label starting with a hyphen",
       [](ValueMap& p) { Set(p, "endpoint", "-vpn.example.com:1"); }, kInvalid},
      {"endpoint label ending with a hyphen",
       [](ValueMap& p) { Set(p, "endpoint", "vpn-.example.com:1"); }, kInvalid},
      {"bad host label wins over port 0",
       [](ValueMap& p) { Set(p, "endpoint", "vpn..example.com:0"); }, kInvalid},
      {"server key with a bad last digit",
       [](ValueMap& p) {
         // Thirty-two bytes take 43 Base64 digits and one "=". The last digit carries four bits of
         // the key, and its two low bits must be zero. The digit "h" stands for 33, binary 100001,
         // so a stray bit is set; a lenient decoder would accept it.
         Set(p, "serverPublicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dh=");
       },
       kInvalid},
      {"server key of 43 characters",
       [](ValueMap& p) {
         // Here the digits are fine but the closing "=" is absent, leaving 43 characters instead
         // of 44.
         Set(p, "serverPublicKey", "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg");
       },
       kInvalid},
      {"endpoint port 0", [](ValueMap& p) { Set(p, "endpoint", "vpn.example.com:0"); }, kEndpoint},
      {"endpoint port 65536", [](ValueMap& p) { Set(p, "endpoint", "vpn.example.com:65536"); },
       kEndpoint},
      {"bad address wins over port 0",
       [](ValueMap& p) {
         Set(p, "address", "10.8.0.5/33");
         Set(p, "endpoint", "vpn:0");
       },
       kInvalid},
      {"port 0 wins over missing DNS",
       [](ValueMap& p) {
         Set(p, "endpoint", "vpn:0");
         Remove(p, "dnsServers");
       },
       kEndpoint},
      {"no DNS", [](ValueMap& p) { Remove(p, "dnsServers"); }, kIncomplete},
      {"DNS a string", [](ValueMap& p) { Set(p, "dnsServers", "10.8.0.1"); }, kIncomplete},
      {"five DNS", [&](ValueMap& p) { Set(p, "dnsServers", five_dns); }, kDns},
      {"no DNS entries", [](ValueMap& p) { Set(p, "dnsServers", ValueList{}); }, kDns},
      {"IPv6 DNS", [](ValueMap& p) { Set(p, "dnsServers", ValueList{"2606:4700::1111"}); }, kDns},
      {"DNS with a leading zero", [](ValueMap& p) { Set(p, "dnsServers", ValueList{"010.0.0.1"}); },
       kDns},
      {"DNS entry not a string", [](ValueMap& p) { Set(p, "dnsServers", ValueList{1}); }, kDns},
      {"bad DNS wins over missing routes",
       [](ValueMap& p) {
         Set(p, "dnsServers", ValueList{"dns"});
         Remove(p, "allowedIps");
       },
       kDns},
      {"no routes", [](ValueMap& p) { Remove(p, "allowedIps"); }, kIncomplete},
      {"routes a map", [](ValueMap& p) { Set(p, "allowedIps", ValueMap{}); }, kIncomplete},
      {"seventeen routes", [&](ValueMap& p) { Set(p, "allowedIps", seventeen_routes); }, kRoutes},
      {"no route entries", [](ValueMap& p) { Set(p, "allowedIps", ValueList{}); }, kRoutes},
      {"route prefix 33",
       [](ValueMap& p) {
         // The full route is present, so the /33 is the sole reason for the refusal.
         Set(p, "allowedIps", ValueList{"0.0.0.0/0", "10.0.0.0/33"});
       },
       kRoutes},
      {"route with host bits set",
       [](ValueMap& p) {
         Set(p, "allowedIps", ValueList{"0.0.0.0/0", "10.0.0.1/8"});
       },
       kRoutes},
      {"bad route wins over missing full route",
       [](ValueMap& p) {
         // The second entry has no prefix and no entry is the full route. Getting kRoutes shows
         // that the entries' form is checked before the full route is looked for.
         Set(p, "allowedIps", ValueList{"10.0.0.0/8", "10.0.0.0"});
       },
       kRoutes},
      {"no full route", [](ValueMap& p) { Set(p, "allowedIps", ValueList{"10.0.0.0/8"}); },
       kFullRoute},
      {"missing full route wins over missing parameters",
       [](ValueMap& p) {
         Set(p, "allowedIps", ValueList{"0.0.0.0/1", "128.0.0.0/1"});
         Remove(p, "awgParameters");
       },
       kFullRoute},
      {"no parameters", [](ValueMap& p) { Remove(p, "awgParameters"); }, kIncomplete},
      {"parameters a list", [](ValueMap& p) { Set(p, "awgParameters", ValueList{"Jc"}); },
       kIncomplete},
      {"lower-case jc",
       [](ValueMap& p) {
         // Names are case-sensitive, so "jc" is unknown although "Jc" is accepted.
         Set(p, "awgParameters", ValueMap{{"jc", 4}});
       },
       kAwgName},
      {"MTU",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"MTU", 1280}});
       },
       kAwgName},
      {"empty name",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"", 1}});
       },
       kAwgName},
      {"name not a string",
       [](ValueMap& p) {
         // The key of the entry is the integer 1, so there is no name to look up.
         Set(p, "awgParameters", ValueMap{{1, 1}});
       },
       kAwgName},
      {"null value",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"Jc", nullptr}});
       },
       kAwgName},
      {"list value",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"Jc", ValueList{4}}});
       },
       kAwgName},
      {"map value",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"Jc", ValueMap{}}});
       },
       kAwgName},
      {"513-byte string",
       [&](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"I1", long_text}});
       },
       kInvalid},
      {"empty string",
       [](ValueMap& p) {
         // Empty text is turned away by the general string check, before the form of a template is
         // considered, hence kInvalid and not kAwgName.
         Set(p, "awgParameters", ValueMap{{"I1", ""}});
       },
       kInvalid},
      {"line feed in a string",
       [](ValueMap& p) {
         // Profile lines end at a line feed, so writing this value as it is would add a DNS line
         // of its own to the [Interface] section.
         Set(p, "awgParameters", ValueMap{{"I1", "<a>\nDNS = 1.1.1.1"}});
       },
       kInvalid},
      {"carriage return in a string",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"I1", "<a>\r"}});
       },
       kInvalid},
      {"NUL in a string",
       [](ValueMap& p) {
         // The explicit length of 5 keeps the bytes after the NUL. Built from the bare literal,
         // the string would end at "<a>", and the case would no longer test a NUL.
         Set(p, "awgParameters", ValueMap{{"I1", std::string("<a>\0b", 5)}});
       },
       kInvalid},
      // Each value in the form and range of its parameter's kind, as the
      // service reads the text written.
      {"integer above 65535",
       [](ValueMap& p) {
         SetAwg(p, {{"Jc", 65536}});
       },
       kAwgName},
      {"negative integer",
       [](ValueMap& p) {
         SetAwg(p, {{"S1", -5}});
       },
       kAwgName},
      {"largest int64",
       [](ValueMap& p) {
         // Guards against narrowing before the range check: the low 16 bits of this number are all
         // ones, so a cut to 16 bits would yield 65535 and pass.
         SetAwg(p, {{"H1", std::numeric_limits<std::int64_t>::max()}});
       },
       kAwgName},
      {"fraction",
       [](ValueMap& p) {
         SetAwg(p, {{"H1", 0.5}});
       },
       kAwgName},
      {"whole double above 65535",
       [](ValueMap& p) {
         // Being whole is not enough for a double; its number must also stay within 65535, which
         // this one exceeds by one.
         SetAwg(p, {{"H2", 65536.0}});
       },
       kAwgName},
      {"double written with an exponent",
       [](ValueMap& p) {
         // The number is whole, but its text has a decimal point and an exponent, which is not the
         // form of an integer.
         SetAwg(p, {{"H3", 1e300}});
       },
       kAwgName},
      {"integer string above 65535",
       [](ValueMap& p) {
         SetAwg(p, {{"Jmax", "70000"}});
       },
       kAwgName},
      {"hexadecimal string",
       [](ValueMap& p) {
         SetAwg(p, {{"Jmax", "0x10"}});
       },
       kAwgName},
      {"integer string with a space",
       [](ValueMap& p) {
         SetAwg(p, {{"Jmax", "5 "}});
       },
       kAwgName},
      {"switch for a counter",
       [](ValueMap& p) {
         SetAwg(p, {{"Jc", true}});
       },
       kAwgName},
      {"number for a packet template",
       [](ValueMap& p) {
         SetAwg(p, {{"I1", 5}});
       },
       kAwgName},
      {"template without brackets",
       [](ValueMap& p) {
         SetAwg(p, {{"I2", "b 0x01"}});
       },
       kAwgName},
      {"template with a semicolon",
       [](ValueMap& p) {
         SetAwg(p, {{"I3", "<b;>"}});
       },
       kAwgName},
      {"template with a tab",
       [](ValueMap& p) {
         SetAwg(p, {{"I4", "<b\t0x01>"}});
       },
       kAwgName},
      {"template with a no-break space",
       [](ValueMap& p) {
         // The escape takes exactly four hexadecimal digits, so the text is a no-break space
         // followed by "0x01". It must be refused like the tab above, although it is not an ASCII
         // space.
         SetAwg(p, {{"I5", "<b\u00A00x01>"}});
       },
       kAwgName},
      {"header protection key not a key",
       [](ValueMap& p) {
         SetAwg(p, {{"HeaderProtectionKey", "on"}});
       },
       kAwgName},
      {"range of one number",
       [](ValueMap& p) {
         // A range needs both bounds even when they are equal: "5-5" is accepted, "5" is not.
         SetAwg(p, {{"RekeyTimeout", "5"}});
       },
       kAwgName},
      {"range as an integer",
       [](ValueMap& p) {
         SetAwg(p, {{"RekeyTimeout", 5}});
       },
       kAwgName},
      {"reversed range",
       [](ValueMap& p) {
         // The lower bound may equal the upper one but not exceed it.
         SetAwg(p, {{"RekeyAfterTime", "9-3"}});
       },
       kAwgName},
      {"range bound of six digits",
       [](ValueMap& p) {
         SetAwg(p, {{"KeepaliveTimeout", "1-123456"}});
       },
       kAwgName},
      {"signed range",
       [](ValueMap& p) {
         // Integer strings may carry a sign, as "+0065535" does for S3, but range bounds consist
         // of digits alone.
         SetAwg(p, {{"RejectAfterTime", "+3-9"}});
       },
       kAwgName},
      {"switch spelled yes",
       [](ValueMap& p) {
         SetAwg(p, {{"RandomTrailers", "yes"}});
       },
       kAwgName},
      {"switch in capitals",
       [](ValueMap& p) {
         SetAwg(p, {{"DisableCookies", "On"}});
       },
       kAwgName},
      {"switch as a number",
       [](ValueMap& p) {
         // A switch takes a boolean or exactly "on" or "off"; 1 is not read as true.
         SetAwg(p, {{"DisableCookies", 1}});
       },
       kAwgName},
      // The rules between parameters.
      {"name given twice",
       [](ValueMap& p) {
         // ValueMap keeps both entries instead of merging them, so the host itself has to notice
         // the repeat, even when the values are equal.
         SetAwg(p, {{"Jc", 4}, {"Jc", 4}});
       },
       kAwgName},
      {"header protection with a padding of 11",
       [](ValueMap& p) { SetAwg(p, ProtectedPaddings(12, 12, 11, 12)); }, kAwgName},
      {"header protection with a padding of -0",
       [](ValueMap& p) {
         ValueMap awg = ProtectedPaddings(12, 12, 12, 12);
         // "-0" is a valid padding by itself, as the accepted table shows for S2. With header
         // protection its number counts, and 0 is below the minimum of 12.
         Set(awg, "S4", "-0");
         SetAwg(p, awg);
       },
       kAwgName},
      {"header protection without S4",
       [](ValueMap& p) {
         ValueMap awg = ProtectedPaddings(12, 12, 12, 12);
         // An absent padding is refused like one that is too small; no default fills the gap.
         Remove(awg, "S4");
         SetAwg(p, awg);
       },
       kAwgName},
      // Entries are checked in map order.
      {"bad name before bad value",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"MTU", 1}, {"I1", ""}});
       },
       kAwgName},
      {"value out of range before a bad string",
       [](ValueMap& p) {
         // This case and the next hold the same two faults in opposite order, and the message
         // follows whichever entry comes first.
         SetAwg(p, {{"Jc", 70000}, {"I1", ""}});
       },
       kAwgName},
      {"bad string before a value out of range",
       [](ValueMap& p) {
         SetAwg(p, {{"I1", ""}, {"Jc", 70000}});
       },
       kInvalid},
      {"bad string wins over a name given twice",
       [](ValueMap& p) {
         // If repeats were reported while walking the entries, the second Jc would give kAwgName
         // before I1 was reached. Expecting kInvalid means that every entry is checked by itself
         // first, and the rules between parameters follow.
         SetAwg(p, {{"Jc", 4}, {"Jc", 4}, {"I1", ""}});
       },
       kInvalid},
      {"bad value before bad name",
       [](ValueMap& p) {
         Set(p, "awgParameters", ValueMap{{"I1", ""}, {"MTU", 1}});
       },
       kInvalid},
      {"empty parameters", [](ValueMap& p) { Set(p, "awgParameters", ValueMap{}); }, kNoAwg},
  };
  for (const RefusalCase& c : cases) {
    // Each case starts from a fresh valid set, so no edit leaks into the next one.
    ValueMap parameters = MinimalParameters();
    c.change(parameters);
    EXPECT_EQ(Refusal(parameters), c.message) << c.name;
  }
  // Not a map at all: nothing is there.
  std::vector<std::string> dns;
  // The call bypasses the helpers because they take a ValueMap, and this input is a plain string.
  // It must end in the same exception type as any other refusal.
  EXPECT_THROW(detail::BuildConfiguration(Value("x"), kPrivateKey, dns), std::runtime_error);
}

// A name may not repeat and each value has at most 512 bytes, so the value
// rules keep every profile under the 16384 bytes the service takes, with
// room to spare.
TEST(BuildConfigurationTest, TheLargestProfileTheRulesAllowStaysWithinTheLimit) {
  const ValueMap parameters = LargestParameters();
  // An empty text means that nothing was refused. Without this stop, a set that had drifted
  // outside the rules would make Build fail for a reason unrelated to size.
  ASSERT_EQ(Refusal(parameters), "");
  const std::string text = Build(parameters);
  EXPECT_LE(text.size(), 16384u);
}

TEST(IsIpv4CidrTest, AcceptsOnlyDottedQuadsWithACanonicalPrefix) {
  // In the entry with an explicit length of 10, a NUL and an "x" follow a valid address. A parser
  // working on C strings would stop at the NUL and accept it, so the check has to look at the
  // whole std::string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.8.0.5/24", true},
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"10.0.0.0/8", true},
      {"10.0.0.0/08", false},
      {"10.0.0.0/00", false},
      {"10.0.0.0/33", false},
      {"10.0.0.0/123", false},
      {"10.0.0.0/", false},
      {"10.0.0.0", false},
      {"/8", false},
      {"10.0.0.0/8/8", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/ 8", false},
      {" 10.0.0.0/8", false},
      {"10.0.0/8", false},
      {"1.2.3.4.5/8", false},
      {"010.0.0.0/8", false},
      {"256.0.0.0/8", false},
      {"0x0a.0.0.0/8", false},
      {std::string("10.0.0.1\0x", 10) + "/8", false},
      {"fd00::/8", false},
      {"::ffff:10.0.0.1/8", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(profile_rules::IsIpv4Cidr(text), expected) << text;
  }
}

TEST(IsIpv4NetworkTest, AcceptsOnlyTheCanonicalTextOfANetwork) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.8.0.5/32", true},   {"10.8.0.0/24", true},        {"10.8.0.4/30", true},
      {"0.0.0.0/0", true},     {"255.255.255.255/32", true}, {"128.0.0.0/1", true},
      {"10.8.0.5/24", false},  {"10.8.0.5/31", false},       {"10.8.0.6/30", false},
      {"10.8.1.0/23", false},  {"1.0.0.0/0", false},         {"0.0.0.1/0", false},
      {"192.0.0.0/1", false},  {"10.8.0.0/08", false},       {"10.8.0.0", false},
      {"010.8.0.0/24", false}, {"fd00::/8", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(profile_rules::IsIpv4Network(text), expected) << text;
  }
}

}  // namespace
}  // namespace tarnivex
