// Writes the seed corpora of the fuzz targets from the test fixtures: the
// captured `ip` listings, the sample profile and lines of `ip monitor route`.
// Usage: fuzz_make_corpus FIXTURES_DIR CORPUS_DIR
//
// Only the seeds named here are (re)written; inputs kept in the corpus for
// faults the fuzzers found stay untouched.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sample_profile.h"

namespace {

namespace fs = std::filesystem;
using tarnivex::fuzz::kSeparator;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeSeed(const fs::path& dir, const std::string& name, const std::string& content) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) {
    throw std::runtime_error("cannot write " + (dir / name).string());
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    throw std::runtime_error("sample profile lacks " + std::string(from));
  }
  return text.replace(at, from.size(), to);
}

// The interface name of a line of `ip -o link show`: "3: lan0@peer: ..."
// names lan0.
std::string linkName(const std::string& line) {
  const auto first = line.find(": ");
  const auto second = line.find(": ", first + 2);
  const std::string field = line.substr(first + 2, second - first - 2);
  return field.substr(0, field.find('@'));
}

// The lines of a route listing that send through one of `names`.
std::string routesVia(const std::string& listing, const std::vector<std::string>& names) {
  std::string kept;
  for (const std::string& line : lines(listing)) {
    for (const std::string& name : names) {
      if ((line + " ").find(" dev " + name + " ") != std::string::npos) {
        kept += line + "\n";
        break;
      }
    }
  }
  return kept;
}

void profileSeeds(const fs::path& dir) {
  const std::string sample = tarnivex::testing::validProfile();
  const auto seed = [&](const std::string& name, const std::string& profile,
                        const std::string& second) {
    writeSeed(dir, name, profile + kSeparator + second);
  };
  seed("sample", sample, tarnivex::testing::kValidDns);
  seed("sample-four-dns", sample, "1.1.1.1,8.8.8.8,9.9.9.9,::ffff:8.8.4.4");
  // The second text doubles as a value for each value rule.
  seed("value-address", sample, "10.8.0.2/32");
  seed("value-allowed-ips", sample, " ::/0 ,\t0.0.0.0/0, 10.0.0.0/8");
  seed("value-endpoint-name", sample, "vpn.example.net:51820");
  seed("value-endpoint-address", sample, "203.0.113.7:65535");
  seed("value-integer", sample, "+0065535");
  seed("value-range", sample, "5-120");
  seed("value-template", sample, "<b 0xc70000000108ce1bf31eec7d9336><r 16><t>");
  seed("value-switch", sample, "off");
  seed("value-key", sample, "Ln0sA6lQeuJl7PW1NWiFpTOTogKdJBOUmXJloaJa78Y=");

  // Every AmneziaWG key with header protection, which needs paddings >= 12.
  const std::string obfuscated = replaced(sample, "S1 = 0\nS2 = 0\n",
                                          "S1 = 52\nS2 = 96\nS3 = 20\nS4 = 16\n"
                                          "HeaderProtectionKey = "
                                          "Ln0sA6lQeuJl7PW1NWiFpTOTogKdJBOUmXJloaJa78Y=\n"
                                          "I1 = <b 0xc70000000108ce1bf31eec7d9336><r 16><t>\n"
                                          "I2 = <r 8>\nRekeyTimeout = 5-5\n"
                                          "MaxHandshakeAttempts = 1-20\n"
                                          "RandomTrailers = off\nDisableCookies = on\n");
  seed("header-protection", obfuscated, tarnivex::testing::kValidDns);
  const auto peer = sample.find("[Peer]");
  seed("peer-first", sample.substr(peer) + sample.substr(0, peer), "9.9.9.9");
  // Blanks the parser strips, and Unicode white space it refuses.
  seed("blank-space", replaced(sample, "Jc = 4", " \tJc\t=  4 \t"), "1.1.1.1");
  seed("unicode-space", replaced(sample, "Jc = 4", "\xC2\xA0Jc\xE2\x80\x83=\t4\xE3\x80\x80"),
       "1.1.1.1");
}

