// The connection whose event handler runs on the calling thread (ConnectionInEvent), shared by the
// files a Connection's code is split into. Private to the network layer.
#pragma once

#include "server/net/connection.h"

namespace kovra::net {

// Defined in connection_lifecycle.cc. constinit: no dynamic initialisation, so every file reads it
// directly rather than through a thread_local wrapper call.
extern constinit thread_local Connection* connection_in_event;

// Marks the connection whose handlers run on this thread until the scope ends (scopes nest).
class EventScope {
 public:
  explicit EventScope(Connection* connection) : previous_(connection_in_event) { connection_in_event = connection; }
  ~EventScope() { connection_in_event = previous_; }
  EventScope(const EventScope&) = delete;
  EventScope& operator=(const EventScope&) = delete;

 private:
  Connection* previous_;
};

}  // namespace kovra::net
