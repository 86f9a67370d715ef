/*
 * Checks the rules that decide whether a tunnel profile and its DNS list are accepted. Most cases
 * take a profile that passes, change one thing in its text and ask validateProfile, while the
 * ProfileValueRules tests call the checkers for single values directly. A refusal carries no
 * reason here, so a case proves its point only if the unchanged profile passes and the change was
 * really made. The text helpers therefore fail the test when the text they look for is missing,
 * and the tables name the failing row through SCOPED_TRACE.
 */
#include "profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarnivex::vpnd {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Each of the three keys has 44 characters ending in a single "=", the base64 form of 32 bytes.
// The key test below cuts this one at fixed positions and relies on that length.
constexpr std::string_view kPrivateKey = "yplARjvpirh2qgDtgoPcItjS4/oXdZ9avIZ6ck/bDNh=";
constexpr std::string_view kPublicKey = "PiPoFgA5WUoziU9lZOGxNIu9egCI1CxKy3PurtWcAJ0=";
constexpr std::string_view kHeaderKey = "Ln0sA6lQeuJl7PW1NWiFpTOTogKdJBOUmXJloaJa78Y=";

// What the host writes for a real obfuscated tunnel.
std::string realisticProfile() {
  // Has at least one key of each value kind: integers, a packet template, a range, a switch and
  // base64 keys. It also has a blank line between the sections and a space inside the AllowedIPs
  // list.
  return "[Interface]\n"
         "PrivateKey = " +
         std::string(kPrivateKey) +
         "\n"
         "Address = 10.8.0.2/32\n"
         "Jc = 4\n"
         "Jmin = 40\n"
         "Jmax = 70\n"
         "S1 = 52\n"
         "S2 = 96\n"
         "S3 = 20\n"
         "S4 = 16\n"
         "H1 = 1234\n"
         "H2 = 5678\n"
         "H3 = 9012\n"
         "H4 = 34567\n"
         "I1 = <b 0xc70000000108ce1bf31eec7d9336><r 16><t>\n"
         "RekeyTimeout = 5-5\n"
         "RandomTrailers = off\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         std::string(kPublicKey) +
         "\n"
         "Endpoint = vpn.example.com:51820\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "PersistentKeepalive = 25\n";
}

// The smallest profile that passes; tests change one line of it.
std::string minimalProfile() {
  // Each section ends with a newline and holds each key once. Tests depend on this when they cut
  // the text at "[Peer]", swap the halves or replace a whole line.
  return "[Interface]\n"
         "PrivateKey = " +
         std::string(kPrivateKey) +
         "\n"
         "Address = 10.8.0.2/32\n"
         "[Peer]\n"
         "PublicKey = " +
         std::string(kPublicKey) +
         "\n"
         "Endpoint = 203.0.113.7:51820\n"
         "AllowedIPs = 0.0.0.0/0\n"
         "PersistentKeepalive = 25\n";
}

// `text` with the first `from` replaced by `to`; fails the test when `from`
// is absent, so that a typo cannot turn a case into a no-op.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // An EXPECT is used because ASSERT macros return without a value and do not compile in a
  // function that returns a string. The check below then keeps replace from throwing on a missing
  // position.
  EXPECT_NE(at, std::string::npos) << "missing: " << from;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `text` with `line` added right after the `section` header.
std::string withLine(const std::string& text, std::string_view section, std::string_view line) {
  // With "Interface" and "Jc = 4" the text becomes "[Interface]", "Jc = 4", "PrivateKey = ..." on
  // successive lines. The line may contain newlines itself and then adds several keys at once.
  const std::string header = "[" + std::string(section) + "]\n";
  return replaced(text, header, header + std::string(line) + "\n");
}

// `text` without the line that starts with `prefix`.
std::string withoutLine(const std::string& text, std::string_view prefix) {
  // The newline in front ties the prefix to the start of a line, so a match inside a value does
  // not count. The very first line of the text can therefore not be removed.
  const auto at = text.find("\n" + std::string(prefix));
  EXPECT_NE(at, std::string::npos) << "missing: " << prefix;
  if (at == std::string::npos) {
    return text;
  }
  // Drops the newline before the line and keeps the one after it: removing "B" from "A\nB = 1\nC"
  // joins "A" and "\nC". The search starts at + 1 to step over the newline already matched. The
  // line must end with a newline, as it does in these profiles.
  return text.substr(0, at) + text.substr(text.find('\n', at + 1));
}

