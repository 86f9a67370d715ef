// Both ends of the channels in one process on one main loop, as the host
// and the client run them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "event_channel.h"
#include "method_channel.h"
#include "support/main_loop_wait.h"

namespace tarnivex::engine {
namespace {

using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;

constexpr char kChannel[] = "test/methods";
constexpr char kStream[] = "test/events";

// Builds a new codec on each call, so the two ends of a channel in these tests hold separate
// instances and can agree only through the bytes they exchange.
std::shared_ptr<const StandardMethodCodec> Codec() {
  return std::make_shared<const StandardMethodCodec>();
}

// The count is kept beside the response because a second answer would overwrite the first without
// a trace; with it, a test can tell one answer from two.
struct Answer {
  std::optional<MethodResponse> response;
  int count = 0;
};

// Invokes and waits for the answer.
MethodResponse Invoke(Messenger& messenger, const std::string& method, const Value& arguments,
                      const char* channel = kChannel) {
  MethodChannelClient client(messenger, channel, Codec());
  // Held through a shared pointer that the callback copies. If the wait below gives up and this
  // function returns, a late answer still writes to live memory and not to a dead stack frame.
  auto answer = std::make_shared<Answer>();
  client.InvokeMethod(method, arguments, [answer](MethodResponse r) {
    answer->response = std::move(r);
    answer->count++;
  });
  EXPECT_TRUE(RunUntil([&] { return answer->count > 0; }));
  // The wait ends at the first answer. Running what is still queued gives a duplicate the chance
  // to arrive before the count is compared with 1.
  RunPending();
  EXPECT_EQ(answer->count, 1);
  return answer->response.value_or(MethodResponse::Error({"NO_ANSWER", "", Value()}));
}

// Answers by method name: "echo" with its arguments, "fail" with an error
// carrying details, "later" keeps the call for the test, others not
// implemented.
struct Responder {
  // Holding the pointer keeps a "later" call open. Dropping the last reference to an unanswered
  // call makes it answer "not implemented", so this vector decides when that happens.
  std::vector<std::shared_ptr<MethodCall>> kept;
  // Counts each entry into the handler, the unimplemented names included, so a test can prove that
  // a call was stopped before it got here.
  int calls = 0;

