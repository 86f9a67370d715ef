// Opening a web page in the desktop's default handler. Only the answer
// matters to the pages: opened, not opened, or an error on the way.
#pragma once

#include <stdexcept>
#include <string>

#include "async/task.h"
#include "method_channel.h"

namespace tarnivex::client {

// The opener could not even try (a refused address, no plug-in).
class UrlOpenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // True once a handler was started, false when none could be; throws
  // UrlOpenerError when the request itself was refused.
  virtual Task<bool> open(std::string url) = 0;
};

// Through the engine's URL-launcher plug-in.
class ChannelUrlOpener final : public UrlOpener {
 public:
  // `messenger` must outlive this object.
  explicit ChannelUrlOpener(engine::Messenger& messenger);
  Task<bool> open(std::string url) override;

 private:
  engine::MethodChannelClient channel_;
};

}  // namespace tarnivex::client