// The DNS list is fixed to a valid one, so the result depends on the profile alone.
bool accepts(std::string_view profile) {
  return validateProfile(profile, "1.1.1.1").has_value();
}

// The name appears only in failure traces; it says what was changed, which the full profile text
// would not show.
struct ProfileCase {
  std::string name;
  std::string profile;
};

struct ValueCase {
  std::string value;
  bool valid;
};

TEST(ProfileValidation, AcceptsRealisticProfileAndReturnsDnsServersUnchanged) {
  // The servers come back in the order given.
  EXPECT_THAT(validateProfile(realisticProfile(), "1.1.1.1,8.8.8.8"),
              Optional(ElementsAre("1.1.1.1", "8.8.8.8")));
  // An IPv4 address in its mapped IPv6 form is returned as written, not shortened to 9.9.9.9.
  EXPECT_THAT(validateProfile(minimalProfile(), "::ffff:9.9.9.9"),
              Optional(ElementsAre("::ffff:9.9.9.9")));
}

TEST(ProfileValidation, StripsSpacesAndTabsAroundLinesKeysAndValues) {
  // Puts tabs and spaces around both headers, in blank lines, on either side of the equals sign
  // and at line ends, and also has a key with no space at all. The values themselves are those of
  // the minimal profile.
  const std::string profile = "\n\t\n  \n \t[Interface]\t\n" + std::string("PrivateKey=") +
                              std::string(kPrivateKey) + "\n" + "\t Address \t=\t10.8.0.2/32  \n" +
                              "[Peer] \n" + "PublicKey =" + std::string(kPublicKey) + " \n" +
                              "Endpoint= 203.0.113.7:51820\n" + "AllowedIPs = 0.0.0.0/0\n" +
                              "PersistentKeepalive = 25\t\n\n";
  EXPECT_TRUE(accepts(profile));
}

