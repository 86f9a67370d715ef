#include "client_test_support/gate.h"

#include <utility>

namespace tarnivex::client::testing {

std::shared_ptr<Gate> Gate::Opened() {
  auto gate = Closed();
  gate->open_ = true;
  return gate;
}

std::shared_ptr<Gate> Gate::Closed() {
  return std::shared_ptr<Gate>(new Gate());
}

void Gate::Open() {
  open_ = true;
  if (waiter_)
    Schedule();
}

void Gate::Schedule() {
  if (scheduled_)
    return;
  scheduled_ = true;
  // The idle source keeps the gate alive; the frame it resumes is looked up
  // only when it runs, so a frame destroyed meanwhile is never touched.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        auto& gate = *static_cast<std::shared_ptr<Gate>*>(data);
        gate->scheduled_ = false;
        if (auto waiter = std::exchange(gate->waiter_, {})) {
          auto run = std::exchange(gate->run_, nullptr);
          detail::Resume(waiter, std::move(run));
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Gate>(shared_from_this()),
      [](gpointer data) { delete static_cast<std::shared_ptr<Gate>*>(data); });
}

}  // namespace tarnivex::client::testing
