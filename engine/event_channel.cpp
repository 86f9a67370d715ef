/*
 * Carries a stream of events from host to client over one channel name. The host end answers
 * listen and cancel calls through plain function handlers and sends events as envelopes; the
 * client end turns those envelopes into callbacks. The client's callbacks share a StreamState
 * whose generation tells them whether their stream is still the current one and whose count of
 * unanswered cancels holds back events of an older one. An empty message from the host decodes as
 * "not implemented", which the client takes as the end of the stream.
 */
#include "event_channel.h"

#include <utility>

namespace tarnivex::engine {

namespace {
constexpr char kListen[] = "listen";
constexpr char kCancel[] = "cancel";
}  // namespace

std::shared_ptr<EventChannel> EventChannel::Create(
    Messenger& messenger, std::string name, std::shared_ptr<const StandardMethodCodec> codec) {
  // Plain `new`, since std::make_shared cannot reach the private constructor.
  return std::shared_ptr<EventChannel>(
      new EventChannel(messenger, std::move(name), std::move(codec)));
}

EventChannel::EventChannel(Messenger& messenger, std::string name,
                           std::shared_ptr<const StandardMethodCodec> codec)
    : messenger_(messenger.link()), name_(std::move(name)), codec_(std::move(codec)) {}

EventChannel::~EventChannel() {
  messenger_.SetMessageHandler(Side::kHost, name_, {});
}

void EventChannel::SetStreamHandlers(ListenHandler listen, CancelHandler cancel, void* user_data) {
  // Only two null handlers unregister the channel. With one missing the receiver stays: a listen
  // without a handler is answered with an error, a cancel without one with success.
  if (!listen && !cancel) {
    messenger_.SetMessageHandler(Side::kHost, name_, {});
    return;
  }
  // Removed in the destructor, so `this` is valid whenever it runs. The
  // listen's answer is sent after the handler returns, so events the
  // handler sends reach the client first.
  messenger_.SetMessageHandler(
      Side::kHost, name_,
      [this, listen, cancel, user_data](std::span<const std::uint8_t> message,
                                        std::shared_ptr<MessageReply> reply) {
        MethodCallMessage call;
        try {
          call = codec_->DecodeMethodCall(message);
        } catch (const CodecError& error) {
          // A call that cannot be decoded is answered too, so the caller is not left waiting and
          // the exception stays inside this handler.
          reply->Send(codec_->EncodeErrorEnvelope({"MALFORMED_CALL", error.what(), Value()}));
          return;
        }
        // Stays empty for success; the handlers have no other result to give, so a success answer
        // carries just a null value.
        std::optional<MethodError> error;
        if (call.method == kListen) {
          if (!listen) {
            error = MethodError{"NO_STREAM_HANDLER", "No stream handler for " + name_, Value()};
          } else {
            error = listen(this, call.arguments, user_data);
          }
        } else if (call.method == kCancel) {
          if (cancel)
            error = cancel(this, call.arguments, user_data);
        } else {
          // An empty reply is what DecodeEnvelope reads as "not implemented".
          reply->Send({});
          return;
        }
        reply->Send(error ? codec_->EncodeErrorEnvelope(*error)
                          : codec_->EncodeSuccessEnvelope(Value()));
      });
}

// Encodes before sending, so an event that cannot be encoded puts nothing on the channel.
// Otherwise the result is whatever the messenger's Send returns.
bool EventChannel::SendEvent(const Value& event) {
  Bytes bytes;
  try {
    bytes = codec_->EncodeSuccessEnvelope(event);
  } catch (const CodecError&) {
    return false;
  }
  return messenger_.Send(Side::kClient, name_, std::move(bytes), {});
}

bool EventChannel::SendError(const std::string& code, const std::string& message,
                             const Value& details) {
  Bytes bytes;
  try {
    bytes = codec_->EncodeErrorEnvelope({code, message, details});
  } catch (const CodecError&) {
    return false;
  }
  return messenger_.Send(Side::kClient, name_, std::move(bytes), {});
}

void EventChannel::EndOfStream() {
  // No event can look like this, because an encoded envelope has at least its type byte.
  messenger_.Send(Side::kClient, name_, {}, {});
}

// `name` and `codec` are copied first and moved only into `calls_`, which is declared after
// `name_` and `codec_` and so is initialized after them.
EventChannelClient::EventChannelClient(Messenger& messenger, std::string name,
                                       std::shared_ptr<const StandardMethodCodec> codec)
    : messenger_(messenger.link()),
      name_(name),
      codec_(codec),
      calls_(messenger, std::move(name), std::move(codec)),
      state_(std::make_shared<StreamState>()) {}

EventChannelClient::~EventChannelClient() {
  Cancel();
}

void EventChannelClient::Listen(const Value& arguments, EventHandler on_event,
                                ErrorHandler on_error, DoneHandler on_done,
                                std::function<void(MethodResponse)> on_listen) {
  Cancel();
  listening_ = true;
  // A first listen gets generation 1. A second one while listening gets 3, as the Cancel above
  // takes 2, and callbacks still holding 1 then do nothing.
  const std::uint64_t generation = ++state_->generation;
  // Weak, so that the callbacks do not keep the state alive: a failed lock is how they learn that
  // the client is gone.
  std::weak_ptr<StreamState> alive = state_;
  // Both callbacks check that this object still exists and that no newer
  // listen or cancel has happened since.
  auto current = [alive, generation] {
    auto state = alive.lock();
    return state && state->generation == generation;
  };
  auto settled = [alive] {
    auto state = alive.lock();
    return state && state->unanswered_cancels == 0;
  };
  // Ends the stream from the host's side, so no cancel is sent. It uses `this` and may be called
  // only after current() has returned true. Raising the generation also drops a listen answer that
  // is still on its way, in which case `on_listen` is not called.
  auto stop = [this] {
    listening_ = false;
    ++state_->generation;
    messenger_.SetMessageHandler(Side::kClient, name_, {});
  };
  messenger_.SetMessageHandler(
      Side::kClient, name_,
      [current, settled, stop, codec = codec_, on_event, on_error, on_done](
          std::span<const std::uint8_t> message, std::shared_ptr<MessageReply>) {
        if (!current() || !settled())
          return;
        MethodResponse response;
        try {
          // An event that cannot be decoded is reported but does not end the stream; later ones
          // are still delivered.
          response = codec->DecodeEnvelope(message);
        } catch (const CodecError& error) {
          if (on_error)
            on_error({"MALFORMED_EVENT", error.what(), Value()});
          return;
        }
        switch (response.kind) {
          case MethodResponse::Kind::kSuccess:
            if (on_event)
              on_event(response.result);
            break;
          case MethodResponse::Kind::kError:
            if (on_error)
              on_error(response.error);
            break;
          case MethodResponse::Kind::kNotImplemented:
            stop();
            if (on_done)
              on_done();
            break;
        }
      });
  calls_.InvokeMethod(
      kListen, arguments, [current, stop, on_error, on_listen](MethodResponse response) {
        // No settled() check here: this is the answer to this very listen, even if an older cancel
        // is still open.
        if (!current())
          return;
        if (response.kind != MethodResponse::Kind::kSuccess) {
          stop();
          if (on_error) {
            // "Not implemented" comes without error details, so an error is made up for
            // `on_error`.
            on_error(response.kind == MethodResponse::Kind::kError
                         ? response.error
                         : MethodError{"NOT_IMPLEMENTED", "The host does not offer this stream.",
                                       Value()});
          }
        }
        // Runs for a refused listen as well, after `on_error`.
        if (on_listen)
          on_listen(std::move(response));
      });
}

void EventChannelClient::Cancel() {
  // Also false after the host ended or refused the stream, so such a stream is not cancelled a
  // second time.
  if (!listening_)
    return;
  listening_ = false;
  ++state_->generation;
  ++state_->unanswered_cancels;
  messenger_.SetMessageHandler(Side::kClient, name_, {});
  std::weak_ptr<StreamState> alive = state_;
  // Whatever the answer says, it shows that the host has dealt with the cancel, so its content is
  // ignored. The weak pointer lets the answer arrive after the destructor, which calls Cancel too.
  calls_.InvokeMethod(kCancel, Value(), [alive](MethodResponse) {
    if (auto state = alive.lock())
      --state->unanswered_cancels;
  });
}

}  // namespace tarnivex::engine
