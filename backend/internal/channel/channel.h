// Unbuffered channels and a wait-for-all counter for the log pipelines.
//
// A Chan is a rendezvous: Send returns only once a receiver has taken the
// value, so a producer never runs ahead of the consumer that prints. Each
// channel is closed exactly once, by the task that ends it; a receiver may
// also close it to release a producer that is blocked in Send.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace channel {

template <typename T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver has taken the value. Returns false when the
  // channel was closed before that happened; the value is then dropped.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [&] { return !slot_.has_value() || closed_; });
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const std::uint64_t ticket = ++sent_;
    // Woken after the unlock, the receiver does not run into the lock still
    // held here. The sender is inside Send, so the channel is alive.
    lock.unlock();
    offered_.notify_one();
    lock.lock();
    taken_cv_.wait(lock, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // Blocks until a value arrives or the channel is closed (nullopt).
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lock(mu_);
    offered_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_.has_value()) return std::nullopt;
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    ++taken_;
    // Under the lock: once its sender returns, the channel may be destroyed.
    // Only the sender whose value this was waits for taken_cv_, unless an
    // earlier one has not woken yet, so all of them are woken.
    taken_cv_.notify_all();
    free_.notify_one();
    return out;
  }

  // Idempotent; a value offered but not yet taken is dropped.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    slot_.reset();
    free_.notify_all();
    offered_.notify_all();
    taken_cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable free_;      // the slot emptied: a sender may offer
  std::condition_variable offered_;   // a value waits in the slot
  std::condition_variable taken_cv_;  // a receiver took a value
  std::optional<T> slot_;
  bool closed_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

// Counts running tasks; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace channel
