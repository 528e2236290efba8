// The back end's answer on its way to the client. An answer that ends while it is small goes out
// whole with its exact length (MakeResponse). One that grows past kStreamingThreshold goes out as it
// arrives: framed by the back end's own Content-Length, else chunked, so the exchange keeps no more
// than the threshold of it. write_client never waits for the client: what a slow client has not
// taken waits in the host's answer buffer (memory, then a file in UploadTemp; see
// server/worker/answer_buffer.h), so the back end is read as fast as it writes and is free as soon
// as it has answered. An HTTP/1.0 client cannot take chunks: without a length its answer goes out as
// it arrives behind "Connection: close", and the connection's close ends it.
#pragma once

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
};

class AnswerRelay {
 public:
  explicit AnswerRelay(const ClientSide& client) : client_(client) {}

  // After each read of the answer: once it is large, sends what has arrived. False when the client
  // has gone (the exchange stops; the connection is already released).
  bool Progress(AnswerReader& reader);
  // The answer ended: sends it whole, or the rest of the stream, and ends the request.
  void Finish(AnswerReader& reader);
  // The answer broke off after its head went out: the connection is cut, so that the part sent
  // cannot pass for a whole answer.
  void Abort();

  bool streaming() const { return streaming_; }

 private:
  enum class Framing { kCounted, kChunked, kUntilClose, kNone };

  bool StartStreaming(AnswerReader& reader);
  // The whole answer (not streamed so far) or the rest of the stream; false when the client has gone.
  bool SendRest(AnswerReader& reader);
  bool SendBody(std::string_view bytes);
  bool Write(std::string_view bytes);

  const ClientSide client_;
  bool streaming_ = false;
  bool gone_ = false;
  Framing framing_ = Framing::kNone;
  uint64_t declared_length_ = 0;
  uint64_t body_sent_ = 0;
};

// The back end's Content-Length when its head names one that reads as a number.
bool ReadDeclaredLength(std::string_view head, uint64_t& length);

}  // namespace kovra::plugins::fastcgi
