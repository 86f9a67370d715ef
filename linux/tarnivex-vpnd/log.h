// Structured diagnostics: one line per event on standard error, at error
// level, as `time=… level=ERROR msg="…" key=value …`. Only failures are
// logged, and never a call's arguments (a profile carries a private key).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarnivex::vpnd {

using LogAttribute = std::pair<std::string_view, std::string_view>;

void logError(std::string_view message, std::initializer_list<LogAttribute> attributes = {});

// The line logError writes, without the time field; exposed for tests.
std::string formatLogLine(std::string_view message, std::initializer_list<LogAttribute> attributes);

}  // namespace tarnivex::vpnd
