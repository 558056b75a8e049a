// Serving threads that come with the demand and go when idle. Every followed
// service holds a log stream, and so a thread, open for the length of its
// publish: a fixed handful of threads would leave the later streams of a
// publish of many services waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace localdeploy {

class WorkerPool {
 public:
  // At most max_workers threads; one with nothing to do for idle_exit ends,
  // so that a burst of streams does not leave its threads behind.
  WorkerPool(std::size_t max_workers, std::chrono::milliseconds idle_exit);
  // Shuts down.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker, a new one when none is idle and the pool is below
  // its size. False once the pool has shut down: the job is dropped, and
  // whatever it owns is the caller's to release.
  bool Enqueue(std::function<void()> job);

  // Refuses new jobs, lets the queued and running ones finish and joins
  // every worker. Idempotent.
  void Shutdown();

 private:
  void work(std::list<std::thread>::iterator self);

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // idle workers that left, to be joined
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace localdeploy
