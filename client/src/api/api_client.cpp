#include "api/api_client.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "api/answer_text_limit.h"
#include "api/json_wipe.h"
#include "api/models.h"
#include "async/gio_awaitable.h"
#include "secret_memory.h"

namespace tarnivex::client {
namespace {

using namespace std::string_view_literals;

// Enough for any record in one or two reads, small enough not to matter.
constexpr gsize kReadChunk = 64 * 1024;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct BytesUnref {
  void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
using BytesPtr = std::unique_ptr<GBytes, BytesUnref>;

// The free function of a request body's GBytes (BuildMessage).
void WipeAndDeleteText(gpointer data) {
  auto* text = static_cast<std::string*>(data);
  Wipe(*text);
  delete text;
}

struct HashTableDestroy {
  void operator()(GHashTable* table) const { g_hash_table_destroy(table); }
};

// ---- The extra trust anchor ----------------------------------------------

std::string PemFromBase64Der(const std::string& text) {
  // g_base64_decode skips what is not Base64 (line breaks, spaces), as a
  // certificate pasted from a file would have them.
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> der(g_base64_decode(text.c_str(), &length), &g_free);
  if (length == 0) {
    throw std::invalid_argument("the trusted certificate is not Base64 text");
  }
  std::unique_ptr<gchar, decltype(&g_free)> base64(g_base64_encode(der.get(), length), &g_free);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  const std::string_view body(base64.get());
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.append(body.substr(at, 64));
    pem.push_back('\n');
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

GTlsCertificate* ParseTrustAnchor(const std::string& text) {
  const std::string pem =
      text.find("-----BEGIN") != std::string::npos ? text : PemFromBase64Der(text);
  GError* error = nullptr;
  GTlsCertificate* certificate =
      g_tls_certificate_new_from_pem(pem.c_str(), static_cast<gssize>(pem.size()), &error);
  if (certificate == nullptr) {
    const std::string reason = error != nullptr ? error->message : "unknown reason";
    g_clear_error(&error);
    throw std::invalid_argument("the trusted certificate cannot be read: " + reason);
  }
  return certificate;
}

// Runs only when the platform refused the server's chain against the system
// roots. The chain gets a second, complete check against the one extra
// anchor: signatures up to it, validity dates and the host name; anything
// that check flags stays refused. Done per message through libsoup's
// accept-certificate rather than with a GTlsDatabase of our own: the system
// check stays exactly the platform's, and there is no GObject subclass whose
// verify_chain would run on glib-networking's handshake thread and have to
// forward every other lookup to the default database.
gboolean AcceptWithExtraAnchor(SoupMessage* message, GTlsCertificate* peer,
                               GTlsCertificateFlags /*systemErrors*/, gpointer anchor) {
  GUri* uri = soup_message_get_uri(message);
  const int port = g_uri_get_port(uri);
  GObjectPtr<GSocketConnectable> identity(
      g_network_address_new(g_uri_get_host(uri), port > 0 ? static_cast<guint16>(port) : 0));
  return g_tls_certificate_verify(peer, identity.get(), static_cast<GTlsCertificate*>(anchor)) == 0;
}

// ---- Decoding the answer -------------------------------------------------

enum class Charset { kUtf8, kLatin1, kAscii };

// The names (and registered aliases) of the three character sets the client
// decodes; any other charset falls back to Latin-1.
std::optional<Charset> CharsetNamed(std::string_view name) {
  static constexpr std::array<std::string_view, 2> kUtf8 = {"utf-8"sv, "csutf8"sv};
  static constexpr std::array<std::string_view, 9> kLatin1 = {
      "iso-8859-1"sv, "iso_8859-1"sv, "iso_8859-1:1987"sv, "iso-ir-100"sv, "latin1"sv,
      "l1"sv,         "ibm819"sv,     "cp819"sv,           "csisolatin1"sv};
  static constexpr std::array<std::string_view, 10> kAscii = {
      "us-ascii"sv,  "ascii"sv, "ansi_x3.4-1968"sv, "ansi_x3.4-1986"sv, "iso_646.irv:1991"sv,
      "iso646-us"sv, "us"sv,    "ibm367"sv,         "cp367"sv,          "csascii"sv};
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return g_ascii_tolower(c); });
  const auto known = [&](const auto& names) {
    return std::find(names.begin(), names.end(), lowered) != names.end();
  };
  if (known(kUtf8)) {
    return Charset::kUtf8;
  }
  if (known(kLatin1)) {
    return Charset::kLatin1;
  }
  if (known(kAscii)) {
    return Charset::kAscii;
  }
  return std::nullopt;
}

Charset CharsetOf(SoupMessageHeaders* headers) {
  GHashTable* rawParams = nullptr;
  const char* mediaType = soup_message_headers_get_content_type(headers, &rawParams);
  std::unique_ptr<GHashTable, HashTableDestroy> params(rawParams);
  const char* charset = params != nullptr
                            ? static_cast<const char*>(g_hash_table_lookup(params.get(), "charset"))
                            : nullptr;
  if (charset != nullptr) {
    return CharsetNamed(charset).value_or(Charset::kLatin1);
  }
  if (mediaType != nullptr && g_ascii_strcasecmp(mediaType, "application/json") == 0) {
    return Charset::kUtf8;
  }
  return Charset::kLatin1;
}

// The body as UTF-8 text. Throws ResponseFormatError for bytes the charset
// does not allow. The answer may hold a session's tokens: what is not
// returned is wiped here, what is the caller wipes.
std::string DecodeBody(std::string raw, Charset charset) {
  const WipeOnExit wipeRaw(raw);
  switch (charset) {
    case Charset::kUtf8: {
      // g_utf8_validate_len refuses NUL, which is a valid (if useless)
      // character here: validate the stretches between NULs.
      const char* at = raw.data();
      const char* const end = raw.data() + raw.size();
      while (at < end) {
        const char* stop = nullptr;
        if (g_utf8_validate_len(at, static_cast<gsize>(end - at), &stop)) {
          break;
        }
        if (stop == end || *stop != '\0') {
          throw ResponseFormatError("the answer is not valid UTF-8");
        }
        at = stop + 1;
      }
      return raw;
    }
    case Charset::kAscii:
      if (std::any_of(raw.begin(), raw.end(),
                      [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
        throw ResponseFormatError("the answer is not valid US-ASCII");
      }
      return raw;
    case Charset::kLatin1: {
      std::string text;
      text.reserve(raw.size());
      for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
          text.push_back(c);
        } else {
          text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
          text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
        }
      }
      return text;
    }
  }
  return raw;
}

// Parses the decoded text; nothing for an empty text. Text that is not JSON
// (a byte-order mark included: it is not JSON white space) is not an answer
// of the API, whatever its status; nor is JSON holding a text longer than
// any the API writes, error bodies included (their code ends up in logs).
std::optional<Json> ParseBody(const std::string& text) {
  if (text.empty()) {
    return std::nullopt;
  }
  if (text.starts_with("\xef\xbb\xbf")) {
    throw ApiException(502, ApiException::kInvalidResponse);
  }
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || HoldsOverlongText(value)) {
    throw ApiException(502, ApiException::kInvalidResponse);
  }
  return value;
}

// The `code` of an error body: its text, or nothing when the body is not an
// object or has no (or a null) `code`.
std::optional<std::string> ErrorCodeOf(const std::optional<Json>& value) {
  if (!value.has_value() || !value->is_object()) {
    return std::nullopt;
  }
  const auto member = value->find("code");
  if (member == value->end() || member->is_null()) {
    return std::nullopt;
  }
  if (!member->is_string()) {
    throw RecordTypeError(std::string("the error body's code is a JSON ") + member->type_name() +
                          ", not a string");
  }
  return member->get<std::string>();
}

bool IsTransportFailure(const GioError& error) {
  const GQuark domain = error.domain();
  return domain == G_IO_ERROR || domain == G_RESOLVER_ERROR || domain == G_TLS_ERROR ||
         domain == SOUP_SESSION_ERROR;
}

}  // namespace

