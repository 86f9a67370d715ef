// The byte-level link between the host and the client, which run in one
// process on one GLib main context. Each side registers handlers for named
// channels; a message sent to the other side is delivered later, from the
// main context, never re-entrantly. Everything delivered (calls, replies,
// events) goes through one first-in-first-out queue, so an event sent
// before a reply is received before it.
//
// Replies may be given from any thread; they are carried to the main context.
// Channels hold a MessengerLink, which outlives the messenger harmlessly:
// once the messenger is gone, sends and replies are dropped.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "codec.h"

namespace tarnivex::engine {

namespace detail {
struct MessengerCore;
}

enum class Side { kHost, kClient };

// Answers one message, once. Thread-safe. An empty reply means "not
// implemented"; a handle dropped without a reply answers empty.
class MessageReply {
 public:
  using Deliver = std::function<void(Bytes)>;
  MessageReply(std::weak_ptr<detail::MessengerCore> core, Deliver deliver);
  ~MessageReply();
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  // False when the message was already answered.
  bool Send(Bytes reply);

 private:
  std::mutex mutex_;
  bool answered_ = false;
  std::weak_ptr<detail::MessengerCore> core_;
  Deliver deliver_;
};

using MessageHandler =
    std::function<void(std::span<const std::uint8_t> message, std::shared_ptr<MessageReply> reply)>;
using ReplyHandler = std::function<void(Bytes reply)>;

// A non-owning handle on a messenger; every operation does nothing once the
// messenger is gone.
class MessengerLink {
 public:
  MessengerLink() = default;
  explicit MessengerLink(std::weak_ptr<detail::MessengerCore> core) : core_(std::move(core)) {}

  bool alive() const;
  // Main thread. An empty handler removes the channel's handler.
  void SetMessageHandler(Side side, const std::string& channel, MessageHandler handler) const;
  // Any thread. Sends `message` to the handler that `to` registered for
  // `channel`; `on_reply` (may be empty) receives the reply on the main
  // context, at most once. A channel without a handler replies empty.
  // False when the messenger is gone.
  bool Send(Side to, const std::string& channel, Bytes message, ReplyHandler on_reply) const;
  // Any thread. Runs `work` on the main context in queue order.
  bool Post(std::function<void()> work) const;

 private:
  std::weak_ptr<detail::MessengerCore> core_;
};

class Messenger {
 public:
  // Delivers on `context`, or on the global default main context.
  explicit Messenger(GMainContext* context = nullptr);
  // Main thread. Drops every handler and every delivery not yet made.
  ~Messenger();
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  MessengerLink link() const { return MessengerLink(core_); }
  void SetMessageHandler(Side side, const std::string& channel, MessageHandler handler) {
    link().SetMessageHandler(side, channel, std::move(handler));
  }
  bool Send(Side to, const std::string& channel, Bytes message, ReplyHandler on_reply) {
    return link().Send(to, channel, std::move(message), std::move(on_reply));
  }

 private:
  std::shared_ptr<detail::MessengerCore> core_;
};

}  // namespace tarnivex::engine