  static void Handle(MethodChannel*, std::shared_ptr<MethodCall> call, void* data) {
    // The pointer registered with SetMethodCallHandler comes back here untyped, so it must be a
    // Responder that lives as long as the handler is set.
    auto* self = static_cast<Responder*>(data);
    self->calls++;
    if (call->name() == "echo") {
      call->RespondSuccess(call->arguments());
    } else if (call->name() == "fail") {
      call->RespondError("E_CODE", "Algo falló.", Value(ValueList{1, "dos"}));
    } else if (call->name() == "later") {
      self->kept.push_back(std::move(call));
    } else {
      call->RespondNotImplemented();
    }
  }
};

TEST(MethodChannelTest, AnswersSuccessErrorAndNotImplemented) {
  Messenger messenger;
  Responder responder;
  auto channel = MethodChannel::Create(messenger, kChannel, Codec());
  channel->SetMethodCallHandler(&Responder::Handle, &responder);

  const Value arguments(ValueMap{{"environment", "pilot"}, {"n", 7}});
  auto echo = Invoke(messenger, "echo", arguments);
  ASSERT_EQ(echo.kind, MethodResponse::Kind::kSuccess);
  EXPECT_EQ(echo.result, arguments);

  auto fail = Invoke(messenger, "fail", Value());
  ASSERT_EQ(fail.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(fail.error.code, "E_CODE");
  EXPECT_EQ(fail.error.message, "Algo falló.");
  EXPECT_EQ(fail.error.details, Value(ValueList{1, "dos"}));

  EXPECT_EQ(Invoke(messenger, "other", Value()).kind, MethodResponse::Kind::kNotImplemented);
  // No channel was created under this name, so the answer comes without the responder being
  // entered; the count at the end of the test confirms it.
  EXPECT_EQ(Invoke(messenger, "echo", Value(), "test/nobody").kind,
            MethodResponse::Kind::kNotImplemented);

  // A channel that is gone no longer answers for its name.
  channel.reset();
  EXPECT_EQ(Invoke(messenger, "echo", Value()).kind, MethodResponse::Kind::kNotImplemented);
  // Three of the five calls reached the handler: "echo", "fail" and "other". The one to
  // "test/nobody" and the one after the reset did not.
  EXPECT_EQ(responder.calls, 3);
}

TEST(MethodChannelTest, CallsAreDeliveredFromTheLoopNotFromInvoke) {
  Messenger messenger;
  Responder responder;
  auto channel = MethodChannel::Create(messenger, kChannel, Codec());
  channel->SetMethodCallHandler(&Responder::Handle, &responder);
  MethodChannelClient client(messenger, kChannel, Codec());
  bool answered = false;
  client.InvokeMethod("echo", Value(), [&](MethodResponse) { answered = true; });
  // Nothing has run the loop since InvokeMethod returned. A delivery made directly from inside
  // that call would already show here as a count of 1 or a set flag.
  EXPECT_EQ(responder.calls, 0);
  EXPECT_FALSE(answered);
  EXPECT_TRUE(RunUntil([&] { return answered; }));
}

TEST(MethodChannelTest, WorkerThreadAnswersArriveOnTheMainThreadOnce) {
  Messenger messenger;
  Responder responder;
  auto channel = MethodChannel::Create(messenger, kChannel, Codec());
  channel->SetMethodCallHandler(&Responder::Handle, &responder);
  MethodChannelClient client(messenger, kChannel, Codec());

  constexpr int kCalls = 8;
  std::vector<int> answers(kCalls, 0);
  // The callbacks write this on the main thread. Elements of a vector<bool> share storage, so
  // writes from several workers would race even at different indexes; what the workers write goes
  // into a vector<int> instead.
  std::vector<bool> on_main_thread(kCalls, false);
  for (int i = 0; i < kCalls; i++) {
    client.InvokeMethod("later", Value(i), [&, i](MethodResponse r) {
      answers[i]++;
      // Takes in three checks at once: the thread owns the default context, the call succeeded,
      // and the result is the number sent with this very call. A swapped answer therefore fails as
      // well as one on the wrong thread.
      on_main_thread[i] = g_main_context_is_owner(g_main_context_default()) &&
                          r.kind == MethodResponse::Kind::kSuccess && r.result == Value(i);
    });
  }
  // All eight calls must be kept before a worker starts, since each worker indexes the vector
  // while the others do. Stopping here on failure also leaves no thread unjoined and no context
  // acquired.
  ASSERT_TRUE(RunUntil([&] { return static_cast<int>(responder.kept.size()) == kCalls; }));

  std::vector<std::thread> workers;
  // Starts at -1 so that a worker that never stored its outcome differs from a refused second
  // answer (0) and an accepted one (1). Each worker writes its own element, so no lock is needed.
  std::vector<int> second_answer_accepted(kCalls, -1);
  // Outside an iteration no thread owns the default context, and GLib's g_main_context_invoke
  // would then run a callback in the calling thread. Owning it here keeps workers from acquiring
  // it. Ownership nests, so the loop can still be run below; the release after the last run
  // balances this call.
  g_main_context_acquire(g_main_context_default());
  for (int i = 0; i < kCalls; i++) {
    workers.emplace_back([&, i] {
      // Slot i need not hold call i. The worker echoes the arguments of the call it took, so the
      // client's callback for 3 expects 3 whichever slot that call landed in.
      auto call = responder.kept[i];
      call->RespondSuccess(call->arguments());
      // Made right after the first answer on the same thread, so the order is certain: the success
      // is taken, and this one must return false.
      second_answer_accepted[i] = call->RespondError("LATE", "late") ? 1 : 0;
    });
  }
  for (auto& worker : workers)
    worker.join();
  EXPECT_TRUE(RunUntil([&] {
    for (int a : answers)
      if (a == 0)
        return false;
    return true;
  }));
  // Each call has at least one answer by now; this run lets a second one through, which would
  // raise a count to 2 and fail below.
  RunPending();
  g_main_context_release(g_main_context_default());
  for (int i = 0; i < kCalls; i++) {
    EXPECT_EQ(answers[i], 1) << i;
    EXPECT_TRUE(on_main_thread[i]) << i;
    EXPECT_EQ(second_answer_accepted[i], 0) << i;
  }
}

TEST(MethodChannelTest, AnswersAfterTheMessengerIsGoneAreDropped) {
  // Declared outside the block, like the counter the callback refers to, so the call is still
  // alive when the messenger, the channel and the client have been destroyed.
  std::shared_ptr<MethodCall> kept;
  int answers = 0;
  {
    Messenger messenger;
    Responder responder;
    auto channel = MethodChannel::Create(messenger, kChannel, Codec());
    channel->SetMethodCallHandler(&Responder::Handle, &responder);
    MethodChannelClient client(messenger, kChannel, Codec());
    client.InvokeMethod("later", Value(), [&](MethodResponse) { answers++; });
    ASSERT_TRUE(RunUntil([&] { return !responder.kept.empty(); }));
    kept = responder.kept.front();
    // The channel outlives its messenger here, as the host's may.
    channel->SetMethodCallHandler(nullptr, nullptr);
  }
  // Answers from another thread, with the messenger already destroyed. The join comes before the
  // loop is run, so anything the answer queued would be delivered by then and counted.
  std::thread worker([&] { kept->RespondSuccess("late"); });
  worker.join();
  kept.reset();
  RunPending();
  EXPECT_EQ(answers, 0);
}

TEST(MethodChannelTest, AnUnansweredCallThatIsReleasedAnswersNotImplemented) {
  Messenger messenger;
  Responder responder;
  auto channel = MethodChannel::Create(messenger, kChannel, Codec());
  channel->SetMethodCallHandler(&Responder::Handle, &responder);
  MethodChannelClient client(messenger, kChannel, Codec());
  std::optional<MethodResponse> answer;
  client.InvokeMethod("later", Value(), [&](MethodResponse r) { answer = std::move(r); });
  ASSERT_TRUE(RunUntil([&] { return !responder.kept.empty(); }));
  // Drops the reference the handler kept without answering. The client must still hear something,
  // or its callback would wait for ever.
  responder.kept.clear();
  ASSERT_TRUE(RunUntil([&] { return answer.has_value(); }));
  EXPECT_EQ(answer->kind, MethodResponse::Kind::kNotImplemented);
}

TEST(MethodChannelTest, MalformedCallsNeverReachTheHandler) {
  Messenger messenger;
  Responder responder;
  auto channel = MethodChannel::Create(messenger, kChannel, Codec());
  channel->SetMethodCallHandler(&Responder::Handle, &responder);
  std::optional<Bytes> reply;
  // Sends raw bytes through the messenger, because MethodChannelClient would encode a well-formed
  // call. A call starts with its method name as a string, type byte 0x06, so 0xff fails at once.
  messenger.Send(Side::kHost, kChannel, Bytes{0xff, 0x00}, [&](Bytes r) { reply = std::move(r); });
  ASSERT_TRUE(RunUntil([&] { return reply.has_value(); }));
  // The refusal travels as an ordinary error envelope, so a client decodes it the way it decodes
  // an error from a handler.
  auto response = StandardMethodCodec().DecodeEnvelope(*reply);
  EXPECT_EQ(response.kind, MethodResponse::Kind::kError);
  EXPECT_EQ(response.error.code, "MALFORMED_CALL");
  EXPECT_EQ(responder.calls, 0);
}

// A host stream: the listen sends the first event before it is answered;
// "refuse" in the arguments makes the listen fail with details.
struct Stream {
  std::shared_ptr<EventChannel> channel;
  // Arguments of each listen in the order the host saw them, recorded before the refusal is
  // decided, so refused listens appear too.
  std::vector<Value> listens;
  int cancels = 0;

  static std::optional<MethodError> Listen(EventChannel* channel, const Value& arguments,
                                           void* data) {
    auto* self = static_cast<Stream*>(data);
    self->listens.push_back(arguments);
    if (arguments == Value("refuse"))
      return MethodError{"REFUSED", "No.", Value("No.")};
    // Sent while the listen is still being handled; returning no error is what accepts it. The
    // client must therefore see the event ahead of the answer.
    channel->SendEvent("first");
    return std::nullopt;
  }
  static std::optional<MethodError> Cancel(EventChannel*, const Value&, void* data) {
    static_cast<Stream*>(data)->cancels++;
    return std::nullopt;
  }
};

struct Received {
  std::vector<std::string> log;
  // The callbacks hold a pointer to this object, so it has to stay in place while the loop may
  // still run them. All four write to one log, which is how the tests compare the order between
  // different kinds of callback.
  void Attach(EventChannelClient& client, const Value& arguments) {
    client.Listen(
        arguments, [this](const Value& v) { log.push_back("event:" + *v.as<std::string>()); },
        [this](const MethodError& e) {
          const auto* details = e.details.as<std::string>();
          log.push_back("error:" + e.code + ":" + (details ? *details : "-"));
        },
        [this] { log.push_back("done"); },
        [this](MethodResponse r) {
          // Anything other than success is logged as "refused", a "not implemented" answer
          // included.
          log.push_back(r.kind == MethodResponse::Kind::kSuccess ? "listening" : "refused");
        });
  }
};

TEST(EventChannelTest, FirstEventArrivesBeforeTheListenAnswerThenEventsUntilCancel) {
  Messenger messenger;
  Stream stream;
  stream.channel = EventChannel::Create(messenger, kStream, Codec());
  stream.channel->SetStreamHandlers(&Stream::Listen, &Stream::Cancel, &stream);
  EventChannelClient client(messenger, kStream, Codec());
  Received received;
  received.Attach(client, Value(ValueMap{{"environment", "pilot"}}));
  ASSERT_TRUE(RunUntil([&] { return received.log.size() == 2; }));
  EXPECT_EQ(received.log, (std::vector<std::string>{"event:first", "listening"}));

  stream.channel->SendEvent("second");
  stream.channel->SendError("OOPS", "mal", "mal");
  RunPending();
  client.Cancel();
  // Sent straight after the cancel, with no loop run in between. The log must still end with the
  // error, at four entries, and the cancel itself adds no "done".
  stream.channel->SendEvent("after cancel");
  RunPending();
  EXPECT_EQ(received.log, (std::vector<std::string>{"event:first", "listening", "event:second",
                                                    "error:OOPS:mal"}));
  EXPECT_EQ(stream.cancels, 1);
  EXPECT_FALSE(client.listening());
}

TEST(EventChannelTest, ARefusedListenReportsTheErrorAndEndsTheStream) {
  Messenger messenger;
  Stream stream;
  stream.channel = EventChannel::Create(messenger, kStream, Codec());
  stream.channel->SetStreamHandlers(&Stream::Listen, &Stream::Cancel, &stream);
  EventChannelClient client(messenger, kStream, Codec());
  Received received;
  received.Attach(client, "refuse");
  ASSERT_TRUE(RunUntil([&] { return received.log.size() == 2; }));
  // The handler returns before it sends "first", so the log holds no event: the error comes
  // through the error callback, then the failed answer through the result callback.
  EXPECT_EQ(received.log, (std::vector<std::string>{"error:REFUSED:No.", "refused"}));
  EXPECT_FALSE(client.listening());
  stream.channel->SendEvent("stray");
  RunPending();
  EXPECT_EQ(received.log.size(), 2u);
}

TEST(EventChannelTest, ASecondListenReplacesTheFirstAndEndOfStreamCloses) {
  Messenger messenger;
  Stream stream;
  stream.channel = EventChannel::Create(messenger, kStream, Codec());
  stream.channel->SetStreamHandlers(&Stream::Listen, &Stream::Cancel, &stream);
  EventChannelClient client(messenger, kStream, Codec());
  Received first, second;
  first.Attach(client, "a");
  // Listens again before the loop has run, while the first listen is still unanswered. From here
  // on, the events and the answer belong to the second set of callbacks.
  second.Attach(client, "b");
  ASSERT_TRUE(RunUntil([&] { return second.log.size() == 2; }));
  RunPending();
  // The host did handle listen "a" and sent "first" for it, yet neither that event nor its answer
  // may reach the replaced listener. The host sees listens "a" and "b" and one cancel between the
  // two streams.
  EXPECT_TRUE(first.log.empty());
  EXPECT_EQ(stream.listens, (std::vector<Value>{"a", "b"}));
  EXPECT_EQ(stream.cancels, 1);

  stream.channel->EndOfStream();
  stream.channel->SendEvent("after end");
  RunPending();
  EXPECT_EQ(second.log, (std::vector<std::string>{"event:first", "listening", "done"}));
  EXPECT_FALSE(client.listening());
}

TEST(EventChannelTest, NothingIsDeliveredOnceTheMessengerIsGone) {
  // Held by pointer so it can be destroyed ahead of the channel and the client, the reverse of
  // what scope order would do.
  auto messenger = std::make_unique<Messenger>();
  Stream stream;
  stream.channel = EventChannel::Create(*messenger, kStream, Codec());
  stream.channel->SetStreamHandlers(&Stream::Listen, &Stream::Cancel, &stream);
  auto client = std::make_unique<EventChannelClient>(*messenger, kStream, Codec());
  Received received;
  received.Attach(*client, Value());
  ASSERT_TRUE(RunUntil([&] { return received.log.size() == 2; }));
  messenger.reset();
  // The channel still exists but has nothing to send through, and must report that by returning
  // false. The resets that follow check that both ends can also be destroyed after their
  // messenger.
  EXPECT_FALSE(stream.channel->SendEvent("late"));
  client.reset();
  stream.channel.reset();
  RunPending();
  EXPECT_EQ(received.log.size(), 2u);
}

}  // namespace
}  // namespace tarnivex::engine
