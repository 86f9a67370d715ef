/*
 * Tests a port by binding it, and looks for its holder only when the bind reports the address in
 * use. The kernel's TCP tables give the inodes of the sockets listening on that port, and the
 * descriptor links under /proc show which processes have those sockets open. The result is text
 * for a person to read, and empty only when the bind succeeded.
 */
#include "support/port_holder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr char kListenState[] = "0A";

// Inodes of the listening TCP sockets on `port`, from one of
// /proc/net/tcp{,6}: "sl local_address rem_address st ... inode".
void listeningInodes(const std::string& table, int port, std::set<std::string>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode)) {
      continue;
    }
    // The port follows the last colon as hexadecimal digits, in the IPv4 and the IPv6 table alike:
    // "0100007F:1F90" is port 8080.
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || state != kListenState) {
      continue;
    }
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      // Stored in the form a descriptor link in /proc has, such as "socket:[12345]", so the search
      // can compare whole strings.
      inodes->insert("socket:[" + inode + "]");
    }
  }
}

// The program's file name from its command line (the kernel's short name
// is cut at 15 characters), else that short name.
std::string commandName(const std::string& pid) {
  // Arguments in cmdline are separated by null bytes, so c_str() cuts the text after the first
  // one.
  const std::string argv0 = readTextFile("/proc/" + pid + "/cmdline").c_str();
  if (!argv0.empty()) {
    // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
    return argv0.substr(argv0.rfind('/') + 1);
  }
  std::string name = readTextFile("/proc/" + pid + "/comm");
  while (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name.empty() ? "?" : name;
}

}  // namespace

std::string loopbackPortHolder(int port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    return std::string("no socket to probe with: ") + std::strerror(errno);
  }
  // As a listening server binds: a socket of a server that just ended
  // (TIME_WAIT) does not count.
  const int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Saved at once, because close may change errno.
  const int bindError = errno;
  ::close(probe);
  if (bound) {
    return {};
  }
  if (bindError != EADDRINUSE) {
    return std::string("cannot bind it: ") + std::strerror(bindError);
  }

  std::set<std::string> inodes;
  listeningInodes("/proc/net/tcp", port, &inodes);
  // An IPv6 listener on the wildcard address can also take the port for IPv4, so both tables
  // count.
  listeningInodes("/proc/net/tcp6", port, &inodes);
  std::set<std::string> holders;
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = process.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code fdError;
    // A folder that cannot be opened, such as that of another user's process or of one that just
    // ended, gives an empty range.
    for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
      std::error_code linkError;
      const auto target = std::filesystem::read_symlink(fd.path(), linkError);
      if (!linkError && inodes.count(target.string())) {
        // One match is enough per process, however many descriptors it has for the socket.
        // Processes that share a listener after a fork are each named with their own pid.
        holders.insert(commandName(pid) + " (pid " + pid + ")");
        break;
      }
    }
  }
  if (holders.empty()) {
    return "a process that is not visible from here";
  }
  std::string text;
  for (const auto& holder : holders) {
    text += (text.empty() ? "" : ", ") + holder;
  }
  return text;
}

}  // namespace tarnivex::testing
