// One plain HTTP/1.1 request to a server on 127.0.0.1 (the provider
// stand-in), from this process's network namespace or from a named one, for
// the launcher, its tests and the benchmarks. Bounded: a few seconds to
// connect, send and read, and a reply of a few megabytes at most.
#pragma once

#include <string>
#include <vector>

namespace tarnivex::testing {

// A TCP socket of network namespace `ns` (this process's own when empty):
// made on a thread that enters the namespace and ends; the socket keeps the
// namespace it was made in. -1 when it cannot be made.
int tcpSocketInNamespace(const std::string& ns);

struct LoopbackHttpReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// `headers` are whole lines without their line end; `body`, when not
// empty, goes as JSON.
LoopbackHttpReply loopbackHttpRequest(const std::string& ns, int port, const std::string& method,
                                      const std::string& target,
                                      const std::vector<std::string>& headers = {},
                                      const std::string& body = "");

}  // namespace tarnivex::testing
