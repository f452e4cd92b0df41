#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qx::core {

// Why a receive gave no value: nothing arrived in time, or every sender is gone and the
// queue is empty.
enum class RecvError { Timeout, Closed };

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side of an unbounded channel between threads. Copies share the channel; the
// receiver sees it close once the last copy is gone. A send never waits.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { attach(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // False when the receiver is gone (the value is dropped) or this sender is empty.
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Lets go of the channel now rather than at destruction.
  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    attach();
  }
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving side. Values queued before the last sender went away are still
// delivered; only then does the channel report Closed.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Waits for the next value; Closed once every sender is gone and nothing is queued.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mu);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take(lock);
  }

  std::expected<T, RecvError> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(state_->mu);
    if (!state_->ready.wait_for(lock, timeout,
                                [&] { return !state_->queue.empty() || state_->senders == 0; })) {
      return std::unexpected(RecvError::Timeout);
    }
    return take(lock);
  }

  // Never waits: Timeout stands for "nothing queued right now".
  std::expected<T, RecvError> try_recv() {
    std::unique_lock lock(state_->mu);
    if (state_->queue.empty() && state_->senders != 0) return std::unexpected(RecvError::Timeout);
    return take(lock);
  }

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->queue.clear();
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (state_->queue.empty()) return std::unexpected(RecvError::Closed);
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qx::core
