// The one error every call to the provider API ends with when it does not
// succeed. The screens never see it: the controller turns it into the text
// of safeMessage().
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::client {

class ApiException : public std::exception {
 public:
  // The codes the API client sets itself.
  static constexpr const char* kNetworkTimeout = "NETWORK_TIMEOUT";
  static constexpr const char* kNetworkError = "NETWORK_ERROR";
  static constexpr const char* kInvalidResponse = "INVALID_RESPONSE";

  // What safeMessage() says for a NO_ENTITLEMENT refusal: the account has
  // no VPN access (yet).
  static constexpr std::string_view kNoEntitlementMessage =
      "Tu cuenta todavía no tiene acceso VPN. Un operador debe habilitarlo.";

  explicit ApiException(int statusCode, std::optional<std::string> code = std::nullopt);

  // The answer's HTTP status; 0 when no answer arrived; 502 for an answer
  // the client cannot use.
  int statusCode() const noexcept { return statusCode_; }
  // The error body's `code`, or one of the client's own codes above.
  const std::optional<std::string>& code() const noexcept { return code_; }

  // The Spanish text for the user. Codes are tried before statuses, so a
  // 409 that names DUPLICATE_EMAIL gets the duplicate text.
  std::string safeMessage() const;

  // Status and code only: nothing of a request or an answer body ever gets
  // here, so it is safe in a log line.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int statusCode_;
  std::optional<std::string> code_;
  std::string what_;
};

}  // namespace tarnivex::client
