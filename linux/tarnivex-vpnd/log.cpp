/*
 * Builds one diagnostic line and writes it to standard error. formatLogLine joins the message and
 * the attributes as key=value fields, and appendValue quotes and escapes a value where needsQuotes
 * asks for it. logError puts the UTC time from timestamp in front and writes the result. The calls
 * share no state of their own.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tarnivex::vpnd {
namespace {

// An empty value is quoted so that it shows as "", and one like a=b so that it cannot be read as a
// field of its own.
bool needsQuotes(std::string_view value) {
  if (value.empty()) {
    return true;
  }
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) {
      return true;
    }
  }
  return false;
}

void appendValue(std::string& line, std::string_view value) {
  if (!needsQuotes(value)) {
    line += value;
    return;
  }
  line += '"';
  // Unsigned, so a UTF-8 byte such as 0xc3 counts as 195 and is copied unchanged; as a negative
  // char it would pass for a control byte below.
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        line += "\\\"";
        break;
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          line += escaped;
        } else {
          line += static_cast<char>(c);
        }
    }
  }
  line += '"';
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[40];
  const size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(millis));
  return buffer;
}

}  // namespace

std::string formatLogLine(std::string_view message,
                          std::initializer_list<LogAttribute> attributes) {
  std::string line = "level=ERROR msg=";
  appendValue(line, message);
  for (const auto& [key, value] : attributes) {
    line += ' ';
    // Keys go out without quoting or escaping, so callers must pass keys free of spaces, quotes
    // and '='.
    line += key;
    line += '=';
    appendValue(line, value);
  }
  return line;
}

void logError(std::string_view message, std::initializer_list<LogAttribute> attributes) {
  // One write per line, so lines from concurrent calls never interleave.
  const std::string line = "time=" + timestamp() + " " + formatLogLine(message, attributes) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace tarnivex::vpnd