void ipSeeds(const fs::path& fixtures, const fs::path& dir) {
  struct Scene {
    std::string prefix, links, routes4, routes6, addressSuffix;
  };
  const Scene scenes[] = {
      {"captured", "links.txt", "routes-4.txt", "routes-6.txt", ".txt"},
      {"kernel-wg", "links-kernel-wireguard.handwritten.txt",
       "routes-4-kernel-wireguard.handwritten.txt", "routes-6-kernel-wireguard.handwritten.txt",
       ".handwritten.txt"},
  };
  const std::string own = "tarnivex-prod0";
  for (const Scene& scene : scenes) {
    const std::string routes4 = readFile(fixtures / scene.routes4);
    const std::string routes6 = readFile(fixtures / scene.routes6);
    std::string ownLink;
    for (const std::string& line : lines(readFile(fixtures / scene.links))) {
      if (linkName(line) == own) {
        ownLink = line + "\n";
      }
    }
    // One small scene per link: its listing line beside the own tunnel's,
    // the routes of both, and its addresses.
    for (const std::string& line : lines(readFile(fixtures / scene.links))) {
      const std::string name = linkName(line);
      const fs::path addressFile = fixtures / ("address-" + name + scene.addressSuffix);
      const std::string addresses = fs::exists(addressFile) ? readFile(addressFile) : "";
      const std::string links = (name == own ? "" : ownLink) + line + "\n";
      const std::vector<std::string> names = {own, name};
      writeSeed(dir, scene.prefix + "-" + name,
                std::string("@") + own + kSeparator + links + kSeparator +
                    routesVia(routes4, names) + kSeparator + routesVia(routes6, names) +
                    kSeparator + addresses);
    }
  }
  // Address forms the captured listings lack: a lone zero word, zero runs
  // that tie, an embedded and an IPv4-mapped IPv4 tail, upper case hex.
  writeSeed(dir, "address-forms",
            std::string("@") + own + kSeparator + kSeparator +
                "1:0:1:1:1:1:1:1/64 dev tun7\n::1.2.3.4 dev tun7\n" + kSeparator +
                "1:0:0:1:0:0:1:1/128 dev tun7\nFD00::ABCD/64 dev tun7\n" + kSeparator +
                "7: tun7    inet6 ::ffff:10.1.2.3/120 scope global\n"
                "7: tun7    inet 192.0.2.255/31 scope global\n");
  // Failing queries: the link listing, then every route and address listing.
  const std::string wg0 = readFile(fixtures / "address-wg0.txt");
  writeSeed(dir, "failing-links", std::string("A") + own + kSeparator);
  writeSeed(dir, "failing-routes-and-addresses",
            std::string("N") + own + kSeparator + "11: wg0: <POINTOPOINT,UP> mtu 1420\n" +
                kSeparator + kSeparator + kSeparator + wg0);
}

void monitorSeeds(const fs::path& fixtures, const fs::path& dir) {
  // Lines as the route monitor tests and `ip monitor route` show them.
  const std::vector<std::string> monitorLines = {
      "default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.20 metric 100 ",
      "Deleted default via 192.168.1.1 dev eth0 proto dhcp metric 100 ",
      "default via 10.0.0.1 dev wlan0 table main",
      "default dev wg0 table 51820 scope link ",
      "Deleted default dev tarnivex-pilot0 table 51820 scope link ",
      "default via fe80::1 dev eth0 table 200 proto ra metric 1024",
      "local 10.8.0.2 dev tarnivex-pilot0 table local proto kernel scope host",
      "10.8.0.0/24 dev eth0 proto kernel scope link src 10.8.0.2",
  };
  int index = 0;
  for (const std::string& line : monitorLines) {
    writeSeed(dir, "monitor-" + std::to_string(++index), line + "\n");
  }
  // A burst of lines in one read, as after a network change. The first byte
  // also sets the line reader's limit: four times 'f' here, and 32 bytes in
  // the second seed, which most lines exceed.
  const std::string burst = readFile(fixtures / "routes-6-kernel-wireguard.handwritten.txt");
  writeSeed(dir, "burst-routes-6", burst);
  writeSeed(dir, "burst-short-limit", "\x08" + burst);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " FIXTURES_DIR CORPUS_DIR\n";
    return 2;
  }
  try {
    const fs::path fixtures = fs::path(argv[1]) / "ip";
    const fs::path corpus = argv[2];
    profileSeeds(corpus / "fuzz_profile");
    ipSeeds(fixtures, corpus / "fuzz_ip_parsers");
    monitorSeeds(fixtures, corpus / "fuzz_monitor_line");
  } catch (const std::exception& error) {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
