// An unbounded channel between threads: any number of senders, one receiver.
// Sends never block; the receiver waits without a limit or for a bounded
// time. Once the receiver is closed or dropped sends fail, and once every
// sender is gone the receiver drains what is left and then reports that the
// channel is disconnected.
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

namespace tovik_core::channel {

enum class RecvError {
  Empty,         // nothing arrived in time (or nothing is queued now)
  Disconnected,  // nothing is queued and nothing more can arrive
};

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_open = true;
};

}  // namespace detail

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues VALUE; false, with VALUE dropped, when the receiver is gone.
  bool send(T value) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_open) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void release() {
    if (!shared_) return;
    bool last;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    // The receiver may be waiting for a value that can no longer come.
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    shared_ = std::move(other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for the next value without a time limit.
  std::expected<T, RecvError> recv() { return wait_until(std::nullopt); }

  // Waits at most TIMEOUT for the next value.
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    using Seconds = std::chrono::duration<double>;
    // A timeout beyond the clock's range waits without a limit.
    if (Seconds(timeout) >= Seconds(Clock::time_point::max() - now))
      return wait_until(std::nullopt);
    return wait_until(now + std::chrono::ceil<Clock::duration>(timeout));
  }

  // The next value if one is queued now.
  std::expected<T, RecvError> try_recv() {
    return wait_until(std::chrono::steady_clock::time_point::min());
  }

  // Refuses further sends; values already queued can still be received. A
  // receive blocked on another thread wakes and, once nothing is queued,
  // reports the channel disconnected.
  void close() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_open = false;
    }
    shared_->ready.notify_all();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::expected<T, RecvError> wait_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!shared_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(shared_->mutex);
    const auto settled = [&] {
      return !shared_->queue.empty() || shared_->senders == 0 || !shared_->receiver_open;
    };
    if (!deadline)
      shared_->ready.wait(lock, settled);
    else
      shared_->ready.wait_until(lock, *deadline, settled);
    if (!shared_->queue.empty()) {
      T value = std::move(shared_->queue.front());
      shared_->queue.pop_front();
      return value;
    }
    if (shared_->senders == 0 || !shared_->receiver_open)
      return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Empty);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tovik_core::channel
