// The client's only door to the provider's HTTP API: one libsoup session on
// the main loop, requests under /v1 with JSON in and out, two time limits per
// request, and every unsuccessful outcome turned into an ApiException.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api_exception.h"
#include "api/json_value.h"
#include "async/task.h"
#include "config/app_environment.h"

namespace tarnivex::client {

// The answer's body could not be decoded in its character set (bytes that
// are not UTF-8 under application/json, a byte above 127 under US-ASCII).
// Deliberately not an ApiException: callers show their generic message.
class ResponseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that was still pending when close() ran, or one made after it.
// Neither a time-out nor a network failure: the client went away, nobody is
// waiting for a message to show.
class ApiRequestCancelled : public std::runtime_error {
 public:
  ApiRequestCancelled() : std::runtime_error("API client closed") {}
};

class ApiClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultHeaderLimit{15000};
  static constexpr std::chrono::milliseconds kDefaultBodyLimit{15000};
  // A larger answer is not one of the API's records.
  static constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

  // `trustedCertificate`: one CA certificate, as Base64 (DER) or PEM text,
  // trusted in addition to the system's roots; absent or empty for none.
  // Throws std::invalid_argument when it is present and not a certificate.
  // `headerLimit` bounds sending the request and receiving status and
  // headers; `bodyLimit` then bounds reading the whole body.
  ApiClient(BaseUri baseUri, std::string clientHeaderValue,
            std::optional<std::string> trustedCertificate = std::nullopt,
            std::chrono::milliseconds headerLimit = kDefaultHeaderLimit,
            std::chrono::milliseconds bodyLimit = kDefaultBodyLimit);
  // Closes the client first (see close()).
  virtual ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Each completes with the decoded JSON of a 2xx answer, or nothing for an
  // empty body or JSON null. `path` starts with "/" and has no "/v1";
  // `bearer` is the access token sent as "Authorization: Bearer ...".
  // Failures: ApiException, ResponseFormatError, RecordTypeError (an error
  // body whose `code` is not text), ApiRequestCancelled. Virtual so the
  // controller's tests can answer from a script instead of a server.
  virtual Task<std::optional<Json>> get(std::string path, std::optional<std::string> bearer);
  // `body` must be a JSON object; it is sent as UTF-8 JSON text.
  virtual Task<std::optional<Json>> post(std::string path, Json body,
                                         std::optional<std::string> bearer);
  // DELETE (`delete` is taken by the language).
  virtual Task<std::optional<Json>> del(std::string path, std::optional<std::string> bearer);

  // Ends every pending request with ApiRequestCancelled and closes the
  // session; later requests fail the same way at once. Idempotent.
  virtual void close();

  const BaseUri& baseUri() const { return baseUri_; }
  const std::string& clientHeaderValue() const { return clientHeaderValue_; }

 private:
  struct Pending;

  Task<std::optional<Json>> Request(const char* method, std::string path,
                                    std::optional<std::string> body,
                                    std::optional<std::string> bearer);
  SoupMessage* BuildMessage(const char* method, const std::string& path,
                            std::optional<std::string> body,
                            const std::optional<std::string>& bearer) const;

  BaseUri baseUri_;
  std::string clientHeaderValue_;
  std::chrono::milliseconds headerLimit_;
  std::chrono::milliseconds bodyLimit_;
  SoupSession* session_ = nullptr;
  GTlsCertificate* extraAnchor_ = nullptr;  // null: the system's roots only
  std::vector<Pending*> pending_;
  bool closed_ = false;
};

}  // namespace tarnivex::client
