#include "internal/localdeploy/pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace localdeploy {

WorkerPool::WorkerPool(std::size_t max_workers, std::size_t reserve,
                       std::chrono::milliseconds idle_exit)
    : max_workers_(max_workers),
      max_slow_(max_workers - std::min(reserve, max_workers - 1)),
      idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::runnableLocked() const {
  return !quick_.empty() || (!slow_.empty() && slow_running_ < max_slow_);
}

std::size_t WorkerPool::runnableCountLocked() const {
  return quick_.size() + std::min(slow_.size(), max_slow_ - std::min(slow_running_, max_slow_));
}

bool WorkerPool::Enqueue(std::function<void()> job, bool quick) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    ended.swap(ended_);
    (quick ? quick_ : slow_).push_back(std::move(job));
    if (runnableCountLocked() > idle_ && threads_.size() < max_workers_) {
      try {
        // The worker starts by taking mu_, after its handle is in place.
        const auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { work(self); });
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a running one.
        threads_.pop_back();
        cv_.notify_one();
      }
    } else {
      cv_.notify_one();
    }
  }
  // Idle workers that ended are joined outside the lock they leave.
  for (std::thread& t : ended) t.join();
  return true;
}

void WorkerPool::Shutdown() {
  std::list<std::thread> threads;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    threads.swap(threads_);
    ended.swap(ended_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
  for (std::thread& t : ended) t.join();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    // At shutdown the queued jobs still run: each owns a connection.
    const bool woken = cv_.wait_for(lock, idle_exit_, [&] {
      return runnableLocked() || (stop_ && quick_.empty() && slow_.empty());
    });
    --idle_;
    if (!runnableLocked()) {
      // Idle for long: the handle goes to the next Enqueue to be joined.
      // At shutdown, the handle is already Shutdown's.
      if (!woken && !stop_) {
        ended_.push_back(std::move(*self));
        threads_.erase(self);
      }
      if (!stop_ || (quick_.empty() && slow_.empty())) return;
      continue;
    }
    const bool quick = !quick_.empty();
    std::deque<std::function<void()>>& from = quick ? quick_ : slow_;
    std::function<void()> job = std::move(from.front());
    from.pop_front();
    if (!quick) ++slow_running_;
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    if (!quick) {
      --slow_running_;
      // A slow job that waited for this one's place.
      if (!slow_.empty()) cv_.notify_one();
    }
  }
}

}  // namespace localdeploy