// ---- One request in flight ---------------------------------------------

// Lives in the request's coroutine frame, so whatever ends the request
// (its result, a failure, the frame destroyed by its owner) ends this too:
// a request not finished by then is cancelled, which also stops libsoup
// waiting for the rest of an answer. Registered with the client so close()
// can reach it.
struct ApiClient::Pending {
  ApiClient* owner;
  GObjectPtr<SoupMessage> message;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  GObjectPtr<GInputStream> body;
  guint deadline = 0;
  bool deadlineFired = false;
  bool closed = false;
  bool finished = false;

  Pending(ApiClient& client, SoupMessage* built) : owner(&client), message(built) {
    owner->pending_.push_back(this);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  ~Pending() {
    Disarm();
    if (!finished) {
      g_cancellable_cancel(cancellable.get());
    }
    // Cancelled first, so closing the stream does not wait for the rest of
    // the body.
    body.reset();
    if (owner != nullptr) {
      std::erase(owner->pending_, this);
    }
  }

  // One phase's limit. A deadline cancels the request; the failure it
  // brings is then reported as the time-out it is.
  void Arm(std::chrono::milliseconds limit) {
    Disarm();
    deadline = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
                                  &Pending::OnDeadline, this, nullptr);
  }

  void Disarm() {
    if (deadline != 0) {
      g_source_remove(deadline);
      deadline = 0;
    }
  }

