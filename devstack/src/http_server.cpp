/*
 * Bridges libsoup and the Provider: a SoupServerMessage becomes a plain Request, the provider
 * answers it, one line is logged, and the Response is copied back into the message. An answer with
 * holdFor set is filled in at once but kept back by pausing its message. That message stays
 * referenced in held_ until a timer in holds_ unpauses it or the destructor drops it. The provider
 * is kept by reference, so it must outlive the server.
 */
#include "http_server.h"

#include <stdexcept>

namespace tarnivex::devstack {

namespace {

bool FromLoopback(SoupServerMessage* message) {
  GSocketAddress* remote = soup_server_message_get_remote_address(message);
  // A remote that is missing or is not an IP socket counts as not loopback.
  if (remote == nullptr || !G_IS_INET_SOCKET_ADDRESS(remote)) {
    return false;
  }
  return g_inet_address_get_is_loopback(
      g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(remote)));
}

Request ReadRequest(SoupServerMessage* message) {
  Request request;
  request.method = soup_server_message_get_method(message);
  request.path = g_uri_get_path(soup_server_message_get_uri(message));
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    request.headers.emplace_back(name, value);
  }
  GBytes* body = soup_message_body_flatten(soup_server_message_get_request_body(message));
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
  // GLib may return null for empty bytes; "" with size 0 then gives an empty string. The data is
  // copied, so the GBytes can be released right after.
  request.body.assign(bytes != nullptr ? bytes : "", size);
  g_bytes_unref(body);
  request.fromLoopback = FromLoopback(message);
  return request;
}

}  // namespace

HttpServer::HttpServer(Provider& provider, std::uint16_t port, Log log)
    : provider_(provider), log_(std::move(log)) {
  server_ = soup_server_new("server-header", "tarnivex-devstack", nullptr);
  soup_server_add_handler(server_, nullptr, &HttpServer::Handle, this, nullptr);
  GError* error = nullptr;
  // soup_server_listen_local with IPV4_ONLY binds 127.0.0.1 and nothing else.
  if (!soup_server_listen_local(server_, port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    // The text is copied before g_error_free destroys it. server_ is released by hand below,
    // because no destructor runs for an object whose constructor throws.
    const std::string reason = error->message;
    g_error_free(error);
    g_object_unref(server_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + reason);
  }
  // With port 0 the real port exists only once the server listens, so it is read back from the
  // server's own URI.
  GSList* uris = soup_server_get_uris(server_);
  port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

HttpServer::~HttpServer() {
  soup_server_disconnect(server_);
  // Stalled answers never leave; their timers go with holds_.
  for (SoupServerMessage* message : held_) {
    g_object_unref(message);
  }
  g_object_unref(server_);
}

void HttpServer::Handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                        gpointer data) {
  auto* self = static_cast<HttpServer*>(data);
  const Request request = ReadRequest(message);
  const Response response = self->provider_.Handle(request);
  std::string line = request.method + " " + request.path + " " + std::to_string(response.status);
  if (response.holdFor.count() > 0) {
    line += " (held " + std::to_string(response.holdFor.count()) + " ms)";
  }
  self->log_(line);
  self->Answer(message, response);
  if (response.holdFor.count() > 0) {
    // The answer is in place; libsoup writes it once unpaused.
    soup_server_message_pause(message);
    self->held_.insert(SOUP_SERVER_MESSAGE(g_object_ref(message)));
    self->holds_.After(response.holdFor, [self, message] {
      // Leaving held_ before the reference is dropped keeps the destructor from releasing the same
      // message a second time.
      self->held_.erase(message);
      soup_server_message_unpause(message);
      g_object_unref(message);
    });
  }
}

void HttpServer::Answer(SoupServerMessage* message, const Response& response) {
  soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!response.contentType.empty()) {
    // SOUP_MEMORY_COPY is needed because the Response dies when Handle returns, while libsoup
    // writes the body later.
    soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY,
                                     response.body.data(), response.body.size());
  }
}

}  // namespace tarnivex::devstack
