// The back end's answer: its records read as they arrive, and the response made from them.
#pragma once

#include <vector>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::plugins::fastcgi {

// The longest head (the lines before the empty line) a back end may send. STDOUT that goes on past
// it without an empty line is refused; STDOUT that ends within it without one is all body.
inline constexpr size_t kHeadLimit = 65536;

// What makes an answer unusable, found while it is read or at its end.
enum class AnswerFault : uint8_t {
  kNone,
  kNotFastCgi,      // a record header whose version is not 1: the back end does not speak FastCGI
  kClientType,      // a record of a type only a client sends (BEGIN_REQUEST, PARAMS, STDIN...) or 0
  kNoOutput,        // the answer ended (END_REQUEST, or the connection) without a byte of STDOUT
  kCutInRecord,     // the connection ended inside a record: a length that the bytes did not fill
  kNoEndRequest,    // the connection ended between records, before END_REQUEST: the answer may be cut
  kHeadTooLong,     // the STDOUT did not end its head within kHeadLimit bytes, and went on past it
};

// Reads the record stream of one answer, in pieces as they arrive. STDOUT content collects into
// output(), STDERR content into error_text() until the caller clears it. An empty STDOUT or STDERR
// record ends only its own stream; END_REQUEST ends the answer; records of types from 8 up are
// skipped. A record that cannot be part of an answer (AnswerFault) ends the reading with fault() set.
// Nothing after the end is read.
class AnswerReader {
 public:
  // Takes the next bytes of the stream; returns how many it consumed (all of them until the end or
  // a fault).
  size_t Feed(std::string_view bytes);
  // The connection ended before END_REQUEST: a fault, since nothing tells that the answer is whole.
  void EndOfStream();

  bool ended() const { return ended_; }
  AnswerFault fault() const { return fault_; }
  // What was wrong, for the operator's line ("a record of type 0, which no back end sends").
  std::string FaultReason() const;
  const std::string& output() const { return output_; }
  const std::string& error_text() const { return error_text_; }
  // Moves the STDOUT bytes collected so far out of the reader (the stream goes on after them).
  std::string TakeOutput() {
    head_line_start_ = head_scanned_ = 0;
    return std::exchange(output_, std::string());
  }
  // The caller has taken the STDERR bytes (it logs them as they come).
  void ClearErrorText() { error_text_.clear(); }
  // STDOUT and STDERR bytes held so far.
  size_t collected_size() const { return output_.size() + error_text_.size(); }
  // The empty line that ends the head has arrived.
  bool head_ended() const { return head_ended_; }

 private:
  enum class Phase { kHeader, kContent, kPadding };

  void ReadHeader();
  // Looks for the end of the head in the STDOUT that arrived since the last look.
  void WatchHead();
  void Fail(AnswerFault fault, unsigned detail = 0);

  Phase phase_ = Phase::kHeader;
  unsigned char header_[8] = {};
  size_t header_filled_ = 0;
  uint8_t type_ = 0;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
  bool output_closed_ = false;
  bool error_closed_ = false;
  bool ended_ = false;
  bool any_output_ = false;
  bool head_ended_ = false;
  size_t head_line_start_ = 0;  // where the STDOUT line not yet ended starts
  size_t head_scanned_ = 0;     // how far it has been looked at
  AnswerFault fault_ = AnswerFault::kNone;
  unsigned fault_detail_ = 0;  // the version or type of the record at fault
  std::string output_;
  std::string error_text_;
};

// Where the head ends in the STDOUT bytes: at the first empty line, a line ending with LF and a CR
// before the LF belonging to the line end, so both CR LF CR LF and LF LF end a head. The head is
// output[0, head_size), the body starts at body_start.
struct HeadSplit {
  bool found = false;
  size_t head_size = 0;
  size_t body_start = 0;
};
HeadSplit FindHeadEnd(std::string_view output);

// The head's lines without their line ends (a line ends with LF; a CR before it is dropped); a lone
// last line without LF counts.
std::vector<std::string_view> SplitHeadLines(std::string_view head);

struct ResponseParts {
  std::string head;       // for support code 4: lines joined by CR LF, no blank line at the end
  std::string_view body;  // a view into the output given
};

// The response from the STDOUT bytes. Without an empty line the whole output is the body and the
// head is empty. The body's length goes in front of the head as "Content-Length: N" unless the head
// names Content-Length (in any letter case) with exactly that value; a Content-Length line with
// another value, and Transfer-Encoding lines, are dropped, since the body goes out as it was
// received and its length is known. For HEAD the back end's Content-Length stays as it is, and
// without one the head names no length (the body a GET would get is not the one a HEAD got).
// A Status line with a code alone is completed with the code's reason phrase (CompleteStatusLine).
ResponseParts MakeResponse(std::string_view output, bool head_request);

}  // namespace kovra::plugins::fastcgi
