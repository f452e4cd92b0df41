#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace qx::engine {

// A thread that tells whether its body has returned, so an owner can join it without waiting.
class OwnedThread {
 public:
  OwnedThread() = default;
  // Starts body on a new thread; throws std::system_error when no thread can be started.
  explicit OwnedThread(std::function<void()> body);
  OwnedThread(OwnedThread&&) noexcept = default;
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread() { join(); }

  bool joinable() const { return thread_.joinable(); }
  bool finished() const { return !done_ || done_->load(std::memory_order_acquire); }
  void join();

 private:
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> done_;
};

// The threads of one owner: started, reaped once they finish, and all joined when the set
// goes. Nothing is detached, so no thread outlives the state it works on.
class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet() { join_all(); }

  // False when the thread could not be started (the body is dropped).
  bool spawn(std::function<void()> body);
  // Takes over a running thread.
  void adopt(OwnedThread thread);
  // Joins the threads that have finished; returns how many still run.
  std::size_t reap();
  void join_all();

 private:
  std::mutex mu_;
  std::list<OwnedThread> threads_;
};

}  // namespace qx::engine
