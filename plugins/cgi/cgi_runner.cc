#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/status.h"
#include "platform/text_rules.h"
#include "platform/unique_fd.h"
#include "platform/url_path.h"
#include "plugins/cgi/cgi_plugin.h"
#include "plugins/cgi/cgi_response.h"
#include "plugins/common/error_stream_log.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/common/program_process.h"
#include "plugins/common/repeated_failure_log.h"

namespace kovra::plugins::cgi {
namespace {

constexpr size_t kRequestBodyBlock = 40960;
constexpr size_t kOutputBlock = 10240;
// A head that has not ended after this many bytes is refused.
constexpr size_t kHeadLimit = 65536;
// How long a program that has closed its output may take to end before its answer is taken as whole.
constexpr std::chrono::milliseconds kExitGrace{2000};

constexpr const char* kSiteSection = "CGI";
constexpr const char* kSiteKey = "app";
// The folder programs find as SYSTEMROOT, the root of the system's files.
constexpr const char* kSystemRootEntry = "SYSTEMROOT=/";
// The version of the client's request line ("HTTP/1.0" or "HTTP/1.1"); SERVER_PROTOCOL is always
// "HTTP/1.1" and cannot tell.
constexpr std::string_view kClientProtocolVariable = "Kovra_ClientProtocol";
constexpr std::string_view kHttp10 = "HTTP/1.0";
constexpr std::string_view kChunkedEnd = "0\r\n\r\n";

constexpr std::string_view kNoAccountMessage = "CGI: Error getting a token for CGI. Using inherited token.";
constexpr std::string_view kStdoutPipeText = "<li>无法创建 CGI 程序 Stdout 通道。</li>";
constexpr std::string_view kStdinPipeText = "<li>无法创建 CGI 程序 Stdin 通道。</li>";
constexpr std::string_view kStderrPipeText = "<li>无法创建 CGI 程序 Stderr 通道。</li>";
constexpr std::string_view kStartFailedText = "<li>无法启动 CGI 进程：";
constexpr std::string_view kErrorCodeText = "</li><li>错误代码：";
constexpr std::string_view kNoProgramText = "[尚未设置 CGI 执行进程]";
constexpr std::string_view kBodyLengthText = "<li>客户端数据长度获取失败。\r\n";
constexpr std::string_view kBodyWriteText = "<li>无法写入 POST 数据。</li><li>错误代码：";
constexpr std::string_view kGatewayTimeoutText = "<li>网关超时时间已到，强行终止程序。</li>";
constexpr std::string_view kNoHeadText = "<li>CGI 程序没有返回有效的响应头。</li>";
constexpr std::string_view kBrokenOffText = "<li>CGI 程序在响应结束前异常终止。</li>";
constexpr std::string_view kItemEnd = "</li>";

// Written once by InitCgiPlugin, before any request; read without a lock.
std::optional<ProgramAccount> g_program_account;

// A script that hangs or breaks off does so at every request: one line a second for each program and
// script is enough.
RepeatedFailureLog& ProgramFailureLog() {
  static auto* log = new RepeatedFailureLog(1);  // never destroyed: requests may still run at exit
  return *log;
}

std::string DurationText(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

struct Pipe {
  platform::UniqueFd read_end;
  platform::UniqueFd write_end;
};

// Both ends close-on-exec: a program gets only the ends it is given.
platform::Status MakePipe(Pipe& pipe) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return platform::Status::FromErrno("create a pipe");
  pipe.read_end = platform::UniqueFd(ends[0]);
  pipe.write_end = platform::UniqueFd(ends[1]);
  return platform::Status();
}

void SetNonBlocking(const platform::UniqueFd& descriptor) {
  int flags = fcntl(descriptor.get(), F_GETFL);
  if (flags >= 0) fcntl(descriptor.get(), F_SETFL, flags | O_NONBLOCK);
}

// The announced body length as a decimal number after optional blanks; nullopt when it holds no digits
// or does not fit.
std::optional<int64_t> ReadContentLength(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int64_t value = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The script a program is started for: an existing regular file inside the document root.
bool IsRunnableScript(const std::string& document_root, const std::string& script) {
  if (document_root.empty() || script.empty() || !platform::IsInsideDocumentRoot(document_root, script)) return false;
  struct stat info;
  return stat(script.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// One request's run of the program: the pipes, the program, the relay and the answer. Destroying it
// closes every descriptor and kills and reaps the program.
class CgiExchange {
 public:
  CgiExchange(const PluginRequestBlock& block, const CgiLimits& limits) : block_(block), limits_(limits) {}

  void Run() {
    // Checked before anything starts: a path with something after the script's name
    // ("/avatar.jpg/x.php") must never reach a program that would fall back to a part of it.
    const RequestVariables variables(block_.server_support, block_.server, block_.conn_id);
    script_path_ = variables.Value("SCRIPT_FILENAME");
    if (!IsRunnableScript(std::string(variables.Value("DOCUMENT_ROOT")), script_path_)) {
      Answer(404, std::string_view());
      return;
    }
    const std::string_view method = variables.Value("REQUEST_METHOD");
    client_.head_request = method == "HEAD";
    client_.http10 = variables.Value(kClientProtocolVariable) == kHttp10;
    environment_ = BuildCgiEnvironment(variables);
    command_line_ = GetSiteSettingText(block_.server_support, block_.server, block_.conn_id, kSiteSection, kSiteKey);
    copy_body_ = platform::EqualsIgnoreAsciiCase(method, "POST");
    // Checked before anything starts: a request that cannot be served never runs the program.
    if (copy_body_ && !ReadContentLength(variables.Value("CONTENT_LENGTH"))) {
      Answer(500, std::string(kBodyLengthText) + std::to_string(EINVAL) + std::string(kItemEnd));
      return;
    }
    if (!CreatePipes() || !StartProgram()) return;
    Relay();
    Finish();
  }

  // The answer of last resort, when the exchange threw.
  void Abandon() {
    if (answered_) return;
    if (head_sent_) {
      Drop();
    } else {
      Answer(500, std::string_view());
    }
  }

 private:
  enum class Outcome {
    kRunning,
    kOutputEnded,       // the program's output ended (its error output too, or the limit came)
    kTimedOut,          // the gateway limit came before the output ended
    kBodyWriteFailed,   // the request body could not be written to the program
    kHeadRefused,       // the output's head is too large or unreadable
    kConnectionGone,    // the host could not send the head and released the connection
    kClientGone,        // the host refused body bytes: the client has gone
  };

  void Answer(int32_t status, std::string_view text) {
    answered_ = true;
    SendStatusText(block_.server_support, block_.server, block_.conn_id, status, text);
  }

  void Drop() {
    answered_ = true;
    DropConnection(block_.server_support, block_.server, block_.conn_id);
  }

  // write_client waits while the client is slow to read; that time is the client's, not the
  // program's, so the gateway limit moves by it. A write the host refuses means the client has gone.
  void Write(std::string_view bytes) {
    if (bytes.empty() || client_gone_) return;
    const auto before = std::chrono::steady_clock::now();
    const int32_t accepted = WriteClient(block_.write_client, block_.server, block_.conn_id, bytes.data(),
                                         static_cast<int32_t>(bytes.size()));
    deadline_ += std::chrono::steady_clock::now() - before;
    if (accepted == 0) client_gone_ = true;
  }

  bool CreatePipes() {
    if (!MakePipe(output_).ok()) {
      Answer(502, kStdoutPipeText);
      return false;
    }
    if (!MakePipe(input_).ok()) {
      Answer(502, kStdinPipeText);
      return false;
    }
    if (!MakePipe(error_output_).ok()) {
      Answer(502, kStderrPipeText);
      return false;
    }
    return true;
  }

  bool StartProgram() {
    std::vector<std::string> arguments = SplitCommandLine(command_line_);
    const bool program_named = !arguments.empty();
    int error = ENOENT;
    if (program_named) {
      program_path_ = arguments.front();
      ProgramLaunch launch;
      launch.working_directory = ProgramFolder(arguments);
      launch.arguments = std::move(arguments);
      launch.environment = environment_;
      launch.standard_input = input_.read_end.get();
      launch.standard_output = output_.write_end.get();
      launch.standard_error = error_output_.write_end.get();
      launch.account = g_program_account ? &*g_program_account : nullptr;
      // This thread waits for the program, so the program never runs on after the worker.
      launch.dies_with_starting_thread = true;
      error = program_.Start(launch).error_number();
    }
    // The program's ends belong to the program alone; the runner sees the end of its output only
    // once they are closed here.
    input_.read_end.reset();
    output_.write_end.reset();
    error_output_.write_end.reset();
    if (error != 0) {
      std::string shown = program_named ? platform::HtmlEscape(command_line_) : std::string(kNoProgramText);
      Answer(502, std::string(kStartFailedText) + shown + std::string(kErrorCodeText) + std::to_string(error) +
                      std::string(kItemEnd));
      return false;
    }
    error_stream_.emplace(program_path_, "CGI: program [" + program_path_ + "] for [" + script_path_ + "]: ",
                          block_.server_support, block_.server, block_.conn_id);
    SetNonBlocking(input_.write_end);
    SetNonBlocking(output_.read_end);
    SetNonBlocking(error_output_.read_end);
    return true;
  }

  // One poll loop feeds the request body, relays the output and collects the error output, so a
  // program blocked on any of its three pipes cannot stall the others, and a silent program still
  // meets the gateway limit.
  void Relay() {
    deadline_ = std::chrono::steady_clock::now() + limits_.gateway_limit;
    if (!copy_body_) input_.write_end.reset();
    while (outcome_ == Outcome::kRunning) {
      if (client_gone_) {
        outcome_ = Outcome::kClientGone;
        break;
      }
      if (!output_.read_end.valid() && !error_output_.read_end.valid()) {
        outcome_ = Outcome::kOutputEnded;
        break;
      }
      if (input_.write_end.valid() && pending_body_.empty()) ReadBodyBlock();
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) {
        // Once the output has ended the response is whole; only the rest of the error output is lost.
        outcome_ = output_.read_end.valid() ? Outcome::kTimedOut : Outcome::kOutputEnded;
        break;
      }
      pollfd watched[3];
      nfds_t count = 0;
      int input_slot = -1, output_slot = -1, error_slot = -1;
      if (input_.write_end.valid()) {
        input_slot = static_cast<int>(count);
        watched[count++] = {input_.write_end.get(), POLLOUT, 0};
      }
      if (output_.read_end.valid()) {
        output_slot = static_cast<int>(count);
        watched[count++] = {output_.read_end.get(), POLLIN, 0};
      }
      if (error_output_.read_end.valid()) {
        error_slot = static_cast<int>(count);
        watched[count++] = {error_output_.read_end.get(), POLLIN, 0};
      }
      int ready = poll(watched, count, static_cast<int>(std::min<int64_t>(remaining.count(), 1000 * 60 * 60)));
      if (ready < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        outcome_ = Outcome::kTimedOut;
        break;
      }
      if (ready == 0) continue;
      if (input_slot >= 0 && watched[input_slot].revents != 0) WriteBody();
      if (outcome_ == Outcome::kRunning && output_slot >= 0 && watched[output_slot].revents != 0) ReadOutput();
      if (outcome_ == Outcome::kRunning && error_slot >= 0 && watched[error_slot].revents != 0) ReadErrorOutput();
    }
  }

  void ReadBodyBlock() {
    if (body_block_.empty()) body_block_.resize(kRequestBodyBlock);
    int32_t count = 0;
    int32_t result = ReadClient(block_.read_client, block_.server, block_.conn_id, body_block_.data(),
                                static_cast<int32_t>(body_block_.size()), &count);
    if (result != 1 || count <= 0) {
      // The whole body is written: the program sees the end of its input.
      input_.write_end.reset();
      return;
    }
    pending_body_ = std::string_view(body_block_.data(), std::min<size_t>(static_cast<size_t>(count), body_block_.size()));
  }

  void WriteBody() {
    ssize_t written = write(input_.write_end.get(), pending_body_.data(), pending_body_.size());
    if (written >= 0) {
      pending_body_.remove_prefix(static_cast<size_t>(written));
      return;
    }
    if (errno == EAGAIN || errno == EINTR) return;
    if (errno == EPIPE) {
      // The program closed its input: it wants no more of the body, and its answer still counts.
      input_.write_end.reset();
      pending_body_ = std::string_view();
      return;
    }
    body_write_error_ = errno;
    outcome_ = Outcome::kBodyWriteFailed;
  }

  void ReadOutput() {
    char block[kOutputBlock];
    ssize_t count = read(output_.read_end.get(), block, sizeof block);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
      EndOfOutput();
      return;
    }
    std::string_view bytes(block, static_cast<size_t>(count));
    if (head_sent_) {
      WriteBodyPiece(bytes);
    } else if (holding_body_) {
      HoldBody(bytes);
    } else {
      CollectHead(bytes);
    }
  }

  // A body that ends within the bound goes out behind its length; past it, the head goes out without
  // one and the body follows as the program writes it, ended by closing the connection, so that a
  // large answer is never held whole in memory.
  void HoldBody(std::string_view bytes) {
    held_body_.append(bytes);
    if (held_body_.size() <= limits_.largest_held_body) return;
    if (SendHeaders(block_.server_support, block_.server, block_.conn_id, plan_.head) == 0) {
      answered_ = true;
      outcome_ = Outcome::kConnectionGone;
      return;
    }
    head_sent_ = true;
    holding_body_ = false;
    plan_.framing = BodyFraming::kAsWritten;
    const std::string held = std::move(held_body_);
    held_body_ = std::string();
    for (size_t offset = 0; offset < held.size(); offset += kRequestBodyBlock) {
      WriteBodyPiece(std::string_view(held).substr(offset, kRequestBodyBlock));
    }
  }

  // The held response: the head with the body's length in front, then the body.
  void SendHeldResponse() {
    const std::string head = "Content-Length: " + std::to_string(held_body_.size()) + "\r\n" + plan_.head;
    if (SendHeaders(block_.server_support, block_.server, block_.conn_id, head) == 0) {
      answered_ = true;
      return;
    }
    head_sent_ = true;
    if (plan_.send_body) {
      for (size_t offset = 0; offset < held_body_.size(); offset += kRequestBodyBlock) {
        Write(std::string_view(held_body_).substr(offset, kRequestBodyBlock));
      }
    }
    answered_ = true;
    EndRequest(block_.server_support, block_.server, block_.conn_id);
  }

  void CollectHead(std::string_view bytes) {
    collected_.append(bytes);
    std::optional<HeadEnd> head_end = FindHeadEnd(collected_);
    if (!head_end) {
      if (collected_.size() > kHeadLimit) outcome_ = Outcome::kHeadRefused;
      return;
    }
    if (head_end->head_size > kHeadLimit) {
      outcome_ = Outcome::kHeadRefused;
      return;
    }
    plan_ = PlanResponse(std::string_view(collected_).substr(0, head_end->head_size), client_);
    if (!plan_.valid) {
      outcome_ = Outcome::kHeadRefused;
      return;
    }
    if (plan_.framing == BodyFraming::kHeld) {
      holding_body_ = true;
      HoldBody(std::string_view(collected_).substr(head_end->body_start));
      collected_.clear();
      collected_.shrink_to_fit();
      return;
    }
    if (SendHeaders(block_.server_support, block_.server, block_.conn_id, plan_.head) == 0) {
      answered_ = true;
      outcome_ = Outcome::kConnectionGone;
      return;
    }
    head_sent_ = true;
    std::string rest = collected_.substr(head_end->body_start);
    collected_.clear();
    collected_.shrink_to_fit();
    WriteBodyPiece(rest);
  }

  void WriteBodyPiece(std::string_view piece) {
    body_bytes_written_ += piece.size();
    if (piece.empty() || !plan_.send_body) return;
    switch (plan_.framing) {
      case BodyFraming::kChunked: {
        std::string chunk = platform::HexTextEven(static_cast<uint32_t>(piece.size()));
        chunk += "\r\n";
        chunk += piece;
        chunk += "\r\n";
        Write(chunk);
        break;
      }
      case BodyFraming::kCounted: {
        uint64_t room = plan_.content_length - body_bytes_sent_;
        std::string_view counted = piece.substr(0, static_cast<size_t>(std::min<uint64_t>(room, piece.size())));
        Write(counted);
        body_bytes_sent_ += counted.size();
        break;
      }
      case BodyFraming::kAsWritten:
      case BodyFraming::kHeld:
        Write(piece);
        break;
    }
  }

  // The answer's end (the last chunk) waits until the program's own end tells whether it is whole.
  void EndOfOutput() {
    output_.read_end.reset();
    input_.write_end.reset();
  }

  void ReadErrorOutput() {
    char block[kOutputBlock];
    ssize_t count = read(error_output_.read_end.get(), block, sizeof block);
    if (count < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (count <= 0) {
      error_output_.read_end.reset();
      return;
    }
    error_stream_->Append(std::string_view(block, static_cast<size_t>(count)));
  }

  void Finish() {
    if (error_stream_) error_stream_->Finish();
    switch (outcome_) {
      case Outcome::kOutputEnded:
        FinishAnswer();
        break;
      case Outcome::kTimedOut:
        output_.read_end.reset();
        error_output_.read_end.reset();
        if (head_sent_) {
          Drop();
        } else {
          Answer(504, kGatewayTimeoutText);
        }
        LogGatewayLimit();
        break;
      case Outcome::kBodyWriteFailed:
        if (head_sent_) {
          Drop();
        } else {
          Answer(500, std::string(kBodyWriteText) + std::to_string(body_write_error_) + std::string(kItemEnd));
        }
        break;
      case Outcome::kHeadRefused:
        Answer(502, kNoHeadText);
        break;
      case Outcome::kClientGone:
        Drop();
        break;
      case Outcome::kConnectionGone:
      case Outcome::kRunning:
        break;
    }
    program_.KillAndReap();
  }

  // The output has ended: the answer is whole unless the program broke off (a signal ended it, or it
  // ended short of the length it declared), and then the client must be able to tell: 502 while the
  // head waits, else a cut connection. A program that ends closes its output as it ends, so its end
  // follows at once; one that lingers after closing its output is given kExitGrace (within the
  // gateway limit), then killed with its answer taken as whole, so its client does not wait for it.
  void FinishAnswer() {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    const std::optional<int> status = program_.WaitForExit(std::min(left, kExitGrace));
    std::string broken_off;
    if (status && WIFSIGNALED(*status)) {
      const int signal_number = WTERMSIG(*status);
      const char* name = sigabbrev_np(signal_number);
      broken_off = "ended by signal " + std::to_string(signal_number) +
                   (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string()) +
                   (head_sent_ ? " after " + std::to_string(body_bytes_written_) + " body bytes" : std::string());
    } else if (head_sent_ && plan_.send_body && plan_.framing == BodyFraming::kCounted &&
               body_bytes_sent_ < plan_.content_length) {
      broken_off = "ended after " + std::to_string(body_bytes_sent_) + " of the " +
                   std::to_string(plan_.content_length) + " body bytes its head declared";
    }
    if (!broken_off.empty()) {
      if (head_sent_) {
        Drop();
      } else {
        Answer(502, kBrokenOffText);
      }
      LogProgramFailure(broken_off + (head_sent_ ? "; the answer was cut" : "; 502 sent"));
    } else if (holding_body_) {
      SendHeldResponse();
    } else if (!head_sent_) {
      Answer(502, kNoHeadText);
    } else {
      if (plan_.send_body && plan_.framing == BodyFraming::kChunked) Write(kChunkedEnd);
      answered_ = true;
      EndRequest(block_.server_support, block_.server, block_.conn_id);
    }
  }

  void LogProgramFailure(const std::string& what) {
    const std::string subject = "program [" + program_path_ + "] for [" + script_path_ + "]";
    ProgramFailureLog().Write(subject, "CGI: " + subject + ": " + what, block_.server_support, block_.server,
                              block_.conn_id);
  }

  // The operator's side of the 504 page (or of the cut answer): which program, for which script, and
  // that the limit ended it.
  void LogGatewayLimit() {
    LogProgramFailure(head_sent_ ? "answer not ended within " + DurationText(limits_.gateway_limit) +
                                       "; the program was ended and the answer cut"
                                 : "no answer within " + DurationText(limits_.gateway_limit) +
                                       "; the program was ended");
  }

  const PluginRequestBlock block_;
  const CgiLimits limits_;
  ClientFacts client_;
  bool copy_body_ = false;
  CgiVariableList environment_;
  std::string command_line_;
  std::string program_path_;  // as the command line names it
  std::string script_path_;   // SCRIPT_FILENAME

  Pipe output_;
  Pipe input_;
  Pipe error_output_;
  ProgramProcess program_;

  std::vector<char> body_block_;
  std::string_view pending_body_;
  int body_write_error_ = 0;

  std::string collected_;
  ResponsePlan plan_;
  bool head_sent_ = false;
  bool holding_body_ = false;  // the head waits for the end of the body (BodyFraming::kHeld)
  std::string held_body_;
  uint64_t body_bytes_sent_ = 0;
  std::optional<ErrorStreamLog> error_stream_;  // from the program's start
  uint64_t body_bytes_written_ = 0;              // body bytes the program wrote after its head
  std::chrono::steady_clock::time_point deadline_;
  bool client_gone_ = false;

  Outcome outcome_ = Outcome::kRunning;
  bool answered_ = false;
};

}  // namespace

void GetCgiPluginDesc(const char** name, const char** version, const char** author, const char** description) {
  DescribePlugin(kCgiPluginIdentity, name, version, author, description);
}

int32_t InitCgiPlugin(int32_t host_version, HostSupportFunctionProc host_support) {
  if (!StartPlugin(kCgiPluginIdentity, host_version, host_support)) return 0;
  g_program_account = ResolveProgramAccount();
  if (!g_program_account) ReportSetupMessage(host_support, kNoAccountMessage);
  return 1;
}

int32_t RunCgiRequest(PluginRequestBlock* block) { return RunCgiRequest(block, CgiLimits()); }

int32_t RunCgiRequest(PluginRequestBlock* block, const CgiLimits& limits) {
  if (block == nullptr || block->server_support == nullptr || block->get_server_variable == nullptr ||
      block->read_client == nullptr || block->write_client == nullptr) {
    return 0;
  }
  CgiExchange exchange(*block, limits);
  try {
    exchange.Run();
  } catch (...) {
    exchange.Abandon();
  }
  return 0;
}

CgiVariableList BuildCgiEnvironment(const RequestVariables& variables) {
  CgiVariableList environment = BuildCgiVariables(variables);
  environment.emplace_back(kSystemRootEntry);
  return environment;
}

}  // namespace kovra::plugins::cgi
