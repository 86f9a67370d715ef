// Named event channels: the client listens (with arguments) and cancels; the
// host answers the listen and then sends events, error events or the end of
// the stream. On the wire a listen and a cancel are method calls named
// "listen" and "cancel" on the channel, and each event travels from the host
// to the client as a success or error envelope on the same name (an empty
// message ends the stream).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "codec.h"
#include "messenger.h"
#include "method_channel.h"

namespace tarnivex::engine {

class EventChannel {
 public:
  // Returns the error the listen is answered with, or nothing for success.
  using ListenHandler = std::optional<MethodError> (*)(EventChannel* channel,
                                                       const Value& arguments, void* user_data);
  using CancelHandler = std::optional<MethodError> (*)(EventChannel* channel,
                                                       const Value& arguments, void* user_data);

  static std::shared_ptr<EventChannel> Create(Messenger& messenger, std::string name,
                                              std::shared_ptr<const StandardMethodCodec> codec);
  ~EventChannel();
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  const std::string& name() const { return name_; }

  // Main thread. Null handlers remove them; a listen then fails with
  // "NO_STREAM_HANDLER".
  void SetStreamHandlers(ListenHandler listen, CancelHandler cancel, void* user_data);

  // Main thread. False when the event cannot be encoded.
  bool SendEvent(const Value& event);
  bool SendError(const std::string& code, const std::string& message,
                 const Value& details = Value());
  void EndOfStream();

 private:
  EventChannel(Messenger& messenger, std::string name,
               std::shared_ptr<const StandardMethodCodec> codec);

  MessengerLink messenger_;
  const std::string name_;
  std::shared_ptr<const StandardMethodCodec> codec_;
};

// The client's end. Listening registers the event receiver first and then
// sends the listen, so an event sent while the listen is handled is received.
class EventChannelClient {
 public:
  using EventHandler = std::function<void(const Value&)>;
  using ErrorHandler = std::function<void(const MethodError&)>;
  using DoneHandler = std::function<void()>;

  EventChannelClient(Messenger& messenger, std::string name,
                     std::shared_ptr<const StandardMethodCodec> codec);
  // Cancels an active stream.
  ~EventChannelClient();
  EventChannelClient(const EventChannelClient&) = delete;
  EventChannelClient& operator=(const EventChannelClient&) = delete;

  // Main thread. A listen while listening cancels the old stream first.
  // `on_listen` (may be empty) receives the listen's answer; a failed listen
  // also reaches `on_error` and ends the stream.
  void Listen(const Value& arguments, EventHandler on_event, ErrorHandler on_error,
              DoneHandler on_done, std::function<void(MethodResponse)> on_listen = {});
  // Main thread. Stops delivering events at once and tells the host.
  void Cancel();
  bool listening() const { return listening_; }

 private:
  MessengerLink messenger_;
  const std::string name_;
  std::shared_ptr<const StandardMethodCodec> codec_;
  MethodChannelClient calls_;
  struct StreamState {
    // Bumped on every listen and cancel, so late answers of an older
    // stream are dropped.
    std::uint64_t generation = 0;
    // Cancels the host has not answered yet. Until it has, events on the
    // channel may still be the old stream's, sent before the host saw the
    // cancel; the host answers in order, so none come after the answer.
    int unanswered_cancels = 0;
  };
  bool listening_ = false;
  std::shared_ptr<StreamState> state_;
};

}  // namespace tarnivex::engine
