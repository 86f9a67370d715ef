// Stand-ins for pkcheck, ip, resolvectl, nft, awg-quick and awg. Each is a small script
// that records its argv and its exact environment, then answers from files
// the test writes: exit codes, delays and `ip` listings. awg-quick and
// `ip link show dev` share a simulated set of interfaces, so a fake
// "awg-quick up" makes the interface exist until "awg-quick down". nft
// takes only the service's two kinds of script (a whole ip6 table set
// afresh, or removed) and keeps each table it holds as a file.
//
// Layout under the root: bin/{pkcheck,ip,resolvectl,nft},
// tools/<env>/bin/{awg-quick,awg,amneziawg-go}, state/.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tarnivex::testing {

class FakeTools {
 public:
  // Where the stand-ins go under a root, without installing anything.
  class Layout {
   public:
    explicit Layout(std::string root) : root_(std::move(root)) {}
    std::string pkcheck() const { return root_ + "/bin/pkcheck"; }
    std::string ip() const { return root_ + "/bin/ip"; }
    std::string resolvectl() const { return root_ + "/bin/resolvectl"; }
    std::string nft() const { return root_ + "/bin/nft"; }
    std::string toolsRoot() const { return root_ + "/tools"; }

   private:
    std::string root_;
  };

  // Installs the scripts under `root` and starts from an empty state. Throws
  // for a root inside the system's own folders (/usr, /bin, /etc, ...), so
  // a misconfigured tree can never replace a real tool.
  explicit FakeTools(std::string root);

  std::string pkcheck() const { return Layout(root_).pkcheck(); }
  std::string ip() const { return Layout(root_).ip(); }
  std::string resolvectl() const { return Layout(root_).resolvectl(); }
  std::string nft() const { return Layout(root_).nft(); }
  std::string toolsRoot() const { return Layout(root_).toolsRoot(); }
  std::string awgQuick(const std::string& env) const;
  std::string stateDir() const { return root_ + "/state"; }

  // Forgets every answer, interface and recorded call.
  void reset();

  // Keys: "pkcheck", "pkcheck-uid-<uid>" (callers of that uid only, before
  // "pkcheck"), "awg-quick-up", "awg-quick-down", "resolvectl-dns",
  // "resolvectl-domain", "resolvectl-revert", "ip-links", "ip-link-show-dev",
  // "ip-address-<dev>", "ip-route4", "ip-route6", "ip-monitor", "nft-block"
  // (a table set), "nft-unblock" (a table removed), "awg-show".
  void setExitCode(const std::string& key, int code);
  void setDelaySeconds(const std::string& key, double seconds);

  // Text printed by `ip`: "links" (-d -o link show), "addr-<dev>",
  // "route4", "route6" (-o route show table all), "monitor" (appended lines
  // are what `ip monitor route` prints).
  void setIpOutput(const std::string& name, const std::string& text);
  void appendIpOutput(const std::string& name, const std::string& text);

  // Makes `name` a VPN-like interface with a default route through it.
  void addOtherVpnWithDefaultRoute(const std::string& name);

  void addInterface(const std::string& name);
  void removeInterface(const std::string& name);
  bool hasInterface(const std::string& name) const;

  // Whether systemd-resolved's stand-in holds DNS settings for `iface`.
  bool hasDnsSettings(const std::string& iface) const;

  // What `awg show <iface> fwmark` prints for an existing interface;
  // "0xca6c" unless set.
  void setFirewallMarkOutput(const std::string& text);

  // The nft stand-in's ip6 tables: the script that last set `table`, empty
  // when it holds none.
  std::string ipv6Block(const std::string& table) const;
  bool hasIpv6Block(const std::string& table) const { return !ipv6Block(table).empty(); }
  // A table as a successful set leaves it (its text is a placeholder).
  void addIpv6Block(const std::string& table);

  // Every argv and environment any stand-in got since construction, across
  // reset(): where a secret must never show up.
  std::string everythingSeen() const;

  // Every recorded call in order: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::vector<std::string>> callsOf(const std::string& tool) const;
  // Every pkcheck run since the last reset, in the order they started: its
  // process id (it leads its process group) and the bus name it was asked
  // about.
  struct PkcheckRun {
    int pid = 0;
    std::string caller;
  };
  std::vector<PkcheckRun> pkcheckRuns() const;
  // The environment the tool's last run got, one "NAME=value" per entry.
  std::vector<std::string> environmentOf(const std::string& tool) const;
  // Process ids of every `ip monitor route` started since construction;
  // kept across reset().
  std::vector<int> monitorPids() const;
  // Mode bits of the profile file when awg-quick "up" last saw it, and its text.
  std::string profileSeenByAwgQuick() const;
  int profileModeSeenByAwgQuick() const;

 private:
  std::string root_;
};

}  // namespace tarnivex::testing
