/*
 * Runs a libsoup server on the loopback address and scripts its answers for the API client's
 * tests. Handle records each request, looks up its path in the replies and passes the result to
 * Answer, which replies at once, holds the message for a timer, or takes over the connection. The
 * callbacks are dispatched by the GLib main loop, so nothing is answered unless the test runs it.
 * Timers, held messages and sockets are kept in members because the destructor must release them
 * in a fixed order. The free functions supply certificates, a refusing port, fixture text and
 * error descriptions.
 */
#include "api_test_server.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "api/models.h"
#include "async/gio_awaitable.h"

namespace tarnivex::client::testing {

// Header names compare without regard to ASCII case, as HTTP requires. The first match wins when a
// name is repeated, and a missing header gives nullopt, which differs from one that is present but
// empty.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

// The handler and the signal both get a bare pointer to this object, so it must stay at one
// address while the server runs. The certificate is set before listening, since libsoup needs it
// for an HTTPS listener.
ApiTestServer::ApiTestServer(GTlsCertificate* tlsCertificate) : tls_(tlsCertificate != nullptr) {
  server_ = soup_server_new(nullptr, nullptr);
  if (tlsCertificate != nullptr) {
    soup_server_set_tls_certificate(server_, tlsCertificate);
  }
  soup_server_add_handler(server_, nullptr, &ApiTestServer::Handle, this, nullptr);
  g_signal_connect(server_, "request-started", G_CALLBACK(&ApiTestServer::KeepConnection), this);
  GError* error = nullptr;
  const auto options = static_cast<SoupServerListenOptions>(SOUP_SERVER_LISTEN_IPV4_ONLY |
                                                            (tls_ ? SOUP_SERVER_LISTEN_HTTPS : 0));
  // 127.0.0.1 only, on a port the system picks.
  if (!soup_server_listen_local(server_, 0, options, &error)) {
    // The message is copied before its GError is freed. The destructor does not run when a
    // constructor throws, so the server is released here.
    const std::string reason = error->message;
    g_error_free(error);
    g_object_unref(server_);
    throw std::runtime_error("the test server cannot listen: " + reason);
  }
  // Port 0 was requested, so the real port is read back from the listener's URI. Listening on IPv4
  // alone leaves a single URI, and the list and its elements belong to the caller.
  GSList* uris = soup_server_get_uris(server_);
  port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

ApiTestServer::~ApiTestServer() {
  // Timers go first: their jobs point to this server and to held messages, and must not fire once
  // those are released. Removing a source also deletes its job.
  for (const guint timer : timers_) {
    g_source_remove(timer);
  }
  // Disconnecting closes every connection, and closing a TLS connection
  // waits for its handshake, which runs on a GLib worker thread and waits
  // for the client without a time limit: a client that stopped halfway
  // would hold the close, and the test, forever. Shut down under them, the
  // sockets end every handshake and read at once. (One already closed just
  // refuses.)
  for (GSocket* socket : connections_) {
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  }
  soup_server_disconnect(server_);
  // These references, taken in KeepConnection and Answer, are dropped only after the disconnect,
  // so the objects stay valid while libsoup closes its connections.
  for (GSocket* socket : connections_) {
    g_object_unref(socket);
  }
  for (SoupServerMessage* message : held_) {
    g_object_unref(message);
  }
  g_object_unref(server_);
}

BaseUri ApiTestServer::baseUri(std::string path) const {
  return BaseUri{tls_ ? "https" : "http", "127.0.0.1", port_, std::move(path)};
}

// Runs a callable once from the main loop after the delay, unless the server is destroyed first.
void ApiTestServer::Later(std::chrono::milliseconds delay, std::function<void()> run) {
  // GLib owns the job through the destroy callback below, which deletes it whether the timer fired
  // or was removed early.
  struct Job {
    ApiTestServer* server;
    guint id = 0;
    std::function<void()> run;
  };
  auto* job = new Job{this, 0, std::move(run)};
  job->id = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* job = static_cast<Job*>(data);
        // The id is forgotten before the callable runs, so the destructor won't try to remove a
        // source that has already finished.
        std::erase(job->server->timers_, job->id);
        job->run();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  timers_.push_back(job->id);
}

// libsoup starts a connection's first request as it accepts the connection,
// before any TLS handshake, so every connection is seen here in time.
void ApiTestServer::KeepConnection(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<ApiTestServer*>(data);
  GSocket* socket = soup_server_message_get_socket(message);
  // A kept-alive connection starts several requests on one socket. Storing it once keeps one
  // reference per entry, matching the single unref in the destructor, and that reference prevents
  // the address from being reused by another socket.
  if (socket != nullptr &&
      std::ranges::find(self->connections_, socket) == self->connections_.end()) {
    self->connections_.push_back(G_SOCKET(g_object_ref(socket)));
  }
}

void ApiTestServer::Handle(SoupServer*, SoupServerMessage* message, const char*, GHashTable*,
                           gpointer data) {
  auto* self = static_cast<ApiTestServer*>(data);
  RecordedRequest request;
  request.method = soup_server_message_get_method(message);
  GUri* uri = soup_server_message_get_uri(message);
  request.path = g_uri_get_path(uri);
  // A URI without a query leaves the field absent, which a test can tell from an empty query.
  if (g_uri_get_query(uri) != nullptr) {
    request.query = g_uri_get_query(uri);
  }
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
  // GLib may return a null pointer for empty bytes, and a std::string must not be assigned from
  // null, so an empty literal stands in with size 0.
  request.body.assign(bytes != nullptr ? bytes : "", size);
  g_bytes_unref(body);
  // Recorded before answering, so a request whose reply is held back or cut short still shows up
  // in requests().
  self->requests_.push_back(request);

  // Connected before Answer so that no header write is missed. The plus sign turns the lambda into
  // the plain function pointer that G_CALLBACK can cast.
  g_signal_connect_swapped(message, "wrote-headers",
                           G_CALLBACK(+[](ApiTestServer* server) { ++server->headersWritten_; }),
                           self);
  // The script entry is not used up: repeated requests for a path get the same reply until Script
  // replaces it.
  const auto scripted = self->replies_.find(request.path);
  self->Answer(message, scripted != self->replies_.end() ? scripted->second : ScriptedReply{});
}

void ApiTestServer::Answer(SoupServerMessage* message, const ScriptedReply& reply) {
  // The reply is captured by value because a delayed run happens after this call has returned,
  // when the referenced reply may be gone.
  const auto setStatusAndHeaders = [message, reply] {
    soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    for (const auto& [name, value] : reply.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // Replace, not append, so contentType overrides any Content-Type listed among the extra
    // headers.
    if (reply.contentType.has_value()) {
      soup_message_headers_replace(headers, "Content-Type", reply.contentType->c_str());
    }
  };
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  switch (reply.hold) {
    case ScriptedReply::Hold::kRaw: {
      // Taken from libsoup, the connection carries whatever the test wrote:
      // a broken status line, a body cut short.
      GIOStream* connection = soup_server_message_steal_connection(message);
      // Only the body of the script counts here; its status, headers and content type are ignored.
      // The write blocks the main loop's thread, and stealing handed over the stream, hence the
      // unref below.
      g_output_stream_write_all(g_io_stream_get_output_stream(connection), reply.body.data(),
                                reply.body.size(), nullptr, nullptr, nullptr);
      g_io_stream_close(connection, nullptr, nullptr);
      g_object_unref(connection);
      return;
    }
    case ScriptedReply::Hold::kNone:
      setStatusAndHeaders();
      soup_message_body_append(body, SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
      return;
    case ScriptedReply::Hold::kHeaders:
      held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
      // Without the pause libsoup would send the response as soon as the handler returns. With no
      // release time the message stays paused until the server goes.
      soup_server_message_pause(message);
      if (reply.release.has_value()) {
        // The bare message and body pointers stay valid because held_ keeps a reference and the
        // destructor removes timers before dropping it.
        Later(*reply.release, [message, body, reply, setStatusAndHeaders] {
          setStatusAndHeaders();
          soup_message_body_append(body, SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
          soup_server_message_unpause(message);
        });
      }
      return;
    case ScriptedReply::Hold::kBody:
      held_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(message)));
      setStatusAndHeaders();
      // Chunked, and no chunk yet: libsoup writes the headers and then waits
      // for the body that is not there.
      soup_message_headers_set_encoding(soup_server_message_get_response_headers(message),
                                        SOUP_ENCODING_CHUNKED);
      if (reply.release.has_value()) {
        Later(*reply.release, [message, body, reply] {
          soup_message_body_append(body, SOUP_MEMORY_COPY, reply.body.data(), reply.body.size());
          // Marks the end of the chunked body; without it the client would go on waiting for more
          // chunks. Unpausing then makes libsoup write what was added.
          soup_message_body_complete(body);
          soup_server_message_unpause(message);
        });
      }
      return;
  }
}

// Binds to port 0 so that the system picks a free port, notes the number and closes the socket
// without ever listening on it.
std::uint16_t ClosedLoopbackPort() {
  GError* error = nullptr;
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket == nullptr) {
    throw std::runtime_error("no socket for the closed port");
  }
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  const gboolean bound = g_socket_bind(socket, address, FALSE, &error);
  g_object_unref(address);
  // Stays 0 when the bind fails, so both outcomes share the cleanup below and the failure is
  // thrown only after the socket is closed.
  std::uint16_t port = 0;
  if (bound) {
    GSocketAddress* local = g_socket_get_local_address(socket, &error);
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  g_clear_error(&error);
  g_socket_close(socket, nullptr);
  g_object_unref(socket);
  if (port == 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  return port;
}

GTlsCertificate* ServerCertificate() {
  // The certificate and its private key are joined because GLib reads both from one PEM text, and
  // a TLS server needs the key. The length -1 below means the text ends at its null character.
  const std::string pem = FixtureText("server_cert.pem") + FixtureText("server_key.pem");
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, &error);
  if (certificate == nullptr) {
    const std::string reason = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot load the server certificate: " + reason);
  }
  return certificate;
}

// Needs a non-null pointer, since rethrowing a null one is undefined; Describe calls it only when
// an error is set. Specific types are caught before std::exception, which would otherwise take
// those derived from it. Status 0 with NETWORK_ERROR gives "ApiException(0, NETWORK_ERROR)", and
// 401 without a code gives "ApiException(401, -)".
std::string DescribeError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    return "ApiException(" + std::to_string(e.statusCode()) + ", " + e.code().value_or("-") + ")";
  } catch (const ApiRequestCancelled&) {
    return "ApiRequestCancelled";
  } catch (const ResponseFormatError&) {
    return "ResponseFormatError";
  } catch (const RecordTypeError&) {
    return "RecordTypeError";
  } catch (const GioError& e) {
    return std::string("GioError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other error: ") + e.what();
  }
}

// Returns the whole file, line breaks included, from the folder named by a build-time macro. A
// file that cannot be opened throws, so a test stops there instead of working on empty text.
std::string FixtureText(const std::string& name) {
  std::ifstream file(std::string(TARNIVEX_API_TEST_FIXTURES) + "/" + name);
  if (!file) {
    throw std::runtime_error("missing test fixture " + name);
  }
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tarnivex::client::testing
