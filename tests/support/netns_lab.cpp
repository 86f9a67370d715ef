/*
 * Builds a two-namespace network by running ip, wg and wireguard-go, and offers probes that run
 * from the client's side of it. The constructor works in dependency order: keys, namespaces, veth
 * pair, addresses, routes, the outside host's listener, then the node's WireGuard interface. It
 * leaves the client's end of the tunnel unmade, so the tunnel ping can succeed only after
 * something else has set that up. Setup steps throw on failure, while destroy ignores the results
 * of its commands, so it can run on an absent or half-built lab.
 */
#include "support/netns_lab.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr char kWg[] = "/usr/bin/wg";
constexpr char kWireguardGo[] = "/usr/bin/wireguard-go";

// wg ends a printed key with a line end, which must not become part of a command argument.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// wg reads keys from files only; a short-lived private file keeps that simple.
std::string withKeyFile(const std::string& key, const std::vector<std::string>& before,
                        const std::vector<std::string>& after) {
  TempDir dir;
  writeTextFile(dir / "key", key + "\n", 0600);
  // The key's path goes between the two halves: with `before` ending in "private-key" and `after`
  // starting with "listen-port", wg reads "private-key <path> listen-port 51820". The folder
  // object lives until the function returns, so the file is there while wg runs.
  std::vector<std::string> argv = before;
  argv.push_back(dir / "key");
  argv.insert(argv.end(), after.begin(), after.end());
  return runOrThrow(argv);
}

// A socket made inside the network namespace `ns`: a thread of its own joins
// the namespace for that, and the socket stays there. -1 on failure.
int socketIn(const std::string& ns, int type) {
  int result = -1;
  std::thread([&] {
    const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) {
      return;
    }
    if (::setns(nsFd, CLONE_NEWNET) == 0) {
      // `type` may carry flags such as SOCK_NONBLOCK; they are passed on together with the
      // close-on-exec flag.
      result = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    }
    ::close(nsFd);
  }).join();
  return result;
}

// Takes the port in host byte order and converts it here. Text that is not a numeric IPv6 address
// throws, since no name lookup is done.
sockaddr_in6 addressOf(const char* text, int port) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET6, text, &address.sin6_addr) != 1) {
    throw std::runtime_error(std::string("not an IPv6 address: ") + text);
  }
  return address;
}

}  // namespace

WgKeys generateWgKeys() {
  WgKeys keys;
  keys.privateKey = trim(runOrThrow({kWg, "genkey"}));
  // wg pubkey derives the public key from the private key on its standard input, so genkey has to
  // run first and the two belong together.
  keys.publicKey = trim(runOrThrow({kWg, "pubkey"}, keys.privateKey + "\n"));
  return keys;
}

std::string NetnsLab::unavailableReason() {
  if (::geteuid() != 0) {
    return "needs root to create network namespaces";
  }
  // Only existence is checked here; whether namespaces really work is found out by making one
  // below.
  for (const char* tool : {kIp, kWg, kWireguardGo, "/usr/bin/wg-quick", "/dev/net/tun"}) {
    if (::access(tool, F_OK) != 0) {
      return std::string(tool) + " is missing";
    }
  }
  const std::string probe = "tvx-e2e-probe";
  // A probe left by an interrupted run would make the add fail and look like missing support, so
  // it is deleted first. This fails when there is none, and the result is ignored.
  runCommand({kIp, "netns", "del", probe});
  const auto added = runCommand({kIp, "netns", "add", probe});
  runCommand({kIp, "netns", "del", probe});
  if (!added.ok()) {
    return "network namespaces are not available: " + added.describe();
  }
  return {};
}

