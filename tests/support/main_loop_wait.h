// Runs a GLib main context from a test, in the three ways tests need: until
// what the test waits for has happened, through what is already queued, or
// for a set span (to see that nothing happens within it).
//
// A wait for something that should happen has one ceiling for every suite,
// generous on purpose: on a loaded machine the wait only takes longer, and a
// lost answer still fails the test instead of hanging it. A test that needs
// a short limit to prove its point runs the loop for that span instead.
// Header-only, on GLib alone, so any test program can include it.
#pragma once

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace tarnivex::testing {

// How long a test waits for something that should happen before it fails.
inline constexpr std::chrono::seconds kWaitCeiling{60};

namespace main_loop_wait_detail {

// What a wait looks at may change without any source of the context firing
// (a file another process writes, a socket, a flag set on another thread),
// so a blocked iteration is woken at least this often to look again.
inline constexpr std::chrono::milliseconds kRecheckInterval{10};

// Something may always be ready (an animation's frames): letting the queue
// run stops after this many rounds however much is left.
inline constexpr int kPendingRounds = 1000;

// The context to run, referenced while it runs: the one given, or else the
// thread's default one (the global default where none was pushed).
class ContextRef {
 public:
  explicit ContextRef(GMainContext* context)
      : context_(context != nullptr ? g_main_context_ref(context)
                                    : g_main_context_ref_thread_default()) {}
  ~ContextRef() { g_main_context_unref(context_); }
  ContextRef(const ContextRef&) = delete;
  ContextRef& operator=(const ContextRef&) = delete;

  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// A timeout on the context that fires every `interval` for as long as it
// lives, so that a blocking iteration returns at least that often.
class WakeUp {
 public:
  WakeUp(GMainContext* context, std::chrono::milliseconds interval)
      : source_(g_timeout_source_new(static_cast<guint>(interval.count()))) {
    g_source_set_callback(
        source_, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(source_, context);
  }
  ~WakeUp() {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

 private:
  GSource* source_;
};

// Blocks in the context's iterations until `done` holds or `limit` has
// passed; `done` is looked at after every iteration. True when it held.
inline bool IterateUntil(GMainContext* context, const std::function<bool()>& done,
                         std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const WakeUp wake_up(context, std::min(kRecheckInterval, limit));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    g_main_context_iteration(context, TRUE);
  }
  return true;
}

}  // namespace main_loop_wait_detail

// Runs the context (by default the thread's default one) until `done`
// holds, for at most kWaitCeiling. True when it held.
inline bool RunUntil(const std::function<bool()>& done, GMainContext* context = nullptr) {
  const main_loop_wait_detail::ContextRef owned(context);
  return main_loop_wait_detail::IterateUntil(owned.get(), done, kWaitCeiling);
}

// Runs the context for `span`, whatever happens meanwhile: for a test that
// shows something does not happen within it.
inline void RunFor(std::chrono::milliseconds span, GMainContext* context = nullptr) {
  const main_loop_wait_detail::ContextRef owned(context);
  main_loop_wait_detail::IterateUntil(
      owned.get(), [] { return false; }, span);
}

// Runs what is ready on the context now, and whatever that makes ready in
// turn, without waiting for anything that is not.
inline void RunPending(GMainContext* context = nullptr) {
  const main_loop_wait_detail::ContextRef owned(context);
  const auto deadline = std::chrono::steady_clock::now() + kWaitCeiling;
  for (int round = 0;
       round < main_loop_wait_detail::kPendingRounds && std::chrono::steady_clock::now() < deadline;
       ++round) {
    if (!g_main_context_iteration(owned.get(), FALSE)) {
      return;
    }
  }
}

}  // namespace tarnivex::testing
