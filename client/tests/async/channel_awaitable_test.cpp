// Method calls awaited over real engine channels, both ends on this loop.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "async/channel_awaitable.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "async_test_support.h"
#include "messenger.h"
#include "method_channel.h"
#include "support/main_loop_wait.h"

namespace tarnivex::client {
namespace {

using engine::MethodResponse;
using engine::Value;
using engine::ValueList;
using engine::ValueMap;
using tarnivex::testing::RunPending;
using tarnivex::testing::RunUntil;
using testing::Outcome;
using testing::SpawnCapturing;

// Sends method calls from tasks to a handler on the same messenger and checks how the answers come
// back. A call goes from the client through the codec to Responder, and its answer resumes the
// awaiting task from a later turn of the main loop, so tests must run the loop before they look at
// an outcome. Error and not-implemented answers arrive as a MethodResponse of that kind, not as
// exceptions. The last test holds an answer back until the asking task is gone.
constexpr char kChannel[] = "test/async";

// "echo" answers its arguments, "fail" an error, "later" is kept for the
// test to answer; anything else is not implemented.
struct Responder {
  std::vector<std::shared_ptr<engine::MethodCall>> kept;

  static void Handle(engine::MethodChannel*, std::shared_ptr<engine::MethodCall> call, void* data) {
    auto* self = static_cast<Responder*>(data);
    if (call->name() == "echo") {
      call->RespondSuccess(call->arguments());
    } else if (call->name() == "fail") {
      call->RespondError("E_BUSY", "Busy.", Value(ValueList{1, "two"}));
    } else if (call->name() == "later") {
      // Holding the shared pointer keeps the call answerable after the handler returns, so the
      // test picks the moment of the answer.
      self->kept.push_back(std::move(call));
    } else {
      call->RespondNotImplemented();
    }
  }
};

class ChannelAwaitableTest : public ::testing::Test {
 protected:
  ChannelAwaitableTest()
      : codec_(std::make_shared<const engine::StandardMethodCodec>()),
        host_(engine::MethodChannel::Create(messenger_, kChannel, codec_)),
        client_(messenger_, kChannel, codec_) {
    host_->SetMethodCallHandler(&Responder::Handle, &responder_);
  }

  // Members are destroyed in reverse order, so both channel ends go before the responder, codec
  // and messenger they were set up with.
  engine::Messenger messenger_;
  std::shared_ptr<const engine::StandardMethodCodec> codec_;
  Responder responder_;
  std::shared_ptr<engine::MethodChannel> host_;
  engine::MethodChannelClient client_;
};

TEST_F(ChannelAwaitableTest, AnswersReachTheTask) {
  const Value arguments(ValueMap{{"environment", "pilot"}, {"n", 7}});
  struct Case {
    const char* method;
    MethodResponse::Kind kind;
  };
  for (const Case& c :
       {Case{"echo", MethodResponse::Kind::kSuccess}, Case{"fail", MethodResponse::Kind::kError},
        Case{"unknown", MethodResponse::Kind::kNotImplemented}}) {
    SCOPED_TRACE(c.method);
    TaskScope scope;
    Outcome<MethodResponse> out;
    SpawnCapturing(scope, InvokeMethod(client_, c.method, arguments), out);
    EXPECT_FALSE(out.done);  // the answer comes later, from the loop
    // The outcome may be read only once done is set, hence ASSERT rather than EXPECT.
    ASSERT_TRUE(RunUntil([&] { return out.done; }));
    ASSERT_TRUE(out.value.has_value()) << out.error_message();
    EXPECT_EQ(out.value->kind, c.kind);
    if (c.kind == MethodResponse::Kind::kSuccess) {
      EXPECT_EQ(out.value->result, arguments);
    }
    if (c.kind == MethodResponse::Kind::kError) {
      EXPECT_EQ(out.value->error.code, "E_BUSY");
      EXPECT_EQ(out.value->error.message, "Busy.");
      EXPECT_EQ(out.value->error.details, Value(ValueList{1, "two"}));
    }
  }
}

TEST_F(ChannelAwaitableTest, DestroyedTaskIgnoresItsLateAnswer) {
  // scope comes after answers, so it is destroyed first and takes the task's frame with it while
  // the counter still exists.
  struct Owner {
    int answers = 0;
    TaskScope scope;
  };
  auto call = [](Owner* owner, engine::MethodChannelClient* client, bool* resumed) -> Task<void> {
    MethodResponse response = co_await InvokeMethod(*client, "later", Value());
    *resumed = true;
    ++owner->answers;
  };
  // This flag lives outside Owner so that it can still be read after the owner is freed.
  bool resumed = false;
  auto owner = std::make_unique<Owner>();
  owner->scope.Spawn(call(owner.get(), &client_, &resumed), "late call");
  // The call must have reached the handler before the owner goes; otherwise there would be no kept
  // call to answer late.
  ASSERT_TRUE(RunUntil([&] { return !responder_.kept.empty(); }));
  owner.reset();
  responder_.kept.front()->RespondSuccess("late");
  RunPending();  // ASan would catch a resume of the freed frame or owner
  EXPECT_FALSE(resumed);

  // The channel still works for a task that is alive.
  TaskScope scope;
  Outcome<MethodResponse> out;
  SpawnCapturing(scope, InvokeMethod(client_, "echo", "still here"), out);
  ASSERT_TRUE(RunUntil([&] { return out.done; }));
  EXPECT_EQ(out.value->result, Value("still here"));
}

}  // namespace
}  // namespace tarnivex::client
