// The back end's answer on its way to the client. An answer that ends while it is small goes out
// whole with its exact length (MakeResponse). One that grows past kStreamingThreshold goes out as it
// arrives: framed by the back end's own Content-Length, else chunked. The host holds what the client
// has not taken up to its bounds; past them it takes nothing (support code 9) and the bytes wait here
// (waiting()) while the exchange stops reading the back end's socket, until the host's notice resumes
// the exchange and Flush hands them over; the back end waits meanwhile, so one answer holds little
// memory here however large it is. The thread never waits for the client. An HTTP/1.0 client cannot
// take chunks: without a length its answer goes out as it arrives behind "Connection: close", and the
// connection's close ends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/fastcgi/fastcgi_answer.h"
#include "server/plugin-interface/kovra_plugin.h"

namespace kovra::plugins::fastcgi {

inline constexpr size_t kStreamingThreshold = 256 * 1024;

// The request's host words the answer goes out through.
struct ClientSide {
  uintptr_t server;
  uintptr_t conn_id;
  HostWriteClientProc write_client;
  HostSupportFunctionProc server_support;
  bool head_request;  // HEAD: a head and no body
  bool http10;        // the client spoke HTTP/1.0 and cannot take chunks
  WriteNotice notice;  // how the host resumes the exchange once it has room again
};

enum class RelayState {
  kOn,       // everything given so far is the host's
  kWaiting,  // bytes wait for room: give nothing more until the notice, then Flush
  kGone,     // the client has gone (the exchange stops; the connection is already released)
};

class AnswerRelay {
 public:
  explicit AnswerRelay(const ClientSide& client) : client_(client) {}

  // After each read of the answer: once it is large, sends what has arrived.
  RelayState Progress(AnswerReader& reader);
  // The answer ended: sends it whole, or the rest of the stream, and ends the request once the host
  // has taken it all (kWaiting: at a later Flush).
  RelayState Finish(AnswerReader& reader);
  // At the host's notice: hands over the bytes that waited, and ends the request when Finish came.
  RelayState Flush();
  // The answer broke off after its head went out: the connection is cut, so that the part sent
  // cannot pass for a whole answer.
  void Abort();

  bool streaming() const { return streaming_; }
  bool waiting() const { return held_offset_ < held_.size(); }
  // Time the answer waited for room since the last call, ended waits only.
  std::chrono::steady_clock::duration TakeWaitingTime();

 private:
  enum class Framing { kCounted, kChunked, kUntilClose, kNone };

  bool StartStreaming(AnswerReader& reader);
  // The whole answer (not streamed so far) or the rest of the stream; false when the client has gone.
  bool SendRest(AnswerReader& reader);
  bool SendBody(std::string_view bytes);
  bool Write(std::string_view bytes);
  // The request's end once everything is given: a counted body that came short is cut instead.
  void Complete();

  const ClientSide client_;
  bool streaming_ = false;
  bool gone_ = false;
  Framing framing_ = Framing::kNone;
  uint64_t declared_length_ = 0;
  uint64_t body_sent_ = 0;
  bool finished_ = false;  // Finish came: the request ends once nothing waits
  std::string held_;       // framed bytes the host had no room for, from held_offset_
  size_t held_offset_ = 0;
  std::chrono::steady_clock::time_point waiting_since_{};
  std::chrono::steady_clock::duration waited_{};
};

// The back end's Content-Length when its head names one that reads as a number.
bool ReadDeclaredLength(std::string_view head, uint64_t& length);

}  // namespace kovra::plugins::fastcgi
