// The caller's context handed down through the Deploy service calls. The
// program never cancels one; the flag exists so that a caller that wants to
// stop a long log stream has a way to say so.
#pragma once

#include <atomic>
#include <memory>

namespace deploy {

struct Context {
  std::shared_ptr<const std::atomic<bool>> cancelled;  // null: never cancelled

  static Context Background() { return {}; }
  bool Done() const { return cancelled != nullptr && cancelled->load(); }
};

}  // namespace deploy
