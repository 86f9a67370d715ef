// Named method channels over the messenger, with the standard codec.
//
// The host side (`MethodChannel`) answers calls from the client; the client
// side (`MethodChannelClient`) makes them. A call is answered exactly once:
// success with a value, an error (code, message, optional details), or "not
// implemented". The first answer wins; later ones are ignored.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "codec.h"
#include "messenger.h"

namespace tarnivex::engine {

// One incoming call. Shared by reference count (atomic), so a worker thread
// may hold and read it; answering is thread-safe and the answer reaches the
// caller on the main thread.
class MethodCall {
 public:
  MethodCall(std::string name, Value arguments, std::shared_ptr<const StandardMethodCodec> codec,
             std::shared_ptr<MessageReply> reply);
  ~MethodCall();
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  const std::string& name() const { return name_; }
  const Value& arguments() const { return arguments_; }

  // Each returns false when the call was already answered. A result that
  // cannot be encoded is answered as the error "ENCODING_FAILED".
  bool RespondSuccess(const Value& result = Value());
  bool RespondError(const std::string& code, const std::string& message,
                    const Value& details = Value());
  bool RespondNotImplemented();
  bool Respond(const MethodResponse& response);

 private:
  const std::string name_;
  const Value arguments_;
  std::shared_ptr<const StandardMethodCodec> codec_;
  std::shared_ptr<MessageReply> reply_;
};

class MethodChannel {
 public:
  using MethodCallHandler = void (*)(MethodChannel* channel, std::shared_ptr<MethodCall> call,
                                     void* user_data);

  static std::shared_ptr<MethodChannel> Create(Messenger& messenger, std::string name,
                                               std::shared_ptr<const StandardMethodCodec> codec);
  // Removes the handler: calls that arrive later are answered "not implemented".
  ~MethodChannel();
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Main thread. A null handler removes it. Undecodable calls are answered
  // with the error "MALFORMED_CALL" without reaching the handler.
  void SetMethodCallHandler(MethodCallHandler handler, void* user_data);

 private:
  MethodChannel(Messenger& messenger, std::string name,
                std::shared_ptr<const StandardMethodCodec> codec);

  MessengerLink messenger_;
  const std::string name_;
  std::shared_ptr<const StandardMethodCodec> codec_;
};

class MethodChannelClient {
 public:
  using ResponseHandler = std::function<void(MethodResponse)>;

  MethodChannelClient(Messenger& messenger, std::string name,
                      std::shared_ptr<const StandardMethodCodec> codec);

  const std::string& name() const { return name_; }

  // Main thread. `on_response` runs on the main context exactly once, unless
  // the messenger goes away first. An undecodable answer becomes the error
  // "MALFORMED_RESPONSE".
  void InvokeMethod(const std::string& method, const Value& arguments, ResponseHandler on_response);

 private:
  MessengerLink messenger_;
  const std::string name_;
  std::shared_ptr<const StandardMethodCodec> codec_;
};

}  // namespace tarnivex::engine