  static gboolean OnDeadline(gpointer data) {
    auto* self = static_cast<Pending*>(data);
    self->deadline = 0;
    self->deadlineFired = true;
    // May resume (and end) the request at once: nothing of `self` after.
    g_cancellable_cancel(self->cancellable.get());
    return G_SOURCE_REMOVE;
  }

  // Every failure of the session or the stream, as the caller sees it.
  [[noreturn]] void Fail(const GioError& error) const {
    if (closed) {
      throw ApiRequestCancelled();
    }
    if (deadlineFired) {
      throw ApiException(0, ApiException::kNetworkTimeout);
    }
    if (IsTransportFailure(error)) {
      throw ApiException(0, ApiException::kNetworkError);
    }
    throw error;
  }
};

ApiClient::ApiClient(BaseUri baseUri, std::string clientHeaderValue,
                     std::optional<std::string> trustedCertificate,
                     std::chrono::milliseconds headerLimit, std::chrono::milliseconds bodyLimit)
    : baseUri_(std::move(baseUri)),
      clientHeaderValue_(std::move(clientHeaderValue)),
      headerLimit_(headerLimit),
      bodyLimit_(bodyLimit) {
  if ((baseUri_.scheme != "https" && baseUri_.scheme != "http") || baseUri_.host.empty()) {
    throw std::invalid_argument("the API base URI is not an HTTP origin");
  }
  if (headerLimit_.count() <= 0 || bodyLimit_.count() <= 0) {
    throw std::invalid_argument("the API time limits must be positive");
  }
  if (trustedCertificate.has_value() && !trustedCertificate->empty()) {
    extraAnchor_ = ParseTrustAnchor(*trustedCertificate);
  }
  session_ = soup_session_new();
}

ApiClient::~ApiClient() {
  close();
  g_object_unref(session_);
  if (extraAnchor_ != nullptr) {
    g_object_unref(extraAnchor_);
  }
}

Task<std::optional<Json>> ApiClient::get(std::string path, std::optional<std::string> bearer) {
  return Request("GET", std::move(path), std::nullopt, std::move(bearer));
}

Task<std::optional<Json>> ApiClient::post(std::string path, Json body,
                                          std::optional<std::string> bearer) {
  if (!body.is_object()) {
    throw std::invalid_argument("a POST body must be a JSON object");
  }
  // UTF-8 as it is, not \u escapes.
  std::string text = body.dump(-1, ' ', /*ensure_ascii=*/false);
  // A body may carry a password or a refresh token; from here on only the
  // text does.
  WipeStrings(body);
  return Request("POST", std::move(path), std::move(text), std::move(bearer));
}

Task<std::optional<Json>> ApiClient::del(std::string path, std::optional<std::string> bearer) {
  return Request("DELETE", std::move(path), std::nullopt, std::move(bearer));
}

void ApiClient::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  // Detach every request before cancelling any: a cancellation can resume
  // (and end) a request at once, and with it change this list.
  std::vector<GObjectPtr<GCancellable>> cancellables;
  for (Pending* request : std::exchange(pending_, {})) {
    request->closed = true;
    request->owner = nullptr;
    request->Disarm();
    cancellables.emplace_back(G_CANCELLABLE(g_object_ref(request->cancellable.get())));
  }
  for (const auto& cancellable : cancellables) {
    g_cancellable_cancel(cancellable.get());
  }
  soup_session_abort(session_);
}

