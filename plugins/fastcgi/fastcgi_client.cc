#include "plugins/fastcgi/fastcgi_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/status.h"
#include "platform/socket_address.h"
#include "platform/unique_fd.h"
#include "plugins/common/cgi_variables.h"
#include "plugins/common/error_stream_log.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/common/repeated_failure_log.h"
#include "plugins/fastcgi/exchange_loop.h"
#include "plugins/fastcgi/fastcgi_answer.h"
#include "plugins/fastcgi/fastcgi_records.h"
#include "plugins/fastcgi/fastcgi_relay.h"

namespace kovra::plugins::fastcgi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSettingsSection = "FastCGI";
constexpr size_t kReceiveBufferSize = 65536;
// An exchange's share of one round of the loop: reads of the back end (and the writes of what they
// bring to the host, which may put them in an answer file) before the other ready exchanges get their
// turn, so that one fast back end with a slow client does not hold the others for long.
constexpr int kReadsPerTurn = 4;
// The same share for sending the stored request body: past it no further record is started in the
// round, so that one large upload to a fast back end does not hold the loop (or, in its first round,
// the host's thread that forwards the request) for the whole body.
constexpr size_t kBytesSentPerTurn = kReadsPerTurn * kReceiveBufferSize;
// While the answer waits for the client, the back end is not late: its deadline is looked at again
// this often, and moves by the time waited once the answer goes on.
constexpr std::chrono::seconds kClientWaitRecheck{1};
// The version of the client's request line: an HTTP/1.0 client cannot take a chunked answer.
constexpr std::string_view kClientProtocolVariable = "Kovra_ClientProtocol";
constexpr std::string_view kHttp10 = "HTTP/1.0";

// The texts of the error pages; the gateway's address is put between prefix and suffix.
struct GatewayText {
  const char* prefix;
  const char* suffix;
};
constexpr GatewayText kConnectFailed = {"连接到 FastCGI 网关 [", "] 失败！"};
constexpr GatewayText kBeginNotSent = {"<li>向 FastCGI 网关 [", "] 投递请求开始记录失败！</li>"};
constexpr GatewayText kStdinNotSent = {"<li>向 FastCGI 网关 [", "] 投递 STDIN 记录失败！</li>"};
constexpr GatewayText kAnswerTimedOut = {"<li>FastCGI 网关 [", "] 响应超时！</li>"};
constexpr GatewayText kAnswerTooLarge = {"<li>FastCGI 网关 [", "] 的响应过大！</li>"};
constexpr GatewayText kAnswerInvalid = {"<li>FastCGI 网关 [", "] 的响应无效！</li>"};
constexpr const char* kSocketFailed = "初始化 Socket 失败！";

// A back end that is down fails every request sent to it: one line a second for each is enough.
RepeatedFailureLog& GatewayFailureLog() {
  static auto* log = new RepeatedFailureLog(1);  // never destroyed: requests may still run at exit
  return *log;
}

// The system's text for an error number, as a log line's reason.
std::string SystemText(int error_number) { return platform::Status::Failed(error_number).SystemText(); }

std::string NoAnswerWithin(std::chrono::milliseconds deadline) {
  const auto count = deadline.count();
  const std::string amount = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return "no answer within " + amount;
}

// The request as the plug-in sees it: the block's words and the site's gateway.
struct RequestSide {
  uintptr_t server;
  uintptr_t conn_id;
  HostReadClientProc read_client;
  HostWriteClientProc write_client;
  HostSupportFunctionProc server_support;
  std::string ip;
  std::string port_text;
  std::string script;  // SCRIPT_FILENAME, for the lines of the back end's error output

  std::string Address() const { return ip + ":" + port_text; }
  std::string GatewayMessage(const GatewayText& text) const {
    return std::string(text.prefix) + Address() + text.suffix;
  }
  void Fail(int32_t status, const std::string& text) const {
    SendStatusText(server_support, server, conn_id, status, text);
  }
  // The operator's side of a failure page: which back end, and why.
  void LogFailure(const std::string& reason) const {
    const std::string address = Address();
    GatewayFailureLog().Write(address, "FastCGI: gateway [" + address + "]: " + reason, server_support, server,
                              conn_id);
  }
};