// awg-quick reads the file with bash in the C locale: a byte outside
// printable ASCII, tab and line feed could make it see other sections or
// keys than the service did, so any such byte refuses the whole profile.
TEST(ProfileValidation, RefusesEveryByteOutsidePrintableAsciiTabAndLineFeed) {
  const std::string base = minimalProfile();
  const std::string address = "Address = 10.8.0.2/32";
  const std::string endpoint = "Endpoint = 203.0.113.7:51820";
  const std::vector<ProfileCase> cases = {
      // bash keeps this line inside [Interface]; stripped as white space,
      // it used to be read here as the peer's header.
      {"no-break space before [Peer]", replaced(base, "[Peer]", "\u00A0[Peer]")},
      {"line separator before [Interface]", replaced(base, "[Interface]", "\u2028[Interface]")},
      {"line separator before a key", replaced(base, address, "\u2028" + address)},
      {"ideographic space after a value", replaced(base, address, address + "\u3000")},
      {"ideographic space before the endpoint", replaced(base, endpoint, "\u3000" + endpoint)},
      {"no-break space between key and equals sign", replaced(base, "Address =", "Address\u00A0=")},
      {"next line after a value", replaced(base, "= 25", "= 25\u0085")},
      {"vertical tab before a key", replaced(base, address, "\v" + address)},
      {"form feed after a value", replaced(base, address, address + "\f")},
      {"carriage return at a line end", replaced(base, address, address + "\r")},
      {"NUL after a value", replaced(base, address, address + std::string(1, '\0'))},
      {"DEL inside a value", replaced(base, "= 25", std::string("= 2") + '\x7F' + "5")},
      {"escape before a header", replaced(base, "[Peer]", "\x1B[Peer]")},
      {"unit separator at the end", base + "\x1F"},
      {"Latin-1 no-break space byte", replaced(base, "[Peer]", "\xA0[Peer]")},
      {"byte 0xFF at the start", "\xFF" + base},
  };
  // Shows that the unchanged profile passes, so each refusal below is due to the inserted
  // character.
  ASSERT_TRUE(accepts(base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(accepts(c.profile));
  }
}

// Both sequences stand right behind the value 25. Taken for white space, they would be trimmed
// away and the profile would pass.
TEST(ProfileValidation, DoesNotTreatInvalidUtf8AsWhiteSpace) {
  // A lone lead byte of a two-byte white space character.
  EXPECT_FALSE(accepts(
      replaced(minimalProfile(), "PersistentKeepalive = 25\n", "PersistentKeepalive = 25\xC2\n")));
  // U+00A0 in an overlong three-byte form.
  EXPECT_FALSE(accepts(replaced(minimalProfile(), "PersistentKeepalive = 25\n",
                                "PersistentKeepalive = 25\xE0\x82\xA0\n")));
}

TEST(ProfileValidation, AcceptsSectionsInEitherOrder) {
  const std::string profile = minimalProfile();
  const auto peer = profile.find("[Peer]");
  // The part from "[Peer]" on goes first and the interface part follows. This works because the
  // peer section ends with a newline.
  EXPECT_TRUE(accepts(profile.substr(peer) + profile.substr(0, peer)));
}

TEST(ProfileValidation, LimitsProfileTo16384Bytes) {
  // Blank lines are skipped, so padding keeps the profile otherwise valid.
  std::string profile = minimalProfile();
  // Fills up to exactly 16384 bytes, which still pass; one more newline makes 16385 and is
  // refused. The limit therefore counts bytes of the raw text, including blank lines.
  profile.append(16384 - profile.size(), '\n');
  EXPECT_TRUE(accepts(profile));
  profile += '\n';
  EXPECT_FALSE(accepts(profile));
  EXPECT_FALSE(accepts(""));
}

TEST(ProfileValidation, RefusesCarriageReturnAndNulBytes) {
  std::string windows;
  for (char c : minimalProfile()) {
    // Turns each line end into the Windows form; stripping the carriage return as white space
    // would wrongly let this pass.
    windows += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  EXPECT_FALSE(accepts(windows));
  // A NUL would cut the line short when awg-quick reads the file.
  std::string withNul = minimalProfile();
  // The + 4 steps over "= 25", so the line reads 25, NUL, "x". A reader that stopped at the NUL
  // would see a valid 25.
  withNul.insert(withNul.find("= 25") + 4, std::string(1, '\0') + "x");
  EXPECT_FALSE(accepts(withNul));
  EXPECT_FALSE(accepts(minimalProfile() + std::string(1, '\0')));
}

TEST(ProfileValidation, RefusesMalformedStructure) {
  const std::string base = minimalProfile();
  // Both halves are well formed in themselves; each is refused only because the other section is
  // missing.
  const std::string interfaceOnly = base.substr(0, base.find("[Peer]"));
  const std::string peerOnly = base.substr(base.find("[Peer]"));
  // A section may appear only once even if the second one is empty, and an optional key such as Jc
  // may be left out but not left blank. Duplicates are found after trimming, so "Address="
  // collides with "Address =". Comments are refused as well, even where they contain an equals
  // sign.
  const std::vector<ProfileCase> cases = {
      {"spaces inside brackets", replaced(base, "[Interface]", "[ Interface ]")},
      {"lower-case header", replaced(base, "[Peer]", "[peer]")},
      {"empty header", base + "[]\n"},
      {"interface twice", base + "[Interface]\n"},
      {"peer twice", base + "[Peer]\n"},
      {"third section", base + "[Other]\n"},
      {"key before first header", "Jc = 4\n" + base},
      {"line without equals sign", withLine(base, "Interface", "Jc 4")},
      {"hash comment", withLine(base, "Interface", "# a comment")},
      {"hash comment with equals sign", withLine(base, "Interface", "# Jc = 4")},
      {"empty key", withLine(base, "Interface", "= 4")},
      {"empty value", withLine(base, "Interface", "Jc =")},
      {"duplicate key", withLine(base, "Peer", "PersistentKeepalive = 25")},
      {"duplicate key spelled with other spacing",
       withLine(base, "Interface", "Address=10.8.0.2/32")},
      {"only interface", interfaceOnly},
      {"only peer", peerOnly},
  };
  ASSERT_TRUE(accepts(base));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(accepts(c.profile));
  }
}

// Removes one key at a time from a profile that has just these six, so each of them is shown to be
// needed on its own.
TEST(ProfileValidation, RequiresEveryMandatoryKey) {
  for (std::string_view key :
       {"PrivateKey", "Address", "PublicKey", "Endpoint", "AllowedIPs", "PersistentKeepalive"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(accepts(withoutLine(minimalProfile(), key)));
  }
}

TEST(ProfileValidation, RequiresCanonicalBase64Keys) {
  const std::string key(kPrivateKey);
  // 42 characters carry 252 bits, which is 31 bytes and a rest, hence the row with "==". In the
  // row with "t=", the last character before the padding goes from 44 to 45 in the base64
  // alphabet. A 32-byte key leaves its two lowest bits unused, so they must be zero: 44 fits, 45
  // does not.
  const std::vector<ValueCase> cases = {
      {key, true},
      {key.substr(0, 42) + "=", false},                   // 43 characters
      {key.substr(0, 43) + "A=", false},                  // 45 characters
      {key.substr(0, 42) + "t=", false},                  // stray low bits in the last group
      {key.substr(0, 43) + "A", false},                   // no padding
      {key.substr(0, 42) + "==", false},                  // 31 bytes
      {key.substr(0, 10) + "-" + key.substr(11), false},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Each value is tried as private and as public key, since both must follow the same rule.
    EXPECT_EQ(accepts(replaced(minimalProfile(), kPrivateKey, c.value)), c.valid);
    EXPECT_EQ(accepts(replaced(minimalProfile(), kPublicKey, c.value)), c.valid);
  }
}

// The value is matched as text, not as a number: "025" and "+25" also mean 25 and are still
// refused, unlike the integer keys of the interface, which take a sign and leading zeros.
TEST(ProfileValidation, RequiresPersistentKeepaliveOf25) {
  for (const auto& c : std::vector<ValueCase>{
           {"25", true}, {"30", false}, {"025", false}, {"+25", false}, {"0", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accepts(replaced(minimalProfile(), "PersistentKeepalive = 25",
                               "PersistentKeepalive = " + c.value)),
              c.valid);
  }
}

TEST(ProfileValidation, RefusesKeysOutsideTheAllowList) {
  // The list of keys is kept per section and is case-sensitive. PersistentKeepalive is fine in the
  // peer but not in the interface, and Jc the other way round. The preshared key has a well-formed
  // value, so its name alone causes the refusal.
  const std::vector<ProfileCase> cases = {
      {"MTU in interface", withLine(minimalProfile(), "Interface", "MTU = 1420")},
      {"DNS in interface", withLine(minimalProfile(), "Interface", "DNS = 1.1.1.1")},
      {"hook in interface", withLine(minimalProfile(), "Interface", "PostUp = id")},
      {"table in interface", withLine(minimalProfile(), "Interface", "Table = off")},
      {"key spelled in lower case", withLine(minimalProfile(), "Interface", "jc = 4")},
      {"peer key in interface",
       withLine(minimalProfile(), "Interface", "PersistentKeepalive = 25")},
      {"MTU in peer", withLine(minimalProfile(), "Peer", "MTU = 1420")},
      {"preshared key in peer",
       withLine(minimalProfile(), "Peer", "PresharedKey = " + std::string(kHeaderKey))},
      {"amnezia key in peer", withLine(minimalProfile(), "Peer", "Jc = 4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(accepts(c.profile));
  }
}

// Tries one value of each kind inside a whole profile, to show that the reader really applies the
// value rules. Their limits are covered in detail by the validAWGValue table at the end.
TEST(ProfileValidation, AppliesValueRuleOfEachAmneziaKey) {
  EXPECT_TRUE(accepts(withLine(minimalProfile(), "Interface", "Jc = +5")));
  EXPECT_FALSE(accepts(withLine(minimalProfile(), "Interface", "Jc = 70000")));
  EXPECT_FALSE(accepts(withLine(minimalProfile(), "Interface", "RekeyTimeout = 5")));
  EXPECT_FALSE(accepts(withLine(minimalProfile(), "Interface", "I1 = b 0x01")));
}

TEST(ProfileValidation, HeaderProtectionNeedsAllPaddingsOfAtLeast12) {
  // Adds five keys at once. S1 sits exactly on the minimum of 12, S2 on the integer maximum, and
  // "+20" and "0012" show that the number is compared, not its spelling.
  const std::string protectedProfile = withLine(minimalProfile(), "Interface",
                                                "HeaderProtectionKey = " + std::string(kHeaderKey) +
                                                    "\nS1 = 12\nS2 = 65535\nS3 = +20\nS4 = 0012");
  EXPECT_TRUE(accepts(protectedProfile));
  // 11 is valid for S1 by itself and fails only because header protection is on.
  EXPECT_FALSE(accepts(replaced(protectedProfile, "S1 = 12", "S1 = 11")));
  // A missing padding is refused as well; it is not treated as large enough.
  EXPECT_FALSE(accepts(withoutLine(protectedProfile, "S4")));
  EXPECT_FALSE(
      accepts(replaced(protectedProfile, "HeaderProtectionKey = " + std::string(kHeaderKey),
                       "HeaderProtectionKey = secret")));
  // Without header protection small paddings are fine.
  EXPECT_TRUE(accepts(withLine(minimalProfile(), "Interface", "S1 = 0")));
}

TEST(ProfileValidation, AcceptsOnlyOneToFourIpv4DnsServers) {
  struct DnsCase {
    std::string dns;
    bool valid;
  };
  const std::vector<DnsCase> cases = {
      {"1.1.1.1", true},
      {"1.1.1.1,8.8.8.8,9.9.9.9,::ffff:8.8.4.4", true},
      {"1.1.1.1,8.8.8.8,9.9.9.9,8.8.4.4,1.0.0.1", false},
      {"1.1.1.1, 8.8.8.8", false},
      {" 1.1.1.1", false},
      {"", false},
      {"1.1.1.1,,8.8.8.8", false},
      {"1.1.1.1,", false},
      {"2606:4700:4700::1111", false},
      {"dns.example.com", false},
      {"1.1.1.01", false},
      {"fe80::1%eth0", false},
      {std::string("1.1.1.1\0", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    EXPECT_EQ(validateProfile(minimalProfile(), c.dns).has_value(), c.valid);
  }
}

TEST(ProfileValueRules, AddressIsOneCanonicalIpv4Network) {
  const std::vector<ValueCase> cases = {
      {"10.8.0.2/32", true},
      {"10.8.0.0/24", true},
      {"10.8.0.2/24", false},
      {"10.8.0.2", false},
      {"10.8.0.2/32,10.8.0.3/32", false},
      {"10.8.0.2/33", false},
      {"10.8.0.2/032", false},
      {"010.8.0.2/32", false},
      {"fd00::2/128", false},
      {"::ffff:10.8.0.2/128", false},
      {" 10.8.0.2/32", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validIPv4CIDR(c.value), c.valid);
  }
}

TEST(ProfileValueRules, AllowedIPsAreCanonicalNetworksRoutingAllIpv4) {
  std::string sixteen = "0.0.0.0/0";
  for (int i = 1; i < 16; ++i) {
    sixteen += ",10." + std::to_string(i) + ".0.0/16";
  }
  const std::vector<ValueCase> cases = {
      {"0.0.0.0/0", true},
      {"0.0.0.0/0, ::/0", true},
      {" ::/0 ,\t0.0.0.0/0 ", true},
      {"10.0.0.0/8,0.0.0.0/0,2001:db8::/32", true},
      {sixteen, true},
      {sixteen + ",10.99.0.0/16", false},
      {"0.0.0.0/1, 128.0.0.0/1", false},
      {"::/0", false},
      {"0.0.0.0/0,10.0.0.1/8", false},
      {"0.0.0.0/0,2001:DB8::/32", false},
      {"0.0.0.0/0,::0/0", false},
      {"0.0.0.0/0,", false},
      {"0.0.0.0/0,10.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validAllowedIPs(c.value), c.valid);
  }
}

TEST(ProfileValueRules, EndpointIsHostNameOrIpv4AddressWithPort) {
  // A label may have at most 63 characters. The row with one more "a" makes it 64 and must fail.
  const std::string label63(63, 'a');
  // The port runs from 1 to 65535 and cannot be left out. Upper case is accepted in names,
  // underscores are not, and empty labels are refused at the start, in the middle and at the end.
  // IPv6 addresses fail with and without brackets.
  const std::vector<ValueCase> cases = {
      {"vpn.example.com:51820", true},
      {"VPN.Example.COM:51820", true},
      {"203.0.113.7:51820", true},
      {"localhost:1", true},
      {"vpn.example.com:65535", true},
      {label63 + ".example.com:51820", true},
      {label63 + "a.example.com:51820", false},
      {".vpn.example.com:51820", false},
      {"vpn.example.com.:51820", false},
      {"vpn..example.com:51820", false},
      {"-vpn.example.com:51820", false},
      {"vpn-.example.com:51820", false},
      {"vpn.example.com:0", false},
      {"vpn.example.com:65536", false},
      {"vpn.example.com:123456", false},
      {"vpn.example.com", false},
      {"vpn.example.com:", false},
      {"[2001:db8::1]:51820", false},
      {"2001:db8::1:51820", false},
      {"vpn_1.example.com:51820", false},
      {"vpn.example.com:51820 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(validEndpoint(c.value), c.valid);
  }
}

TEST(ProfileValueRules, AmneziaValuesFollowTheRuleOfTheirKey) {
  // Holds the key beside the value because the same text can be right for one key and wrong for
  // another: "off" suits DisableCookies, but not Jc.
  struct AwgCase {
    std::string key;
    std::string value;
    bool valid;
  };
  const std::string packet = "<b 0xc700000001><r 16><t>";
  // The row with 500 zeros shows that the size of the number counts and not its length, while
  // twenty nines exceed 64 bits and must be refused, not wrapped round. For templates the brackets
  // count: 510 characters plus two make the allowed 512, 511 make 513. A range may have equal
  // bounds, as in 5-5, but takes no sign or space, and a six-digit bound is too long.
  const std::vector<AwgCase> cases = {
      // Integers 0 to 65535, sign and leading zeros accepted.
      {"Jc", "+5", true},
      {"Jmin", "0", true},
      {"H4", "65535", true},
      {"S2", "-0", true},
      {"S3", std::string(500, '0') + "65535", true},
      {"Jc", "-1", false},
      {"Jc", "70000", false},
      {"H1", "99999999999999999999", false},
      {"Jmax", "", false},
      {"Jmax", "+", false},
      {"Jmax", "+-5", false},
      {"Jmax", "5 ", false},
      {"Jmax", "<5>", false},
      {"Jmax", "0x10", false},
      {"Jmax", "1e3", false},
      // Packet templates in angle brackets, up to 512 characters.
      {"I1", packet, true},
      {"I5", "<" + std::string(510, 'a') + ">", true},
      {"I5", "<" + std::string(511, 'a') + ">", false},
      {"I2", "b 0xc700000001", false},
      {"I2", "<b 0xc7", false},
      {"I3", "<b 0xc7;>", false},
      {"I4", "<b\t0xc7>", false},
      // Base64 key.
      {"HeaderProtectionKey", std::string(kHeaderKey), true},
      {"HeaderProtectionKey", "on", false},
      // Ranges: two bounds, not reversed.
      {"RekeyTimeout", "5-5", true},
      {"RejectAfterTime", "3-9", true},
      {"ContentPaddingAddition", "00003-99999", true},
      {"RekeyTimeout", "5", false},
      {"RekeyAfterTime", "9-3", false},
      {"KeepaliveTimeout", "+3-9", false},
      {"MaxHandshakeAttempts", "3 - 9", false},
      {"MaxHandshakeAttempts", "3-123456", false},
      // Switches.
      {"RandomTrailers", "on", true},
      {"DisableCookies", "off", true},
      {"DisableCookies", "On", false},
      {"RandomTrailers", "yes", false},
      // Keys outside the table.
      {"PrivateKey", std::string(kPrivateKey), false},
      {"jc", "5", false},
      {"MTU", "1420", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " = " + c.value);
    // A key outside the table gives false whatever its value: the private key is well formed and
    // is still refused, since this checker handles only the Amnezia keys.
    EXPECT_EQ(validAWGValue(c.key, c.value), c.valid);
  }
}

}  // namespace
}  // namespace tarnivex::vpnd
