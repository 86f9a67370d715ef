#include "support/sanitizer_report.h"

#include <algorithm>
#include <array>

namespace tarnivex::testing {

std::string sanitizerReport(std::string_view text) {
  // The first line each runtime prints for a finding. "runtime error:" is
  // UBSan's; it also covers the reports of a build without halt_on_error.
  static constexpr std::array<std::string_view, 5> kMarkers = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
      "ERROR: ThreadSanitizer", "runtime error:"};
  // A whole TSan report with both stacks fits; a flood of them does not
  // bury the test's own messages.
  constexpr size_t kMaxLength = 16'000;
  size_t first = std::string_view::npos;
  for (const auto marker : kMarkers) {
    first = std::min(first, text.find(marker));
  }
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t lineStart = text.rfind('\n', first);
  const size_t start = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  return std::string(text.substr(start, kMaxLength));
}

}  // namespace tarnivex::testing
