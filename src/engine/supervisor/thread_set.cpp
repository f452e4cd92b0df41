/*
 * Each OwnedThread runs its body and then sets a shared done flag, which finished reads without
 * blocking. A ThreadSet keeps its threads in a list under a mutex, so reap joins only those whose
 * flag is set and join_all joins the rest.
 */
#include "engine/supervisor/thread_set.h"

#include <system_error>
#include <utility>

namespace qx::engine {

OwnedThread::OwnedThread(std::function<void()> body)
    : done_(std::make_shared<std::atomic<bool>>(false)) {
  // The lambda holds its own share of the flag, so the flag stays valid when the OwnedThread is
  // moved.
  thread_ = std::thread([body = std::move(body), done = done_] {
    body();
    done->store(true, std::memory_order_release);
  });
}

OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    // Joins the thread held before taking over, because assigning to a joinable std::thread
    // terminates the program.
    join();
    thread_ = std::move(other.thread_);
    done_ = std::move(other.done_);
  }
  return *this;
}

void OwnedThread::join() {
  if (thread_.joinable()) thread_.join();
}

bool ThreadSet::spawn(std::function<void()> body) {
  try {
    adopt(OwnedThread(std::move(body)));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ThreadSet::adopt(OwnedThread thread) {
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(thread));
}

std::size_t ThreadSet::reap() {
  std::list<OwnedThread> finished;
  std::size_t running = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished()) {
        auto next = std::next(it);
        finished.splice(finished.end(), threads_, it);
        it = next;
      } else {
        ++it;
        ++running;
      }
    }
  }
  // Joined outside the lock: a finished thread may still be on its way out.
  finished.clear();
  return running;
}

void ThreadSet::join_all() {
  for (;;) {
    std::list<OwnedThread> all;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return;
      all.swap(threads_);
    }
    // Threads joined here may adopt further threads into the set; the loop takes those too.
    all.clear();
  }
}

}  // namespace qx::engine
