// The one place skiffd reaches into the HTTP library (cpp-httplib 0.11, as
// Debian ships it) beyond its public interface. The library's own server
// gives every connection a thread from the moment it is accepted and keeps
// it for the connection's keep-alive life; skiffd's connections instead wait
// for their request in a HeadWaiter, are read by deadline (DeadlineStream)
// and served once each by a WorkerPool. Of the library, the Gateway relies
// on:
//  - the accept loop of listen_after_bind: it makes its task queue with
//    new_task_queue, hands it every accepted socket as a task that calls the
//    private virtual process_and_close_socket(sock), and shuts the queue
//    down and deletes it when the loop ends;
//  - process_and_close_socket: overriding it takes the socket, which the
//    override must close;
//  - the protected process_request(stream, close, closed, setup): reads one
//    request from the stream, routes it, writes the answer and leaves the
//    socket open; setup is called with the request before it is routed;
//  - the protected svr_sock_: the listening socket, which the accept loop
//    runs on while it is valid; stop() does what StopListening does, but
//    only once the loop has started.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "internal/localdeploy/head_waiter.h"
#include "internal/localdeploy/pool.h"

namespace localdeploy {

class Gateway : public httplib::Server {
 public:
  // Bodies are read up to max_body; at most max_workers requests and
  // streams are served at once, reserve of them only requests that came
  // whole (see HeadWaiter::Ready).
  Gateway(std::size_t max_body, std::size_t max_workers, std::size_t reserve);
  // What Stop* have not done yet happens here, in their order.
  ~Gateway() override;

  // A handler answers req before reading its whole body: the connection
  // reads and drops the rest for a moment before it closes, so that the
  // client gets the answer rather than a reset.
  void AnswerBeforeBody(const httplib::Request& req);

  // The steps of a shutdown, in this order. Each is idempotent.
  // Closes the connections still waiting for their request; later ones are
  // closed at once.
  void StopWaiting() { waiter_.Stop(); }
  // Closes the listening socket: listen_after_bind returns, or returns at
  // once when it is called later.
  void StopListening();
  // Waits for the requests and streams being served.
  void StopServing() { pool_.Shutdown(); }

 private:
  bool process_and_close_socket(int fd) override;
  void serve(int fd, Clock::time_point accepted);

  const std::size_t max_read_;
  // Whether the answer to a request being served went out before its body
  // was read, by the request: the library hands a handler the request, not
  // the connection.
  std::mutex early_mu_;
  std::unordered_map<const httplib::Request*, bool*> early_;
  // Declared in the order of their use: the waiter hands connections to the
  // pool, which outlives it; the pool's workers use everything above.
  WorkerPool pool_;
  HeadWaiter waiter_;
};

}  // namespace localdeploy
