// The cookie of an X server a run starts itself, and the X authority files
// (the format of ~/.Xauthority) that hold it: the server's -auth file and
// each client's XAUTHORITY. The server then admits only a client that
// presents the cookie, whoever it runs as; without one, any local user could
// watch the display and type into it.
//
// The cookie is a secret. It leaves an XCookie only into a new file of mode
// 0600 or into an X connection, never into a log, a command line or an
// environment, and its bytes are zeroed when the object goes.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace tarnivex::testing {

class XCookie {
 public:
  static constexpr char kProtocol[] = "MIT-MAGIC-COOKIE-1";
  static constexpr std::size_t kSize = 16;

  // Fresh bytes from the kernel's random source (getrandom). Throws when it
  // gives none.
  static XCookie generate();
  // The MIT-MAGIC-COOKIE-1 that the authority file `file` holds for the
  // display `display` (":N" or ":N.S") of this machine, or for every
  // display; nullopt when it holds none or cannot be read.
  static std::optional<XCookie> readFrom(const std::string& file, const std::string& display);

  XCookie(const XCookie&) = default;
  XCookie& operator=(const XCookie&) = default;
  ~XCookie();

  // Creates `file` holding this cookie for every display of this machine,
  // with mode 0600 and owned by `owner`:`group`. Never writes over a file
  // that is there or through a link (the folder may be another user's).
  // Throws, leaving no file behind, when it cannot.
  //
  // Every display: the server picks its own number once it runs (see
  // xvfb.h) and reads its file before, and the file is one run's alone.
  void writeTo(const std::string& file, uid_t owner, gid_t group) const;

  // For an X connection's authorization.
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }

 private:
  XCookie() = default;

  std::array<unsigned char, kSize> bytes_{};
};

}  // namespace tarnivex::testing
