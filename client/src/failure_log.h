// The line on standard error (the journal, for a desktop session) that goes
// with every failure the customer is told about, so that whoever reads the
// log later can see why. The notices are deliberately vague; the line names
// the cause: an API failure's status and code, a host error's code and
// message, the text of any other error, or the reason in words. Nothing of a
// request or an answer body, no token, password or key reaches it: none of
// the errors the client meets carries one, and what the provider chose (an
// error code) is cut short and stripped of control characters.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tarnivex::client {

// The cause of `failure`, as the log line gives it.
std::string DescribeCause(std::exception_ptr failure);

// "<step> failed: <cause>", once. `step` says what the customer was doing,
// in English ("Connecting").
void LogShownFailure(std::string_view step, std::exception_ptr failure);
void LogShownFailure(std::string_view step, std::string_view cause);

}  // namespace tarnivex::client
