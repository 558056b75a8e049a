// Request bodies in memory: each in pages of its own, all of them together
// within one budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace localdeploy {

// The bytes of every body being read at once, and their limit. Past it a
// body is refused for a while rather than let many large bodies at once
// take the machine's memory. The first `untaxed` bytes of each body are
// outside it: what each serving thread holds of them is bounded by the
// threads already, and the requests that matter (a publish, a stop, a
// status query) are that small, so that bodies held back by their clients
// cannot take the budget from them.
class BodyBudget {
 public:
  BodyBudget(std::size_t limit, std::size_t untaxed) : limit_(limit), untaxed_(untaxed) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // False, and nothing taken, when n more bytes would pass the limit.
  bool Take(std::size_t n);
  void Give(std::size_t n) { held_.fetch_sub(n); }
  std::size_t untaxed() const { return untaxed_; }

 private:
  const std::size_t limit_;
  const std::size_t untaxed_;
  std::atomic<std::size_t> held_{0};
};

// The body of one request, in pages of its own: what was read goes back to
// the system when the request is done, whatever the allocator would keep.
// Only the pages written are ever resident.
class BodyBuffer {
 public:
  // At most max bytes, taken from budget, which must outlive the buffer.
  BodyBuffer(std::size_t max, BodyBudget* budget);
  ~BodyBuffer();
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // False when the bytes pass this body's limit or the budget.
  bool Append(const char* data, std::size_t n);
  std::size_t size() const { return size_; }
  // Whether the bodies of other requests took what this one needed.
  bool busy() const { return busy_; }
  std::string_view view() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  std::size_t max_;
  BodyBudget* budget_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t taken_ = 0;  // of the budget
  bool busy_ = false;
};

}  // namespace localdeploy
