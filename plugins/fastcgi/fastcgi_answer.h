// The back end's answer: its records read as they arrive, and the response made from them.
#pragma once

#include <vector>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::plugins::fastcgi {

// Reads the record stream of one answer, in pieces as they arrive. STDOUT content collects into
// output(), STDERR content into error_text(). An empty STDOUT or STDERR record ends only its own
// stream; END_REQUEST ends the answer, and so does a record type that only a client sends (0 to 5);
// records of types from 8 up are skipped. Nothing after the end is read.
class AnswerReader {
 public:
  // Takes the next bytes of the stream; returns how many it consumed (all of them until the end).
  size_t Feed(std::string_view bytes);

  bool ended() const { return ended_; }
  const std::string& output() const { return output_; }
  const std::string& error_text() const { return error_text_; }
  // Moves the STDOUT bytes collected so far out of the reader (the stream goes on after them).
  std::string TakeOutput() { return std::exchange(output_, std::string()); }
  // STDOUT and STDERR bytes held so far.
  size_t collected_size() const { return output_.size() + error_text_.size(); }

 private:
  enum class Phase { kHeader, kContent, kPadding };

  Phase phase_ = Phase::kHeader;
  unsigned char header_[8] = {};
  size_t header_filled_ = 0;
  uint8_t type_ = 0;
  size_t content_left_ = 0;
  size_t padding_left_ = 0;
  bool output_closed_ = false;
  bool error_closed_ = false;
  bool ended_ = false;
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
