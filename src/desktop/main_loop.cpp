#include "desktop/main_loop.h"

#include <condition_variable>
#include <utility>
#include <vector>

namespace movra::desktop {

struct MainLoop::Item {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  enum State { kQueued, kRan, kDropped } state = kQueued;

  void Finish(State s) {
    std::lock_guard lock(mu);
    state = s;
    cv.notify_all();
  }
};

MainLoop::MainLoop(GMainContext* context)
    : context_(context != nullptr ? g_main_context_ref(context)
                                  : g_main_context_ref_thread_default()),
      loop_(g_main_loop_new(context_, FALSE)) {}

MainLoop::~MainLoop() {
  Quit();
  // A dispatch still attached would call into this object: take it off the context. Only our own
  // source: the context's other sources belong to others.
  GSource* pending = nullptr;
  {
    std::lock_guard lock(mu_);
    pending = std::exchange(source_, nullptr);
  }
  if (pending != nullptr) {
    g_source_destroy(pending);
    g_source_unref(pending);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

bool MainLoop::Post(std::function<void()> fn) {
  auto item = std::make_shared<Item>();
  item->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(item));
  }
  Schedule();
  return true;
}

core::Status MainLoop::PostAndWait(std::function<void()> fn, std::chrono::milliseconds limit) {
  if (OnLoopThread()) return core::Fail(std::string(kLoopSelfWait));
  auto item = std::make_shared<Item>();
  item->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    if (ended_) return core::Fail(std::string(kLoopEnded));
    queue_.push_back(item);
  }
  Schedule();
  std::unique_lock lock(item->mu);
  if (!item->cv.wait_for(lock, limit, [&] { return item->state != Item::kQueued; })) {
    // Too late: the function may still run later, but nobody waits for it.
    return core::Fail(std::string(kLoopTimeout));
  }
  if (item->state == Item::kDropped) return core::Fail(std::string(kLoopEnded));
  return core::Ok();
}

void MainLoop::Schedule() {
  {
    std::lock_guard lock(mu_);
    if (scheduled_ || ended_) return;
    scheduled_ = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainLoop::Dispatch, this, nullptr);
  {
    std::lock_guard lock(mu_);
    if (source_ != nullptr) g_source_unref(source_);
    source_ = g_source_ref(source);
  }
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean MainLoop::Dispatch(gpointer self) {
  static_cast<MainLoop*>(self)->Drain();
  return G_SOURCE_REMOVE;
}

void MainLoop::Drain() {
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    scheduled_ = false;
    if (source_ != nullptr) {
      g_source_unref(source_);
      source_ = nullptr;
    }
    // What was queued when this dispatch began; later posts schedule a dispatch of their own, so
    // the loop's other sources get their turn in between.
    count = queue_.size();
  }
  for (; count > 0; --count) {
    std::shared_ptr<Item> item;
    {
      // One at a time from the queue, so that a Quit from inside a function (or from another
      // thread while one runs) finds every function that has not started and releases its waiter.
      std::lock_guard lock(mu_);
      if (ended_ || queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    item->fn();
    item->fn = nullptr;
    item->Finish(Item::kRan);
  }
}

void MainLoop::Run() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    loop_thread_ = std::this_thread::get_id();
  }
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  g_main_context_pop_thread_default(context_);
  Quit();
  std::lock_guard lock(mu_);
  loop_thread_ = {};
}

void MainLoop::Quit() {
  std::deque<std::shared_ptr<Item>> dropped;
  {
    std::lock_guard lock(mu_);
    if (quit_requested_) return;
    quit_requested_ = true;
    ended_ = true;
    dropped.swap(queue_);
  }
  for (auto& item : dropped) item->Finish(Item::kDropped);
  // Through the context, so that a Quit that comes before Run has started still ends it.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  g_source_attach(source, context_);
  g_source_unref(source);
  g_main_loop_quit(loop_);
}

bool MainLoop::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool MainLoop::OnLoopThread() const {
  std::lock_guard lock(mu_);
  return loop_thread_ == std::this_thread::get_id();
}

}  // namespace movra::desktop
