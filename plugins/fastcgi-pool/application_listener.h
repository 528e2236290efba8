// The listening socket of one pool application, bound for the worker's life and shared by the keepers
// of its programs.
//
// The port is never let go while the worker runs: a closed port could be bound meanwhile by any local
// account, which would then receive the site's requests, cookies and all. While no program runs on the
// socket (no keeper holds it), the listener's own acceptor thread takes each connection and closes it
// at once, so that the FastCGI client answers 502 at once instead of leaving the request in a queue
// that no program takes from. From the moment a keeper holds the socket the acceptor takes nothing:
// every connection is left to the programs.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::plugins::pool {

class ApplicationListener {
 public:
  // listen_socket: a listening socket that stays the caller's and open for the listener's life. The
  // listener makes it non-blocking while nobody holds it; the programs always get it blocking.
  explicit ApplicationListener(int listen_socket);
  // Stops the acceptor and waits for it; the socket stays open. Call with no holder left.
  ~ApplicationListener();
  ApplicationListener(const ApplicationListener&) = delete;
  ApplicationListener& operator=(const ApplicationListener&) = delete;

  // Starts the acceptor that answers connections while no program runs. Failed (no thread, no wake-up
  // descriptor) leaves connections waiting in the queue until a program takes them. Once.
  platform::Status StartAcceptor();

  // A keeper is about to start a program: the listening socket to give it. The acceptor takes no
  // connection from now until the last holder releases the socket. Failed only when the socket
  // cannot be made blocking for the program; the keeper holds nothing then.
  platform::StatusOr<int> Hold();
  // The keeper's program has ended and no other follows at once. After the last holder's release,
  // the acceptor answers the connections, those already waiting in the queue included.
  void Release();

 private:
  void RunAcceptor();
  // Takes and closes the connections waiting now; called with the lock held and nobody holding.
  // False when accept failed for want of descriptors or memory.
  bool AnswerWaitingConnections();

  const int listen_socket_;
  platform::UniqueFd stop_event_;  // an eventfd: the acceptor's poll ends when it is signalled
  std::mutex mutex_;
  std::condition_variable nobody_holds_;
  int holders_ = 0;
  bool answering_ = false;  // nobody holds the socket and it is non-blocking: the acceptor may take
  bool stopping_ = false;
  std::thread acceptor_;
};

}  // namespace kovra::plugins::pool
