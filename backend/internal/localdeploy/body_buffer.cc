#include "internal/localdeploy/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace localdeploy {

bool BodyBudget::Take(std::size_t n) {
  if (held_.fetch_add(n) + n > limit_) {
    held_.fetch_sub(n);
    return false;
  }
  return true;
}

BodyBuffer::BodyBuffer(std::size_t max, BodyBudget* budget)
    : max_(std::max<std::size_t>(max, 1)), budget_(budget) {
  void* p = mmap(nullptr, max_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (p != MAP_FAILED) data_ = static_cast<char*>(p);
}

BodyBuffer::~BodyBuffer() {
  if (data_ != nullptr) munmap(data_, max_);
  budget_->Give(taken_);
}

bool BodyBuffer::Append(const char* data, std::size_t n) {
  if (data_ == nullptr || n > max_ - size_) return false;
  // taken_ is always what of size_ lies past the untaxed start.
  const std::size_t due = std::max(size_ + n, budget_->untaxed()) - budget_->untaxed() - taken_;
  if (due > 0 && !budget_->Take(due)) {
    busy_ = true;
    return false;
  }
  taken_ += due;
  std::memcpy(data_ + size_, data, n);
  size_ += n;
  return true;
}

}  // namespace localdeploy