// Leading blanks, an optional sign and the decimal digits up to the first other character; text
// without digits reads as 0.
int64_t ReadDecimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return error == std::errc() ? value : 0;
}

int RemainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// kNoSocket: no socket could be created for any address (the process is out of descriptors or
// memory), which is this side's failure rather than the gateway's. kInProgress: the connect goes on
// and the caller may not wait for it.
enum class ConnectResult { kConnected, kInProgress, kFailed, kTimedOut, kNoSocket };

// Connects to one address. On success the first bytes of first_records may already have gone out
// (sent counts them): a loopback connection usually stands when connect returns, so the records go
// without a wait for writability. A send that fails before the connection is known to stand carries
// the connect's own error and counts as a failed connect.
ConnectResult ConnectTo(const sockaddr* address, socklen_t length, Clock::time_point deadline, bool may_wait,
                        platform::UniqueFd& socket, std::string_view first_records, size_t& sent, std::string& reason) {
  socket.reset(::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
  const auto failed = [&reason](ConnectResult result, int error_number) {
    reason = SystemText(error_number);
    return result;
  };
  if (socket.get() < 0) return failed(ConnectResult::kNoSocket, errno);
  if (connect(socket.get(), address, length) == 0) return ConnectResult::kConnected;
  if (errno != EINPROGRESS) return failed(ConnectResult::kFailed, errno);
  ssize_t n;
  do {
    n = send(socket.get(), first_records.data(), first_records.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    sent = static_cast<size_t>(n);
    return ConnectResult::kConnected;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(ConnectResult::kFailed, errno);
  if (!may_wait) return ConnectResult::kInProgress;
  pollfd entry{socket.get(), POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, RemainingMilliseconds(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return ConnectResult::kTimedOut;
  if (ready < 0) return failed(ConnectResult::kFailed, errno);
  // A refused or unreachable connect reports POLLERR (with POLLHUP); a standing one only POLLOUT.
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    int error_number = 0;
    socklen_t size = sizeof error_number;
    if (getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error_number, &size) != 0 || error_number == 0) {
      error_number = ECONNREFUSED;
    }
    return failed(ConnectResult::kFailed, error_number);
  }
  return ConnectResult::kConnected;
}

// Where the site's [FastCGI] settings point; false with the reason when they name no usable gateway.
bool ReadGateway(const RequestSide& side, uint16_t& port, std::string& reason) {
  const int64_t number = ReadDecimal(side.port_text);
  if (side.ip.empty()) {
    reason = "no IP in the site's [FastCGI] settings";
    return false;
  }
  if (number < 1 || number > 65535) {
    reason = "no valid Port in the site's [FastCGI] settings";
    return false;
  }
  port = static_cast<uint16_t>(number);
  return true;
}

// Tries each address a host name resolves to in turn until one accepts, all under the deadline and
// waiting for each connect; see ConnectTo for first_records and sent. reason: why the last try
// failed, unless it timed out. Blocks in the resolver: never on a thread that serves others.
ConnectResult ConnectToNamedGateway(const RequestSide& side, uint16_t port, Clock::time_point deadline,
                                    platform::UniqueFd& socket, std::string_view first_records, size_t& sent,
                                    std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const int resolved = getaddrinfo(side.ip.c_str(), std::to_string(port).c_str(), &hints, &addresses);
  if (resolved != 0) {
    reason = resolved == EAI_SYSTEM ? SystemText(errno) : std::string(gai_strerror(resolved));
    return ConnectResult::kFailed;
  }
  ConnectResult result = ConnectResult::kFailed;
  for (addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    sent = 0;
    result = ConnectTo(address->ai_addr, address->ai_addrlen, deadline, true, socket, first_records, sent, reason);
    if (result != ConnectResult::kFailed && result != ConnectResult::kNoSocket) break;
  }
  freeaddrinfo(addresses);
  if (result != ConnectResult::kConnected) socket.reset();
  return result;
}

// kMalformed: the answer broke the record rules or has no usable output (AnswerReader::fault()).
enum class ExchangeOutcome { kAnswered, kBeginNotSent, kStdinNotSent, kTimedOut, kTooLarge, kMalformed, kClientGone };

// One exchange, a step each time its socket is ready: sends the records that are ready while it
// reads the answer. The deadline is the back end's time to go on: each byte it sends, and each byte
// of the request it takes, moves it to the limit from then, so that a silent back end is given up
// while an answer that keeps coming is never cut.
class Exchange {
 public:
  Exchange(const RequestSide& side, int64_t body_length, const ExchangeLimits& limits, Clock::time_point deadline,
           AnswerRelay& relay)
      : side_(side),
        body_left_(body_length > 0 ? body_length : 0),
        limits_(limits),
        deadline_(deadline),
        relay_(relay),
        error_stream_(side.Address(), "FastCGI: gateway [" + side.Address() + "] for [" + side.script + "]: ",
                      side.server_support, side.server, side.conn_id) {}

  // first_records: BEGIN_REQUEST and the PARAMS stream, with the empty STDIN record after them when
  // there is no body; begin_size: the bytes of it before any STDIN record; already_sent: how many of
  // it the connect sent.
  void Start(int socket, std::string first_records, size_t begin_size, size_t already_sent) {
    socket_ = socket;
    pending_ = std::move(first_records);
    begin_size_ = begin_size;
    sent_ = already_sent;
    stdin_finished_ = body_left_ == 0;
  }

  // Whatever can go without a wait goes; then, when the socket has something to read (readable), the
  // answer is read as far as it has come. An outcome once the exchange is over.
  std::optional<ExchangeOutcome> Advance(bool readable) {
    share_used_ = false;
    size_t sent_this_turn = 0;
    while (sending_) {
      if (sent_ == pending_.size()) {
        if (stdin_finished_) {
          sending_ = false;
          break;
        }
        if (sent_this_turn >= kBytesSentPerTurn) {
          share_used_ = true;  // the socket may still have room: no event would say so
          break;
        }
        if (!NextRecord()) {
          reason_ = "the request body ended before its announced length";  // the host holds less
          return ExchangeOutcome::kStdinNotSent;
        }
      }
      const size_t sent_before = sent_;
      const bool sent = SendPending();
      sent_this_turn += sent_ - sent_before;
      if (!sent) {
        // The back end may still answer in full (it need not read the whole body); wait for it.
        sending_ = false;
        send_failed_ = true;
        break;
      }
      if (sent_ < pending_.size()) break;  // the socket is full: on when it can take more
    }
    // While the answer waits for the client, the back end's bytes stay in its socket (and the back
    // end waits): they are read once the relay has given what it holds.
    if (!readable || relay_.waiting()) return std::nullopt;
    const ReceiveResult received = Receive();
    if (received == ReceiveResult::kShareUsed) share_used_ = true;
    if (received == ReceiveResult::kClientGone) return ExchangeOutcome::kClientGone;
    if (received == ReceiveResult::kTooLarge) return ExchangeOutcome::kTooLarge;
    if (received == ReceiveResult::kMalformed) return ExchangeOutcome::kMalformed;
    if (reader_.ended()) return ExchangeOutcome::kAnswered;
    // A reset: the answer cannot be whole.
    if (received == ReceiveResult::kBroken) return Unfinished(SystemText(receive_error_));
    if (received == ReceiveResult::kClosed) {
      // Only END_REQUEST tells that an answer is whole: a close before it breaks the answer off. A
      // back end that closes without a byte has not answered (one that accepts and closes at once).
      if (send_failed_) return Unfinished(SystemText(send_error_));
      if (sending_) return Unfinished("the connection was closed before the request was sent");
      if (!anything_received_) return Unfinished("the connection was closed without an answer");
      reader_.EndOfStream();
      return reader_.fault() == AnswerFault::kNone ? ExchangeOutcome::kAnswered : ExchangeOutcome::kMalformed;
    }
    return std::nullopt;
  }

  Clock::time_point deadline() const { return deadline_; }
  // The time the answer waited for the client is not the back end's.
  void MoveDeadlineByWaitingTime() { deadline_ += relay_.TakeWaitingTime(); }
  // The last Advance stopped sending or reading at its share of the round, with more perhaps to do.
  bool share_used() const { return share_used_; }
  AnswerReader& reader() { return reader_; }
  // Why an exchange ended without an answer, for the outcomes that have no reason of their own.
  const std::string& reason() const { return reason_; }
  // The back end's error output has ended with the exchange: its last line goes out.
  void FinishErrorStream() { error_stream_.Finish(); }

 private:
  // kMore: the socket has nothing more now, or the answer ended; kWaiting: the relay holds bytes for
  // the client; kShareUsed: the round's share of reads is used.
  enum class ReceiveResult { kMore, kClosed, kBroken, kTooLarge, kMalformed, kClientGone, kWaiting, kShareUsed };

  // The next STDIN record into pending_; after the body, the empty one. False when the host's
  // stored body ends before the announced length.
  bool NextRecord() {
    first_block_ = false;
    sent_ = 0;
    if (body_left_ == 0) {
      pending_ = MakeStdinRecord(kRequestId, {});
      stdin_finished_ = true;
      return true;
    }
    const size_t piece =
        body_left_ < static_cast<int64_t>(kStdinPieceSize) ? static_cast<size_t>(body_left_) : kStdinPieceSize;
    const uint8_t padding = PaddingFor(piece);
    pending_.assign(kRecordHeaderSize + piece + padding, '\0');
    size_t got = 0;
    while (got < piece) {
      int32_t count = 0;
      if (ReadClient(side_.read_client, side_.server, side_.conn_id, pending_.data() + kRecordHeaderSize + got,
                     static_cast<int32_t>(piece - got), &count) != 1 ||
          count <= 0) {
        return false;
      }
      got += static_cast<size_t>(count) < piece - got ? static_cast<size_t>(count) : piece - got;
    }
    pending_.replace(0, kRecordHeaderSize, MakeRecordHeader(kStdin, kRequestId, piece, padding));
    body_left_ -= static_cast<int64_t>(piece);
    return true;
  }

  bool SendPending() {
    while (sent_ < pending_.size()) {
      ssize_t n = send(socket_, pending_.data() + sent_, pending_.size() - sent_, MSG_NOSIGNAL);
      if (n > 0) {
        sent_ += static_cast<size_t>(n);
        deadline_ = Clock::now() + limits_.deadline;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      send_error_ = n < 0 ? errno : EPIPE;
      return false;
    }
    return true;
  }

  ReceiveResult Receive() {
    char buffer[kReceiveBufferSize];
    for (int reads = 0;; ++reads) {
      if (reads == kReadsPerTurn) return ReceiveResult::kShareUsed;
      ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReceiveResult::kMore;
      if (n == 0) return ReceiveResult::kClosed;
      if (n < 0) {
        receive_error_ = errno;
        return ReceiveResult::kBroken;
      }
      anything_received_ = true;
      reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
      // Logged as it comes: an error stream of any size holds no more than a line here.
      error_stream_.Append(reader_.error_text());
      reader_.ClearErrorText();
      if (reader_.fault() != AnswerFault::kNone) return ReceiveResult::kMalformed;
      // A large answer goes on to the client before more is read. The deadline counts from the back
      // end's last byte; a wait for room at the host is not counted (MoveDeadlineByWaitingTime).
      const RelayState relayed = relay_.Progress(reader_);
      deadline_ = Clock::now() + limits_.deadline;
      if (relayed == RelayState::kGone) return ReceiveResult::kClientGone;
      if (reader_.collected_size() > limits_.largest_answer) return ReceiveResult::kTooLarge;
      if (reader_.ended()) return ReceiveResult::kMore;
      if (relayed == RelayState::kWaiting) return ReceiveResult::kWaiting;
    }
  }

  // The connection ended while records were still to go, or a send failed without a complete answer.
  ExchangeOutcome Unfinished(std::string reason) {
    reason_ = std::move(reason);
    return first_block_ && sent_ < begin_size_ ? ExchangeOutcome::kBeginNotSent : ExchangeOutcome::kStdinNotSent;
  }

  const RequestSide& side_;
  int socket_ = -1;
  int64_t body_left_;
  const ExchangeLimits& limits_;
  Clock::time_point deadline_;
  AnswerRelay& relay_;
  std::string pending_;
  size_t begin_size_ = 0;
  size_t sent_ = 0;
  bool first_block_ = true;
  bool sending_ = true;
  bool stdin_finished_ = false;
  bool send_failed_ = false;
  bool anything_received_ = false;
  bool share_used_ = false;
  int send_error_ = 0;
  int receive_error_ = 0;
  std::string reason_;
  AnswerReader reader_;
  ErrorStreamLog error_stream_;
};

// A request before its connect: what the job is made of once a socket stands.
struct ReadyRequest {
  RequestSide side;
  ExchangeLimits limits;
  int64_t body_length = 0;
  bool head_request = false;
  bool http10 = false;
  Clock::time_point deadline;
  std::string first_records;  // as Exchange::Start takes them, with begin_size
  size_t begin_size = 0;
};

// A request from its connect to its end: the exchange, the relay to the client and the socket, kept
// together while the exchange loop carries them.
class ForwardJob final : public LoopTask {
 public:
  ForwardJob(ReadyRequest& request, platform::UniqueFd socket)
      : side_(std::move(request.side)),
        limits_(request.limits),
        body_length_(request.body_length),
        socket_(std::move(socket)),
        relay_(ClientSide{side_.server, side_.conn_id, side_.write_client, side_.server_support, request.head_request,
                          request.http10, WriteNotice{&ResumeJob, static_cast<uintptr_t>(id())}}),
        exchange_(side_, request.body_length, limits_, request.deadline, relay_) {}

  // Connects and sends what the socket takes at once, then hands the rest to the exchange loop. A
  // gateway named by a host name is resolved and connected to on a thread of its own, so that the
  // calling thread never waits.
  static void Begin(ReadyRequest request) {
    uint16_t port = 0;
    std::string reason;
    if (!ReadGateway(request.side, port, reason)) return FailConnect(request.side, reason);
    platform::SocketAddress literal;
    socklen_t literal_length = 0;
    if (platform::ParseSocketAddress(request.side.ip, port, literal, literal_length)) {
      platform::UniqueFd socket;
      size_t sent = 0;
      const ConnectResult result = ConnectTo(&literal.storage.any, literal_length, request.deadline, false, socket,
                                             request.first_records, sent, reason);
      return Continue(request, result, reason, std::move(socket), sent);
    }
    auto resolving = std::make_unique<ReadyRequest>(std::move(request));
    try {
      std::thread([request = resolving.get(), port] {
        const std::unique_ptr<ReadyRequest> owned(request);
        platform::UniqueFd socket;
        size_t sent = 0;
        std::string reason;
        const ConnectResult result = ConnectToNamedGateway(request->side, port, request->deadline, socket,
                                                           request->first_records, sent, reason);
        Continue(*request, result, reason, std::move(socket), sent);
      }).detach();
      resolving.release();  // the thread's now
    } catch (const std::system_error& error) {
      Refuse(resolving->side,
             "no thread for the resolver: " + platform::Status::Failed(error.code().value()).SystemText());
    }
  }

  int fd() const override { return socket_.get(); }
  Clock::time_point deadline() const override {
    if (!relay_.waiting()) return exchange_.deadline();
    return std::max(exchange_.deadline(), Clock::now() + kClientWaitRecheck);
  }
  bool OnReady(uint32_t events) override {
    if (finishing_) return false;  // the back end is done: only the client's room matters
    if (connecting_) {
      // A refused or unreachable connect reports an error (with a hang-up); a standing one only
      // writability.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        int error_number = 0;
        socklen_t size = sizeof error_number;
        if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error_number, &size) != 0 || error_number == 0) {
          error_number = ECONNREFUSED;
        }
        FailConnect(side_, SystemText(error_number));
        return true;
      }
      if ((events & EPOLLOUT) == 0) return false;
      connecting_ = false;
    }
    return Step(exchange_.Advance((events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0));
  }
  // The share of a round it asked for, or the host's notice that the client has room again.
  bool OnContinue() override {
    if (connecting_) return false;
    if (relay_.waiting()) {
      const RelayState state = relay_.Flush();
      if (state == RelayState::kWaiting) return false;
      if (state == RelayState::kGone) return finishing_ || Conclude(ExchangeOutcome::kClientGone);
      exchange_.MoveDeadlineByWaitingTime();
    }
    if (finishing_) return true;  // the answer is all given and the request ended
    // Reading stopped before the socket was empty: nothing new would be reported of it.
    return Step(exchange_.Advance(true));
  }
  // A connect that has not completed by then counts as an answer that did not come.
  void OnDeadline() override { Conclude(ExchangeOutcome::kTimedOut); }
  void OnUnwatched(const platform::Status& why) override {
    socket_.reset();
    Refuse(side_, "no socket: " + why.SystemText());
  }

 private:
  // The host's notice (support code 9), on one of its threads: the job goes on on the loop's.
  static void ResumeJob(uintptr_t job_id) { ExchangeLoop::Shared().Resume(job_id); }

  // After a step of the exchange: the outcome's end (true when the job is over), or the next turn
  // when it stopped at its share of the round.
  bool Step(std::optional<ExchangeOutcome> outcome) {
    if (outcome) return Conclude(*outcome);
    if (exchange_.share_used()) ContinueNextTurn();
    return false;
  }

  static void Continue(ReadyRequest& request, ConnectResult result, const std::string& reason,
                       platform::UniqueFd socket, size_t sent) {
    switch (result) {
      case ConnectResult::kConnected:
      case ConnectResult::kInProgress:
        break;
      case ConnectResult::kTimedOut:
        request.side.LogFailure(NoAnswerWithin(request.limits.deadline));
        request.side.Fail(504, request.side.GatewayMessage(kAnswerTimedOut));
        return;
      case ConnectResult::kFailed:
        return FailConnect(request.side, reason);
      case ConnectResult::kNoSocket:
        return Refuse(request.side, "no socket: " + reason);
    }
    if (request.body_length > 0) {
      int on = 1;
      // The body goes in several sends of whole records: none may wait for the ACK of the one before.
      setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto job = std::make_unique<ForwardJob>(request, std::move(socket));
    job->connecting_ = result == ConnectResult::kInProgress;
    job->exchange_.Start(job->socket_.get(), std::move(request.first_records), request.begin_size, sent);
    if (!job->connecting_) {
      // Without reading there is no answer yet: a failure here ends the job at once.
      if (const std::optional<ExchangeOutcome> outcome = job->exchange_.Advance(false)) {
        job->Conclude(*outcome);
        return;
      }
    }
    // The answer is awaited on the loop's thread, which ends the request.
    auto [refused, why] = ExchangeLoop::Shared().Carry(std::move(job));
    if (refused) {
      auto& unwatched = static_cast<ForwardJob&>(*refused);
      unwatched.socket_.reset();
      Refuse(unwatched.side_, "no socket: " + why.SystemText());
    }
  }

  static void FailConnect(const RequestSide& side, const std::string& reason) {
    side.LogFailure(reason);
    side.Fail(502, side.GatewayMessage(kConnectFailed));
  }

  // This server's failure (no socket, no thread): the request ends with 500.
  static void Refuse(const RequestSide& side, const std::string& reason) {
    side.LogFailure(reason);
    side.Fail(500, kSocketFailed);
  }

  // The answer, or the failure page and the operator's line; the request ends either way. False
  // while the end of the answer waits for room at the host (the job goes on until it is given).
  // The socket closes with the job, once the loop has taken it out of its set.
  bool Conclude(ExchangeOutcome outcome) {
    exchange_.FinishErrorStream();
    if (outcome == ExchangeOutcome::kAnswered) {
      finishing_ = relay_.Finish(exchange_.reader()) == RelayState::kWaiting;
      return !finishing_;
    }
    if (outcome == ExchangeOutcome::kClientGone) {  // the client's doing, not the back end's
      relay_.Abort();
      return true;
    }
    // The operator's line, then the client's page: its status and text.
    int status = 502;
    const GatewayText* text = &kStdinNotSent;
    switch (outcome) {
      case ExchangeOutcome::kTimedOut:
        side_.LogFailure(NoAnswerWithin(limits_.deadline));
        status = 504;
        text = &kAnswerTimedOut;
        break;
      case ExchangeOutcome::kTooLarge:
        side_.LogFailure("an answer larger than " + std::to_string(limits_.largest_answer) + " bytes");
        text = &kAnswerTooLarge;
        break;
      case ExchangeOutcome::kMalformed:
        side_.LogFailure(exchange_.reader().FaultReason());
        text = &kAnswerInvalid;
        break;
      case ExchangeOutcome::kBeginNotSent:
        text = &kBeginNotSent;
        [[fallthrough]];
      case ExchangeOutcome::kStdinNotSent:
        side_.LogFailure(exchange_.reason());
        break;
      case ExchangeOutcome::kAnswered:
      case ExchangeOutcome::kClientGone:
        break;
    }
    if (relay_.streaming()) {
      relay_.Abort();  // the head is out: no status page can follow it
      return true;
    }
    side_.Fail(status, side_.GatewayMessage(*text));
    return true;
  }

 private:
  const RequestSide side_;
  const ExchangeLimits limits_;
  const int64_t body_length_;
  platform::UniqueFd socket_;
  bool connecting_ = false;
  bool finishing_ = false;  // the answer has ended and waits for room to be given whole
  AnswerRelay relay_;
  Exchange exchange_;
};

}  // namespace

void GetFastCgiPluginDesc(const char** name, const char** version, const char** author, const char** description) {
  DescribePlugin(kFastCgiPluginIdentity, name, version, author, description);
}

int32_t InitFastCgiPlugin(int32_t host_version, HostSupportFunctionProc host_support) {
  if (!StartPlugin(kFastCgiPluginIdentity, host_version, host_support)) return 0;
  // ForwardRequest hands every wait to threads of its own (the exchange loop, a resolver).
  host_support(0, 0, SUPPORT_PROC_NEVER_WAITS, 0, nullptr, 0);
  return 1;
}

int32_t ForwardRequest(PluginRequestBlock* block) { return ForwardRequest(block, ExchangeLimits{}); }

int32_t ForwardRequest(PluginRequestBlock* block, const ExchangeLimits& limits) {
  if (block == nullptr || block->server_support == nullptr) return 0;
  const Clock::time_point deadline = Clock::now() + limits.deadline;
  RequestSide side{
      block->server, block->conn_id, block->read_client, block->write_client, block->server_support, {}, {}, {}};
  std::optional<std::string> ip =
      ReadSiteSettingText(side.server_support, side.server, side.conn_id, kSettingsSection, "IP");
  std::optional<std::string> port_text =
      ip ? ReadSiteSettingText(side.server_support, side.server, side.conn_id, kSettingsSection, "Port")
         : std::nullopt;
  if (!ip || !port_text) {
    // The site file could not be read: the host's line names it and says why, so none of the
    // gateway's own (it would blame settings that may well be there).
    side.Fail(502, side.GatewayMessage(kConnectFailed));
    return 0;
  }
  side.ip = std::move(*ip);
  side.port_text = std::move(*port_text);

  // The records are ready before the connect, so that they can go out with its first send.
  const RequestVariables request(side.server_support, side.server, side.conn_id);
  side.script = std::string(request.Value("SCRIPT_FILENAME"));
  const bool head_request = request.Value("REQUEST_METHOD") == "HEAD";
  const bool http10 = request.Value(kClientProtocolVariable) == kHttp10;
  const int64_t body_length = ReadDecimal(request.Value("CONTENT_LENGTH"));
  std::string first_records = MakeRequestRecords(kRequestId, request);
  const size_t begin_size = first_records.size();
  if (body_length <= 0) AppendEndOfStdin(first_records, kRequestId);

  ForwardJob::Begin(ReadyRequest{std::move(side), limits, body_length, head_request, http10, deadline,
                                 std::move(first_records), begin_size});
  return 0;
}

}  // namespace kovra::plugins::fastcgi
