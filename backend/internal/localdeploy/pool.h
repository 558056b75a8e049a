// Serving threads that come with the demand and go when idle. Every followed
// service holds a log stream, and so a thread, open for the length of its
// publish: a fixed handful of threads would leave the later streams of a
// publish of many services waiting. A few threads are kept in reserve for
// jobs that are sure to be quick (a request that came whole): whatever
// holds the others, streams or clients that are slow to send their bodies,
// a publish, a stop or a status query still finds a thread.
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
  // At most max_workers threads, reserve of them only for quick jobs; one
  // with nothing to do for idle_exit ends, so that a burst of streams does
  // not leave its threads behind.
  WorkerPool(std::size_t max_workers, std::size_t reserve, std::chrono::milliseconds idle_exit);
  // Shuts down.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job on a worker, a new one when none is idle and the pool is below
  // its size; quick jobs go first and may take the reserve, the others wait
  // while all but the reserve run jobs like them. False once the pool has
  // shut down: the job is dropped, and whatever it owns is the caller's to
  // release.
  bool Enqueue(std::function<void()> job, bool quick);

  // Refuses new jobs, lets the queued and running ones finish and joins
  // every worker. Idempotent.
  void Shutdown();

 private:
  void work(std::list<std::thread>::iterator self);
  // Whether a worker can take a job now; mu_ is held.
  bool runnableLocked() const;
  std::size_t runnableCountLocked() const;

  const std::size_t max_workers_;
  const std::size_t max_slow_;  // jobs that are not quick, running at once
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> quick_;
  std::deque<std::function<void()>> slow_;
  std::size_t slow_running_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // idle workers that left, to be joined
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace localdeploy
