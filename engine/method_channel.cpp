/*
 * Carries method calls and their answers as bytes over the messenger. The client encodes a call
 * and sends it to the host side under the channel's name; there the registered lambda decodes it,
 * pairs it with its reply handle and passes both on as a MethodCall. The answer returns through
 * that handle and is decoded for the caller. A CodecError on the way becomes an error response, so
 * both ends need the same name and matching codecs.
 */
#include "method_channel.h"

#include <utility>

namespace tarnivex::engine {

namespace {

// The fallback holds only strings and a null value, so it doesn't depend on the result that failed
// to encode.
Bytes EncodeOrExplain(const StandardMethodCodec& codec, const MethodResponse& response) {
  try {
    return codec.EncodeResponse(response);
  } catch (const CodecError& error) {
    return codec.EncodeErrorEnvelope({"ENCODING_FAILED", error.what(), Value()});
  }
}

}  // namespace

MethodCall::MethodCall(std::string name, Value arguments,
                       std::shared_ptr<const StandardMethodCodec> codec,
                       std::shared_ptr<MessageReply> reply)
    : name_(std::move(name)),
      arguments_(std::move(arguments)),
      codec_(std::move(codec)),
      reply_(std::move(reply)) {}

// Dropping the last reference to an unanswered call also releases its reply handle, which then
// answers empty.
MethodCall::~MethodCall() = default;

bool MethodCall::Respond(const MethodResponse& response) {
  if (response.kind == MethodResponse::Kind::kNotImplemented)
    return reply_->Send({});
  // Encoding runs on the caller's thread before the handle checks for an earlier answer, so a late
  // answer is encoded and then refused with false.
  return reply_->Send(EncodeOrExplain(*codec_, response));
}

bool MethodCall::RespondSuccess(const Value& result) {
  return Respond(MethodResponse::Success(result));
}

bool MethodCall::RespondError(const std::string& code, const std::string& message,
                              const Value& details) {
  return Respond(MethodResponse::Error({code, message, details}));
}

bool MethodCall::RespondNotImplemented() {
  return Respond(MethodResponse::NotImplemented());
}

std::shared_ptr<MethodChannel> MethodChannel::Create(
    Messenger& messenger, std::string name, std::shared_ptr<const StandardMethodCodec> codec) {
  return std::shared_ptr<MethodChannel>(
      new MethodChannel(messenger, std::move(name), std::move(codec)));
}

MethodChannel::MethodChannel(Messenger& messenger, std::string name,
                             std::shared_ptr<const StandardMethodCodec> codec)
    : messenger_(messenger.link()), name_(std::move(name)), codec_(std::move(codec)) {}

MethodChannel::~MethodChannel() {
  messenger_.SetMessageHandler(Side::kHost, name_, {});
}

// `user_data` is kept as a bare pointer and never freed here; it must stay valid until the handler
// is removed or replaced.
void MethodChannel::SetMethodCallHandler(MethodCallHandler handler, void* user_data) {
  if (!handler) {
    messenger_.SetMessageHandler(Side::kHost, name_, {});
    return;
  }
  // The channel removes this handler in its destructor, so `this` is valid
  // whenever it runs.
  messenger_.SetMessageHandler(
      Side::kHost, name_,
      [this, handler, user_data](std::span<const std::uint8_t> message,
                                 std::shared_ptr<MessageReply> reply) {
        MethodCallMessage decoded;
        try {
          decoded = codec_->DecodeMethodCall(message);
        } catch (const CodecError& error) {
          reply->Send(codec_->EncodeErrorEnvelope({"MALFORMED_CALL", error.what(), Value()}));
          return;
        }
        // The call shares the codec and the reply handle, so it can still be answered after this
        // channel is destroyed.
        auto call = std::make_shared<MethodCall>(
            std::move(decoded.method), std::move(decoded.arguments), codec_, std::move(reply));
        handler(this, std::move(call), user_data);
      });
}

MethodChannelClient::MethodChannelClient(Messenger& messenger, std::string name,
                                         std::shared_ptr<const StandardMethodCodec> codec)
    : messenger_(messenger.link()), name_(std::move(name)), codec_(std::move(codec)) {}

void MethodChannelClient::InvokeMethod(const std::string& method, const Value& arguments,
                                       ResponseHandler on_response) {
  Bytes message;
  try {
    message = codec_->EncodeMethodCall({method, arguments});
  } catch (const CodecError& error) {
    // Answered like any other call: later, from the main loop.
    if (on_response) {
      // The text is copied because `error` ends with the catch block, before the posted work runs.
      messenger_.Post([on_response, text = std::string(error.what())] {
        on_response(MethodResponse::Error({"ENCODING_FAILED", text, Value()}));
      });
    }
    return;
  }
  ReplyHandler on_reply;
  if (on_response) {
    // Captures the codec instead of `this`, so the client object may be gone when the reply
    // arrives.
    on_reply = [codec = codec_, on_response = std::move(on_response)](Bytes reply) {
      MethodResponse response;
      try {
        response = codec->DecodeEnvelope(reply);
      } catch (const CodecError& error) {
        response = MethodResponse::Error({"MALFORMED_RESPONSE", error.what(), Value()});
      }
      // Outside the try block, so an exception from the caller's own handler isn't reported as a
      // malformed response.
      on_response(std::move(response));
    };
  }
  messenger_.Send(Side::kHost, name_, std::move(message), std::move(on_reply));
}

}  // namespace tarnivex::engine
