// One call in its authorization per caller and per uid, and the departures
// the bus reports.
#include "caller_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarnivex::vpnd {
namespace {

constexpr uid_t kUser = 1000, kOtherUser = 1001;

// Admitted the way the bus layer admits: the caller's place, then its uid's.
std::shared_ptr<CallerGate::Admission> admit(CallerGate& gate, const std::string& caller,
                                             uid_t uid) {
  auto admission = gate.enter(caller);
  if (admission && !gate.bindUser(*admission, uid)) {
    return nullptr;
  }
  return admission;
}

TEST(CallerGate, ACallerHasOneCallAtATimeAndGetsItsPlaceBackOnRelease) {
  CallerGate gate;
  auto first = gate.enter(":1.5");
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate.enter(":1.5")) << "second call of the same caller";
  EXPECT_TRUE(gate.enter(":1.6")) << "another caller";
  first->release();
  EXPECT_TRUE(gate.enter(":1.5"));
}

TEST(CallerGate, AUserHasOneCallAtATimeWhateverTheConnection) {
  CallerGate gate;
  auto first = admit(gate, ":1.5", kUser);
  ASSERT_TRUE(first);
  EXPECT_FALSE(admit(gate, ":1.6", kUser));
  EXPECT_TRUE(admit(gate, ":1.7", kOtherUser));
  // The refused call gave its caller's place back, and took nothing of the
  // holder's: the uid stays taken until the holder is done.
  EXPECT_TRUE(gate.enter(":1.6"));
  EXPECT_FALSE(admit(gate, ":1.8", kUser));
  first.reset();  // going away releases too
  EXPECT_TRUE(admit(gate, ":1.8", kUser));
}

TEST(CallerGate, AReleasedAdmissionCannotTakeAUidAnyMore) {
  CallerGate gate;
  auto late = gate.enter(":1.5");
  ASSERT_TRUE(late);
  late->release();
  EXPECT_FALSE(gate.bindUser(*late, kUser));
  EXPECT_TRUE(admit(gate, ":1.6", kUser)) << "the uid was left free";
}

TEST(CallerGate, ADepartureCancelsOnlyThatCallersCall) {
  CallerGate gate;
  auto leaving = admit(gate, ":1.5", kUser);
  auto staying = admit(gate, ":1.6", kOtherUser);
  ASSERT_TRUE(leaving && staying);
  gate.callerLeft(":1.5");
  gate.callerLeft(":1.99");  // nobody's call
  EXPECT_TRUE(leaving->callerLeft().isCancelled());
  EXPECT_FALSE(staying->callerLeft().isCancelled());
  // A departure after the release reaches nothing: the place is free.
  staying->release();
  gate.callerLeft(":1.6");
  EXPECT_FALSE(staying->callerLeft().isCancelled());
}

TEST(CallerGate, AdmissionsMayOutliveTheGate) {
  std::shared_ptr<CallerGate::Admission> admission;
  {
    CallerGate gate;
    admission = admit(gate, ":1.5", kUser);
    ASSERT_TRUE(admission);
  }
  admission->release();
  admission.reset();
}

// Workers release their calls while the main loop admits new ones and
// reports departures, as the service does.
TEST(CallerGateThreads, WorkersReleaseWhileTheBusAdmitsAndReportsDepartures) {
  CallerGate gate;
  constexpr int kWorkers = 4, kRounds = 500;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&gate, w] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string caller = ":1." + std::to_string(w * kRounds + round);
        auto admission = admit(gate, caller, static_cast<uid_t>(w));
        ASSERT_TRUE(admission) << caller;
        admission->release();
      }
    });
  }
  for (int round = 0; round < kWorkers * kRounds; ++round) {
    gate.callerLeft(":1." + std::to_string(round));
  }
  for (std::thread& worker : workers) {
    worker.join();
  }
  for (int w = 0; w < kWorkers; ++w) {
    EXPECT_TRUE(admit(gate, ":2." + std::to_string(w), static_cast<uid_t>(w)))
        << "uid " << w << " was left taken";
  }
}

}  // namespace
}  // namespace tarnivex::vpnd
