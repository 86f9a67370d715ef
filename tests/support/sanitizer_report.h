// Finds what a sanitizer runtime printed in a program's error output, so a
// test that ran a service binary can fail on a report the service survived
// (a UBSan or TSan report, or a leak at exit, does not change its answers).
#pragma once

#include <string>
#include <string_view>

namespace tarnivex::testing {

// The text from the line of the first ASan, LSan, TSan or UBSan report on,
// cut to a length a test failure can show; empty when there is none.
std::string sanitizerReport(std::string_view text);

}  // namespace tarnivex::testing
