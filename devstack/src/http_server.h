// The stand-in on the wire: libsoup's SoupServer on 127.0.0.1 only, every
// request handed to the provider on the same main context, one log line per
// request (method, path, status; never a body, a header or a query).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <libsoup/soup.h>

#include "provider.h"

namespace tarnivex::devstack {

class HttpServer {
 public:
  using Log = std::function<void(const std::string&)>;

  // Listens on 127.0.0.1:`port`; 0 lets the system pick a free port. Throws
  // std::runtime_error naming the address when it cannot listen.
  HttpServer(Provider& provider, std::uint16_t port, Log log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static void Handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                     gpointer self);
  void Answer(SoupServerMessage* message, const Response& response);

  Provider& provider_;
  Log log_;
  SoupServer* server_ = nullptr;
  std::uint16_t port_ = 0;
  std::set<SoupServerMessage*> held_;  // stalled answers, referenced
  TimerSet holds_;                     // their release
};

}  // namespace tarnivex::devstack