// For example, {"/usr/bin/wg", "show"} for the node becomes "/usr/sbin/ip netns exec tvx-e2e-node
// /usr/bin/wg show".
std::vector<std::string> NetnsLab::inNamespace(const std::string& ns,
                                               const std::vector<std::string>& argv) {
  std::vector<std::string> full = {kIp, "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

CommandOutput NetnsLab::client(const std::vector<std::string>& argv) const {
  return runCommand(inNamespace(kClient, argv));
}

CommandOutput NetnsLab::node(const std::vector<std::string>& argv) const {
  return runCommand(inNamespace(kNode, argv));
}

NetnsLab::NetnsLab() {
  destroy();  // whatever a crashed run left behind
  try {
    clientKeys_ = generateWgKeys();
    nodeKeys_ = generateWgKeys();
    runOrThrow({kIp, "netns", "add", kClient});
    runOrThrow({kIp, "netns", "add", kNode});
    // Both ends are created directly in their namespaces, so neither appears among the caller's
    // own links.
    runOrThrow({kIp, "link", "add", "veth-client", "netns", kClient, "type", "veth", "peer", "name",
                "veth-node", "netns", kNode});
    struct End {
      std::string ns, dev, address;
    };
    for (const End& end :
         {End{kClient, "veth-client", kClientAddress}, End{kNode, "veth-node", kNodeAddress}}) {
      runOrThrow({kIp, "-n", end.ns, "address", "add", end.address + "/24", "dev", end.dev});
      runOrThrow({kIp, "-n", end.ns, "link", "set", end.dev, "up"});
      runOrThrow({kIp, "-n", end.ns, "link", "set", "lo", "up"});
    }
    runOrThrow({kIp, "-n", kClient, "route", "add", "default", "via", kNodeAddress});
    // The IPv6 side of the uplink, usable at once (no duplicate address
    // detection): global and link-local addresses on the veth, a default
    // route, and the outside host on the node's loopback.
    for (const End& end : {End{kClient, "veth-client", std::string(kClientAddress6) + "/64"},
                           End{kClient, "veth-client", std::string(kClientLinkLocal) + "/64"},
                           End{kNode, "veth-node", std::string(kNodeAddress6) + "/64"},
                           End{kNode, "veth-node", std::string(kNodeLinkLocal) + "/64"},
                           End{kNode, "lo", std::string(kOutsideHost6) + "/128"}}) {
      runOrThrow({kIp, "-n", end.ns, "-6", "address", "add", end.address, "dev", end.dev, "nodad"});
    }
    runOrThrow({kIp, "-n", kClient, "-6", "route", "add", "default", "via", kNodeAddress6});
    // The listener comes after the addresses because bind fails for an address the namespace does
    // not have yet. It is non-blocking so that connectOutsideOverTcp6 can empty its queue without
    // getting stuck in accept.
    outsideListener_ = socketIn(kNode, SOCK_STREAM | SOCK_NONBLOCK);
    const sockaddr_in6 outside = addressOf(kOutsideHost6, kOutsideTcpPort);
    if (outsideListener_ < 0 ||
        ::bind(outsideListener_, reinterpret_cast<const sockaddr*>(&outside), sizeof outside) !=
            0 ||
        ::listen(outsideListener_, 16) != 0) {
      throw std::runtime_error("the outside host's TCP port could not be opened");
    }

    // wireguard-go creates the interface that the following wg and ip commands configure, so it
    // must run first.
    runOrThrow(inNamespace(kNode, {kWireguardGo, "wg-node"}));
    withKeyFile(nodeKeys_.privateKey, inNamespace(kNode, {kWg, "set", "wg-node", "private-key"}),
                {"listen-port", std::to_string(kNodePort), "peer", clientKeys_.publicKey,
                 "allowed-ips", std::string(kClientTunnelAddress) + "/32"});
    runOrThrow({kIp, "-n", kNode, "address", "add", std::string(kNodeTunnelAddress) + "/24", "dev",
                "wg-node"});
    runOrThrow({kIp, "-n", kNode, "link", "set", "wg-node", "up"});
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the listener and the
    // namespaces have to be given up here.
    if (outsideListener_ >= 0) {
      ::close(outsideListener_);
    }
    destroy();
    throw;
  }
}

// A constructed object has an open listener, because the constructor throws otherwise. It is
// closed first, since an open socket keeps its network namespace in existence even after the name
// is deleted.
NetnsLab::~NetnsLab() {
  ::close(outsideListener_);
  destroy();
}

void NetnsLab::destroy() {
  for (const char* ns : {kClient, kNode}) {
    // Processes keep a namespace's devices alive: wireguard-go above all.
    std::istringstream pids(runCommand({kIp, "netns", "pids", ns}).out);
    // A namespace that does not exist yields no pids, so the loop ends at once.
    for (int pid; pids >> pid;) {
      ::kill(pid, SIGKILL);
    }
    runCommand({kIp, "netns", "del", ns});
  }
}

std::uint64_t NetnsLab::nodeReceivedBytes() const {
  // "<peer key>\t<received>\t<sent>"
  std::istringstream line(node({kWg, "show", "wg-node", "transfer"}).out);
  // The key contains no white space, so a line "KEY\t148\t92" gives 148. Without any output the
  // count stays 0. One line is enough, as the constructor gives the node a single peer.
  std::string peer;
  std::uint64_t received = 0;
  line >> peer >> received;
  return received;
}

bool NetnsLab::pingNodeThroughTunnel() const {
  return client({"/usr/bin/ping", "-c", "1", "-W", "2", "-I", kClientTunnelAddress,
                 kNodeTunnelAddress})
      .ok();
}

bool NetnsLab::pingOutsideOverIpv6() const {
  return client({"/usr/bin/ping", "-6", "-c", "1", "-W", "2", kOutsideHost6}).ok();
}

bool NetnsLab::pingNodeLinkLocal() const {
  // Link-local addresses exist on every link, so the interface has to be named for fe80::1 to be
  // reachable.
  return client({"/usr/bin/ping", "-6", "-c", "1", "-W", "2", "-I", "veth-client", kNodeLinkLocal})
      .ok();
}

bool NetnsLab::connectOutsideOverTcp6() const {
  const int fd = socketIn(kClient, SOCK_STREAM | SOCK_NONBLOCK);
  if (fd < 0) {
    throw std::runtime_error("no socket in the client namespace");
  }
  const sockaddr_in6 outside = addressOf(kOutsideHost6, kOutsideTcpPort);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&outside), sizeof outside) == 0;
  // A non-blocking connect normally reports EINPROGRESS. The socket then becomes ready on failure
  // as well as on success, so SO_ERROR decides: a refused connection ends the poll early but still
  // counts as not connected. After 3 seconds without a result the attempt has failed.
  if (!connected && errno == EINPROGRESS) {
    pollfd wait{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::poll(&wait, 1, 3000) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  // Keeps the outside host's backlog from filling up over many attempts.
  for (int i = 0; i < 16; ++i) {
    // The listener is non-blocking, so accept fails as soon as the queue is empty and ends the
    // loop; 16 rounds match the backlog given to listen.
    const int accepted = ::accept(outsideListener_, nullptr, nullptr);
    if (accepted < 0) {
      break;
    }
    ::close(accepted);
  }
  return connected;
}

bool NetnsLab::clientHasLink(const std::string& name) const {
  return runCommand({kIp, "-n", kClient, "link", "show", "dev", name}).ok();
}

void NetnsLab::addOtherClientVpn(const std::string& name) {
  runOrThrow(inNamespace(kClient, {kWireguardGo, name}));
  runOrThrow({kIp, "-n", kClient, "address", "add", "10.99.0.2/32", "dev", name});
  runOrThrow({kIp, "-n", kClient, "link", "set", name, "up"});
  // A route in table 100 leaves the main table's default route in force; only a policy rule that
  // points to table 100 sends traffic this way.
  runOrThrow({kIp, "-n", kClient, "route", "add", "default", "dev", name, "table", "100"});
}

// Deleting the device takes its address and routes with it, including the one in table 100. A link
// that does not exist throws.
void NetnsLab::removeClientLink(const std::string& name) {
  runOrThrow({kIp, "-n", kClient, "link", "del", name});
}

}  // namespace tarnivex::testing
