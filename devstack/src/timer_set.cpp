#include "timer_set.h"

#include <glib.h>

namespace tarnivex::devstack {

struct TimerSet::Job {
  TimerSet* owner;
  Id id;
  GSource* source;
  std::function<void()> run;
};

TimerSet::~TimerSet() {
  // Destroying a source frees its job through the destroy notify.
  auto pending = std::move(pending_);
  for (const auto& [id, job] : pending) {
    GSource* source = job->source;
    g_source_destroy(source);
    g_source_unref(source);
  }
}

TimerSet::Id TimerSet::After(std::chrono::milliseconds delay, std::function<void()> run) {
  const Id id = nextId_++;
  const auto milliseconds = delay.count() < 0 ? 0 : delay.count();
  GSource* source = g_timeout_source_new(static_cast<guint>(milliseconds));
  auto* job = new Job{this, id, source, std::move(run)};
  g_source_set_callback(source, &TimerSet::Fire, job,
                        [](gpointer data) { delete static_cast<Job*>(data); });
  GMainContext* context = g_main_context_ref_thread_default();
  g_source_attach(source, context);
  g_main_context_unref(context);
  pending_.emplace(id, job);
  return id;
}

void TimerSet::Cancel(Id id) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) {
    return;
  }
  GSource* source = found->second->source;
  pending_.erase(found);
  g_source_destroy(source);
  g_source_unref(source);
}

int TimerSet::Fire(void* data) {
  auto* job = static_cast<Job*>(data);
  // Forgotten before it runs, so the job may schedule or cancel freely; the
  // source itself goes once this returns.
  job->owner->pending_.erase(job->id);
  g_source_unref(job->source);
  job->run();
  return G_SOURCE_REMOVE;
}

}  // namespace tarnivex::devstack