SoupMessage* ApiClient::BuildMessage(const char* method, const std::string& path,
                                     std::optional<std::string> body,
                                     const std::optional<std::string>& bearer) const {
  // The base URI's own path ("/" or none) gives way to /v1 and the
  // endpoint's path. Callers percent-encode the segments they insert (device
  // ids), so "%" passes as it is; anything else a path cannot hold raw is
  // escaped here, so a "?" or "#" is never read as a query or a fragment.
  std::unique_ptr<char, decltype(&g_free)> escapedPath(
      g_uri_escape_string(("/v1" + path).c_str(), G_URI_RESERVED_CHARS_ALLOWED_IN_PATH "%", FALSE),
      &g_free);
  const std::string url = baseUri_.origin() + escapedPath.get();
  SoupMessage* message = soup_message_new(method, url.c_str());
  if (message == nullptr) {
    throw std::invalid_argument("cannot build a request for this path");
  }
  // A 3xx is an answer like any other failure, never followed.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  const bool hasBody = body.has_value();
  if (hasBody) {
    // libsoup sends our own buffer rather than a copy of it, and the buffer
    // is wiped when libsoup lets go of it: the body may hold a secret.
    auto* text = new std::string(std::move(*body));
    BytesPtr bytes(
        g_bytes_new_with_free_func(text->data(), text->size(), &WipeAndDeleteText, text));
    // No content type here: the header goes in below, in its place.
    soup_message_set_request_body_from_bytes(message, nullptr, bytes.get());
  }
  // libsoup writes the headers it knows by name (Accept, Content-Type,
  // Authorization) before the others, so X-Tarnivex-Client reaches the
  // wire after them; among themselves they keep this order.
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  soup_message_headers_append(headers, "Accept", "application/json");
  soup_message_headers_append(headers, "X-Tarnivex-Client", clientHeaderValue_.c_str());
  if (hasBody) {
    soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
  }
  if (bearer.has_value()) {
    std::string authorization = "Bearer " + *bearer;
    const WipeOnExit wipeAuthorization(authorization);
    soup_message_headers_append(headers, "Authorization", authorization.c_str());
  }
  if (extraAnchor_ != nullptr) {
    g_signal_connect_data(
        message, "accept-certificate", G_CALLBACK(&AcceptWithExtraAnchor),
        g_object_ref(extraAnchor_), [](gpointer anchor, GClosure*) { g_object_unref(anchor); },
        G_CONNECT_DEFAULT);
  }
  return message;
}

Task<std::optional<Json>> ApiClient::Request(const char* method, std::string path,
                                             std::optional<std::string> body,
                                             std::optional<std::string> bearer) {
  if (closed_) {
    throw ApiRequestCancelled();
  }
  // Everything this request needs from the client, taken before the first
  // suspension: a client closed or destroyed meanwhile is never touched.
  SoupSession* const session = session_;
  const auto bodyLimit = bodyLimit_;
  Pending request(*this, BuildMessage(method, path, std::move(body), bearer));
  // The token is in the message now; no copy of it waits with the frame.
  Wipe(bearer);

  // Status and headers, under the first limit.
  request.Arm(headerLimit_);
  try {
    request.body.reset(co_await AwaitGio<GInputStream*>(
        [&](GCancellable*, GAsyncReadyCallback callback, gpointer data) {
          soup_session_send_async(session, request.message.get(), G_PRIORITY_DEFAULT,
                                  request.cancellable.get(), callback, data);
        },
        [](GObject* source, GAsyncResult* result) {
          GError* error = nullptr;
          GInputStream* stream = soup_session_send_finish(SOUP_SESSION(source), result, &error);
          ThrowIfError(error);
          return stream;
        }));
  } catch (const GioError& error) {
    request.Fail(error);
  }
  if (request.closed) {
    throw ApiRequestCancelled();
  }

  // The whole body, under the second limit.
  request.Arm(bodyLimit);
  std::string raw;
  const WipeOnExit wipeRaw(raw);
  try {
    for (;;) {
      BytesPtr chunk(co_await AwaitGio<GBytes*>(
          [&](GCancellable*, GAsyncReadyCallback callback, gpointer data) {
            g_input_stream_read_bytes_async(request.body.get(), kReadChunk, G_PRIORITY_DEFAULT,
                                            request.cancellable.get(), callback, data);
          },
          [](GObject* source, GAsyncResult* result) {
            GError* error = nullptr;
            GBytes* bytes =
                g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
            ThrowIfError(error);
            return bytes;
          }));
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
      if (size == 0) {
        break;
      }
      if (raw.size() + size > kMaxBodyBytes) {
        throw ApiException(502, ApiException::kInvalidResponse);
      }
      raw.append(data, size);
    }
  } catch (const GioError& error) {
    request.Fail(error);
  }
  request.Disarm();
  // At the end of the body this returns at once and lets libsoup reuse the
  // connection.
  g_input_stream_close(request.body.get(), nullptr, nullptr);
  request.finished = true;

  SoupMessage* const message = request.message.get();
  const int status = static_cast<int>(soup_message_get_status(message));
  std::string text =
      DecodeBody(std::move(raw), CharsetOf(soup_message_get_response_headers(message)));
  const WipeOnExit wipeText(text);
  std::optional<Json> value = ParseBody(text);
  if (status >= 200 && status <= 299) {
    if (value.has_value() && value->is_null()) {
      co_return std::nullopt;
    }
    co_return value;
  }
  throw ApiException(status, ErrorCodeOf(value));
}

}  // namespace tarnivex::client
