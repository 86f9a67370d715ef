#include "messenger.h"

#include <deque>
#include <map>
#include <utility>

namespace tarnivex::engine {

namespace detail {

// Shared by the messenger (owner), its links, replies in flight and the
// queue's idle source (weakly). Handlers are touched on the main thread only;
// the queue is guarded, since replies arrive from any thread.
struct MessengerCore : std::enable_shared_from_this<MessengerCore> {
  explicit MessengerCore(GMainContext* main_context)
      : context(g_main_context_ref(main_context ? main_context : g_main_context_default())) {}
  ~MessengerCore() {
    if (source) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    g_main_context_unref(context);
  }

  bool Enqueue(std::function<void()> work) {
    std::lock_guard lock(mutex);
    if (!alive)
      return false;
    queue.push_back(std::move(work));
    if (!source) {
      source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_name(source, "tarnivex-engine-messenger");
      g_source_set_callback(
          source, &MessengerCore::Dispatch, new std::weak_ptr<MessengerCore>(weak_from_this()),
          [](gpointer data) { delete static_cast<std::weak_ptr<MessengerCore>*>(data); });
      g_source_attach(source, context);
    }
    return true;
  }

  // Runs what is queued now, in order; work queued meanwhile waits for the
  // next dispatch, so a burst of sends cannot starve the rest of the loop.
  static gboolean Dispatch(gpointer data) {
    auto core = static_cast<std::weak_ptr<MessengerCore>*>(data)->lock();
    if (!core)
      return G_SOURCE_REMOVE;
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(core->mutex);
      batch.swap(core->queue);
    }
    while (!batch.empty()) {
      auto work = std::move(batch.front());
      batch.pop_front();
      if (core->Alive())
        work();
    }
    std::lock_guard lock(core->mutex);
    if (!core->queue.empty() && core->alive)
      return G_SOURCE_CONTINUE;
    if (core->source) {
      g_source_unref(core->source);
      core->source = nullptr;
    }
    return G_SOURCE_REMOVE;
  }

  bool Alive() {
    std::lock_guard lock(mutex);
    return alive;
  }

  // Called by the owner on the main thread. Queued work is destroyed outside
  // the lock: it may hold replies whose destructors enqueue.
  void Shutdown() {
    std::deque<std::function<void()>> dropped;
    std::map<std::string, MessageHandler> dropped_handlers[2];
    {
      std::lock_guard lock(mutex);
      alive = false;
      dropped.swap(queue);
      if (source) {
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
      }
    }
    dropped_handlers[0].swap(handlers[0]);
    dropped_handlers[1].swap(handlers[1]);
  }

  GMainContext* context;
  std::mutex mutex;
  bool alive = true;
  std::deque<std::function<void()>> queue;
  GSource* source = nullptr;
  std::map<std::string, MessageHandler> handlers[2];
};

}  // namespace detail

namespace {
int SideIndex(Side side) {
  return side == Side::kHost ? 0 : 1;
}
}  // namespace

MessageReply::MessageReply(std::weak_ptr<detail::MessengerCore> core, Deliver deliver)
    : core_(std::move(core)), deliver_(std::move(deliver)) {}

MessageReply::~MessageReply() {
  Send({});
}

bool MessageReply::Send(Bytes reply) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (answered_)
      return false;
    answered_ = true;
    deliver = std::move(deliver_);
  }
  if (!deliver)
    return true;
  if (auto core = core_.lock()) {
    core->Enqueue([deliver = std::move(deliver), reply = std::move(reply)]() mutable {
      deliver(std::move(reply));
    });
  }
  return true;
}

bool MessengerLink::alive() const {
  auto core = core_.lock();
  return core && core->Alive();
}

void MessengerLink::SetMessageHandler(Side side, const std::string& channel,
                                      MessageHandler handler) const {
  auto core = core_.lock();
  if (!core || !core->Alive())
    return;
  auto& handlers = core->handlers[SideIndex(side)];
  if (handler) {
    handlers[channel] = std::move(handler);
  } else {
    // Moved out first: the handler being removed may be the one running.
    auto it = handlers.find(channel);
    if (it == handlers.end())
      return;
    MessageHandler removed = std::move(it->second);
    handlers.erase(it);
  }
}

bool MessengerLink::Send(Side to, const std::string& channel, Bytes message,
                         ReplyHandler on_reply) const {
  auto core = core_.lock();
  if (!core)
    return false;
  std::weak_ptr<detail::MessengerCore> weak = core;
  return core->Enqueue(
      [weak, to, channel, message = std::move(message), on_reply = std::move(on_reply)]() mutable {
        auto core = weak.lock();
        if (!core)
          return;
        auto reply = std::make_shared<MessageReply>(weak, std::move(on_reply));
        auto& handlers = core->handlers[SideIndex(to)];
        auto it = handlers.find(channel);
        if (it == handlers.end()) {
          reply->Send({});
          return;
        }
        // A copy: the handler may replace or remove itself while it runs.
        MessageHandler handler = it->second;
        handler(message, std::move(reply));
      });
}

bool MessengerLink::Post(std::function<void()> work) const {
  auto core = core_.lock();
  return core && core->Enqueue(std::move(work));
}

Messenger::Messenger(GMainContext* context)
    : core_(std::make_shared<detail::MessengerCore>(context)) {}

Messenger::~Messenger() {
  core_->Shutdown();
}

}  // namespace tarnivex::engine
