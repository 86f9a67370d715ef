#define G_LOG_DOMAIN "tarnivex-client"

#include "failure_log.h"

#include <glib.h>

#include <algorithm>
#include <string>
#include <utility>

#include "api/api_exception.h"
#include "vpn/platform_exception.h"

namespace tarnivex::client {
namespace {

// Long enough for any code or message of ours; a provider's code longer than
// this is not one anyone needs whole.
constexpr std::size_t kMaxPartBytes = 160;
constexpr std::size_t kMaxCauseBytes = 480;

// `text` on one line and at most `limit` bytes long (not counting "…"),
// never split inside a UTF-8 sequence.
std::string LogSafe(std::string_view text, std::size_t limit = kMaxPartBytes) {
  std::string safe;
  safe.reserve(std::min(text.size(), limit));
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (at >= limit && (byte & 0xC0) != 0x80)
      return safe + "\u2026";
    safe.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
  }
  return safe;
}

}  // namespace

std::string DescribeCause(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ApiException& error) {
    std::string cause = "API status " + std::to_string(error.statusCode());
    if (error.code())
      cause += " (" + LogSafe(*error.code()) + ")";
    return cause;
  } catch (const PlatformException& error) {
    std::string cause = "host error " + LogSafe(error.code());
    if (error.hasMessage())
      cause += " (" + LogSafe(error.message()) + ")";
    return cause;
  } catch (const std::exception& error) {
    return LogSafe(error.what());
  } catch (...) {
    return "an error of unknown kind";
  }
}

void LogShownFailure(std::string_view step, std::exception_ptr failure) {
  LogShownFailure(step, DescribeCause(std::move(failure)));
}

void LogShownFailure(std::string_view step, std::string_view cause) {
  const std::string line = std::string(step) + " failed: " + LogSafe(cause, kMaxCauseBytes);
  g_message("%s", line.c_str());
}

}  // namespace tarnivex::client
