#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tarnivex::testing {

int tcpSocketInNamespace(const std::string& ns) {
  if (ns.empty()) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  int fd = -1;
  // setns moves only the thread that calls it, so the caller's namespace does not change. The join
  // keeps the captured references valid and makes fd final before it is returned.
  std::thread([&ns, &fd] {
    const int nsFd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd >= 0 && ::setns(nsFd, CLONE_NEWNET) == 0) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (nsFd >= 0) {
      ::close(nsFd);
    }
  }).join();
  return fd;
}

LoopbackHttpReply loopbackHttpRequest(const std::string& ns, int port, const std::string& method,
                                      const std::string& target,
                                      const std::vector<std::string>& headers,
                                      const std::string& body) {
  LoopbackHttpReply reply;
  const int fd = tcpSocketInNamespace(ns);
  if (fd < 0) {
    return reply;
  }
  // On Linux the send timeout bounds connect as well. Each limit holds for a single call, not for
  // the whole exchange.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const std::string& header : headers) {
      text += header + "\r\n";
    }
    if (!body.empty()) {
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n";
    }
    text += "\r\n" + body;
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      char buffer[4096];
      // The size is checked before each read, so the answer can pass 4,000,000 by up to 4,095
      // bytes.
      for (ssize_t n; answer.size() < 4'000'000 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  const size_t start = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) == 0 && start != std::string::npos && answer.size() >= 12) {
    // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives 200; atoi stops at the space.
    reply.status = std::atoi(answer.c_str() + 9);
    reply.body = answer.substr(start + 4);
  }
  return reply;
}

}  // namespace tarnivex::testing
