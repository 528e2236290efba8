// State of one HttpServer that its connections share. Connections hold it by shared reference, so
// handlers still queued on an I/O thread after the HttpServer object is gone find it alive.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "server/net/conn_id_slots.h"
#include "server/net/http_server.h"

namespace kovra::net {

class Connection;

// ConnId -> connection, sharded so that lookups from many threads rarely meet on one lock. A
// connection takes a slot of its shard's array and no allocation of its own.
class ConnectionTable {
 public:
  void Insert(ConnId id, std::shared_ptr<Connection> connection);
  void Erase(ConnId id);
  std::shared_ptr<Connection> Find(ConnId id) const;
  std::vector<std::shared_ptr<Connection>> Snapshot() const;

 private:
  static constexpr size_t kShardCount = 64;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    ConnIdSlots<std::shared_ptr<Connection>> connections;
  };
  Shard& ShardOf(ConnId id) { return shards_[id % kShardCount]; }
  const Shard& ShardOf(ConnId id) const { return shards_[id % kShardCount]; }

  std::array<Shard, kShardCount> shards_;
};

struct ServerCore {
  ServerCore(HttpServer& owner, HttpServerListener& listener, const HttpServerOptions& options)
      : owner(owner), listener(listener), options(options) {}

  // Called once per accepted socket when its connection is gone (after OnClose, or at once when it
  // never became a connection).
  void ConnectionGone();
  // Blocks until every accepted connection is gone.
  void WaitUntilNoConnections();

  HttpServer& owner;
  HttpServerListener& listener;
  const HttpServerOptions options;

  ConnectionTable table;
  std::atomic<ConnId> next_id{1};
  // Accepted sockets not yet gone, including those whose set-up is still queued.
  std::atomic<uint32_t> connection_count{0};
  // Set when the HttpServer is being destroyed: sockets whose set-up is still queued are closed.
  std::atomic<bool> stopping{false};

  std::mutex gone_mutex;
  std::condition_variable all_gone;
};

}  // namespace kovra::net
