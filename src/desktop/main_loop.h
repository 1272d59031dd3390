// The main thread's work queue. GTK objects live only on the thread that runs the main loop;
// every other task hands its window, tray and icon work to that thread through a MainLoop.
//
// Post queues a function without waiting. PostAndWait queues one and waits for it to have run,
// at most `limit`; it fails at once, without queueing, when the loop has ended, and a waiter
// whose function was still queued when the loop ended is released at once with an error (the
// function is then dropped, never run). Functions run in the order they were posted.
//
// Thread safety: Post, PostAndWait and Ended from any thread; Run and Quit as stated below.
// Never call PostAndWait from the loop's own thread (it would wait for itself): that call fails
// at once. Never wait for the main thread while holding a lock the main thread may take.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace movra::desktop {

inline constexpr std::string_view kLoopEnded = "main loop has ended";
inline constexpr std::string_view kLoopTimeout = "main loop did not run the function in time";
inline constexpr std::string_view kLoopSelfWait = "main loop cannot wait for itself";

class MainLoop {
 public:
  // Over `context` (a reference is taken); nullptr: the calling thread's default main context,
  // which is GTK's when the loop runs GTK.
  explicit MainLoop(GMainContext* context = nullptr);
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues fn; false (fn dropped) when the loop has ended.
  bool Post(std::function<void()> fn);
  // Queues fn and waits until it has run, at most `limit`.
  core::Status PostAndWait(std::function<void()> fn, std::chrono::milliseconds limit);

  // Runs the loop on the calling thread, which becomes the main thread, until Quit. Once only.
  void Run();
  // Ends Run after the function now running; queued functions are dropped and their waiters
  // released. From any thread; later calls do nothing.
  void Quit();
  bool Ended() const;
  // True on the thread inside Run.
  bool OnLoopThread() const;

 private:
  struct Item;
  static gboolean Dispatch(gpointer self);
  void Drain();
  void Schedule();

  GMainContext* context_;
  GMainLoop* loop_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Item>> queue_;
  bool scheduled_ = false;
  GSource* source_ = nullptr;  // the attached dispatch, while scheduled
  bool ended_ = false;
  bool quit_requested_ = false;
  std::thread::id loop_thread_;
};

}  // namespace movra::desktop
