/*
 * Builds the XML configuration texts of a private system bus and a private session bus; nothing
 * here writes a file or starts a daemon. Both builders check the socket path first, then escape
 * the file, user or folder names they insert. The system bus text also carries over policies cut
 * from the distribution's configuration by plain string search, not by an XML parser.
 */
#include "support/dev_buses.h"

#include <stdexcept>

namespace tarnivex::testing {
namespace {

// A commented-out policy must not count as a real one, so systemBusConfig searches this result
// instead of the raw text.
std::string withoutComments(const std::string& text) {
  std::string result;
  size_t at = 0;
  while (at < text.size()) {
    const size_t open = text.find("<!--", at);
    if (open == std::string::npos) {
      result.append(text, at);
      break;
    }
    result.append(text, at, open - at);
    // Starts past the four characters of the opening mark, so its dashes cannot serve as the
    // closing one. With the opening at 1 and the closing at 6, the copy resumes at 9.
    const size_t close = text.find("-->", open + 4);
    if (close == std::string::npos) {
      throw std::runtime_error("the bus configuration has an unterminated comment");
    }
    at = close + 3;
  }
  return result;
}

// A path inside an XML element or attribute: the run's paths are ours, but
// a build tree may lie anywhere.
std::string xmlText(const std::string& text) {
  std::string result;
  for (const char c : text) {
    // Each input character is looked at once, so the ampersand of an inserted entity is not
    // escaped again.
    switch (c) {
      case '&':
        result += "&amp;";
        break;
      case '<':
        result += "&lt;";
        break;
      case '>':
        result += "&gt;";
        break;
      case '"':
        result += "&quot;";
        break;
      default:
        result += c;
    }
  }
  return result;
}

// Socket paths go into a D-Bus address, where these are the characters that
// need no escaping; anything else in a build path is refused rather than
// escaped, as it would have to be escaped twice.
void requireAddressSafe(const std::string& path) {
  for (const char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '-' || c == '_';
    if (!plain) {
      throw std::runtime_error("a bus socket path must be made of letters, digits and / . - _: " +
                               path);
    }
  }
}

}  // namespace

std::string systemBusConfig(const std::string& distributionConfig, const std::string& socketPath,
                            const std::string& servicePolicyFile) {
  requireAddressSafe(socketPath);
  const std::string text = withoutComments(distributionConfig);
  std::string policies;
  bool defaultDenies = false;
  for (size_t at = text.find("<policy"); at != std::string::npos; at = text.find("<policy", at)) {
    const size_t end = text.find("</policy>", at);
    if (end == std::string::npos) {
      throw std::runtime_error("the bus configuration has an unterminated <policy>");
    }
    // The 9 is the length of the closing tag, which the copied policy must keep.
    const std::string policy = text.substr(at, end + 9 - at);
    const std::string head = policy.substr(0, policy.find('>'));
    // Both denies must stand in the same default policy, spelled exactly like this; other quotes
    // or spacing do not match.
    if (head.find("context=\"default\"") != std::string::npos &&
        policy.find("<deny own=\"*\"/>") != std::string::npos &&
        policy.find("<deny send_type=\"method_call\"/>") != std::string::npos) {
      defaultDenies = true;
    }
    policies += "  " + policy + "\n";
    // The slash in the closing tag keeps the next search from matching it.
    at = end;
  }
  if (!defaultDenies) {
    throw std::runtime_error(
        "the distribution's system bus configuration has no default policy that denies owning "
        "names and calling methods");
  }
  // The include comes after the copied policies because, among D-Bus rules of one context, the
  // last match decides: the service's file can then allow what the default denies.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>system</type>\n"
         "  <listen>unix:path=" +
         socketPath +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n" +
         policies + "  <include>" + xmlText(servicePolicyFile) +
         "</include>\n"
         "</busconfig>\n";
}

std::string sessionBusConfig(const std::string& socketPath, const std::string& user,
                             const std::string& serviceDir) {
  requireAddressSafe(socketPath);
  // With no folder given the element is left out whole, so the bus has no service to activate.
  const std::string services =
      serviceDir.empty() ? "" : "  <servicedir>" + xmlText(serviceDir) + "</servicedir>\n";
  return "<busconfig>\n"
         "  <type>session</type>\n"
         "  <user>" +
         xmlText(user) +
         "</user>\n"
         "  <listen>unix:path=" +
         socketPath +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n" +
         services +
         "  <policy context=\"default\">\n"
         "    <allow user=\"root\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace tarnivex::testing
