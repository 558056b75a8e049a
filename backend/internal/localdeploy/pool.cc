#include "internal/localdeploy/pool.h"

#include <system_error>
#include <utility>

namespace localdeploy {

WorkerPool::WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_exit)
    : max_workers_(max_workers), idle_exit_(idle_exit) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Enqueue(std::function<void()> job) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) return false;
    ended.swap(ended_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_.size() < max_workers_) {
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
    const bool woken = cv_.wait_for(lock, idle_exit_, [&] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {
      // Idle for long: the handle goes to the next Enqueue to be joined.
      // At shutdown, the handle is already Shutdown's.
      if (!woken && !stop_) {
        ended_.push_back(std::move(*self));
        threads_.erase(self);
      }
      return;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace localdeploy
