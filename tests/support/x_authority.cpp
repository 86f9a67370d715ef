#include "support/x_authority.h"

#include <X11/Xauth.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tarnivex::testing {
namespace {

// More entries than any authority file of a run holds: bounds the reading of
// a file gone wrong.
constexpr int kMaxEntries = 1024;
constexpr int kRandomAttempts = 8;

// A stdio stream over `fd` (owned from here on). Its buffer holds the cookie
// as it passes, so it is one of ours, zeroed once the stream is closed.
class CookieStream {
 public:
  CookieStream(int fd, const char* mode) : file_(::fdopen(fd, mode)) {
    if (file_ == nullptr) {
      ::close(fd);
      return;
    }
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  }
  ~CookieStream() { close(); }
  CookieStream(const CookieStream&) = delete;
  CookieStream& operator=(const CookieStream&) = delete;

  FILE* get() const { return file_; }
  // 0 when everything written reached the file.
  int close() {
    int result = 0;
    if (file_ != nullptr) {
      result = std::fclose(file_);
      file_ = nullptr;
    }
    ::explicit_bzero(buffer_.data(), buffer_.size());
    return result;
  }

 private:
  std::array<char, 4096> buffer_{};
  FILE* file_;
};

// An entry read from a file, its cookie zeroed before it is freed.
struct EntryDisposer {
  void operator()(Xauth* entry) const {
    if (entry->data != nullptr) {
      ::explicit_bzero(entry->data, entry->data_length);
    }
    XauDisposeAuth(entry);
  }
};
using Entry = std::unique_ptr<Xauth, EntryDisposer>;

bool sameBytes(const char* bytes, unsigned short length, const std::string& text) {
  return length == text.size() && std::memcmp(bytes, text.data(), length) == 0;
}

bool isNumber(const std::string& text) {
  return !text.empty() && text.size() <= 6 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// N of ":N" or ":N.S"; empty for anything else (a remote display has a
// host before the colon).
std::string displayNumber(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') {
    return {};
  }
  const size_t dot = display.find('.');
  const std::string number = display.substr(1, dot == std::string::npos ? dot : dot - 1);
  if (!isNumber(number) || (dot != std::string::npos && !isNumber(display.substr(dot + 1)))) {
    return {};
  }
  return number;
}

// How a local connection names this machine in an authority file.
std::string hostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

}  // namespace

XCookie XCookie::generate() {
  XCookie cookie;
  size_t filled = 0;
  int error = 0;
  for (int attempt = 0; filled < kSize && attempt < kRandomAttempts; ++attempt) {
    const ssize_t got = ::getrandom(cookie.bytes_.data() + filled, kSize - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      error = errno;
      break;
    }
  }
  if (filled < kSize) {
    throw std::runtime_error(std::string("cannot get random bytes for an X cookie: ") +
                             std::strerror(error));
  }
  return cookie;
}

std::optional<XCookie> XCookie::readFrom(const std::string& file, const std::string& display) {
  const std::string number = displayNumber(display);
  if (number.empty()) {
    return std::nullopt;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  CookieStream stream(fd, "r");
  const std::string host = hostName();
  for (int read = 0; stream.get() != nullptr && read < kMaxEntries; ++read) {
    const Entry entry(XauReadAuth(stream.get()));
    if (!entry) {
      break;
    }
    const bool thisMachine =
        entry->family == FamilyWild ||
        (entry->family == FamilyLocal && sameBytes(entry->address, entry->address_length, host));
    const bool thisDisplay =
        entry->number_length == 0 || sameBytes(entry->number, entry->number_length, number);
    if (thisMachine && thisDisplay && sameBytes(entry->name, entry->name_length, kProtocol) &&
        entry->data_length == kSize) {
      XCookie cookie;
      std::memcpy(cookie.bytes_.data(), entry->data, kSize);
      return cookie;
    }
  }
  return std::nullopt;
}

XCookie::~XCookie() {
  ::explicit_bzero(bytes_.data(), bytes_.size());
}

void XCookie::writeTo(const std::string& file, uid_t owner, gid_t group) const {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("cannot create " + file + ": " + std::strerror(errno));
  }
  CookieStream stream(fd, "w");
  std::string failure;
  // 0600 whatever the umask, and its owner's before the cookie is in it.
  if (stream.get() == nullptr || ::fchmod(::fileno(stream.get()), 0600) != 0 ||
      ::fchown(::fileno(stream.get()), owner, group) != 0) {
    failure = std::strerror(errno);
  } else {
    // Xauth's fields are not const; XauWriteAuth only reads them.
    Xauth entry{};
    entry.family = FamilyWild;
    entry.address = const_cast<char*>("");
    entry.number = const_cast<char*>("");
    entry.name = const_cast<char*>(kProtocol);
    entry.name_length = sizeof kProtocol - 1;
    entry.data = const_cast<char*>(reinterpret_cast<const char*>(bytes_.data()));
    entry.data_length = kSize;
    if (XauWriteAuth(stream.get(), &entry) != 1 || stream.close() != 0) {
      failure = "the cookie was not written";
    }
  }
  if (!failure.empty()) {
    stream.close();
    ::unlink(file.c_str());
    throw std::runtime_error("cannot write the X cookie file " + file + ": " + failure);
  }
}

}  // namespace tarnivex::testing
