/*
 * Reads one FastCGI answer record by record as its bytes arrive, then turns the STDOUT bytes into
 * a response head and body. Feed drives a three-phase machine (header, content, padding);
 * ReadHeader picks the next phase once all 8 header bytes are in. STDOUT content goes to output_,
 * where WatchHead looks for the empty line as it arrives, and STDERR content goes to error_text_.
 * A fault set by Fail stops Feed, and EndOfStream names the fault when the connection closes
 * first. MakeResponse splits the output with FindHeadEnd and SplitHeadLines and rewrites the
 * length lines.
 */
#include "plugins/fastcgi/fastcgi_answer.h"

#include <algorithm>
#include <vector>

#include "platform/text_rules.h"
#include "plugins/common/status_line.h"
#include "plugins/fastcgi/fastcgi_records.h"

namespace kovra::plugins::fastcgi {

// A head that ends with LF gives no empty last line, since the loop stops once start reaches the
// size: "A: 1\r\nB" gives "A: 1" and "B".
std::vector<std::string_view> SplitHeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

size_t AnswerReader::Feed(std::string_view bytes) {
  size_t used = 0;
  // Stops at END_REQUEST or a fault, so the return can be less than bytes.size(); what follows is
  // left unread.
  while (used < bytes.size() && !ended_ && fault_ == AnswerFault::kNone) {
    const std::string_view rest = bytes.substr(used);
    switch (phase_) {
      case Phase::kHeader: {
        // A header may come split over several calls: header_filled_ keeps the count, so 3 bytes
        // and then 5 bytes complete one.
        const size_t take = std::min(kRecordHeaderSize - header_filled_, rest.size());
        std::copy_n(rest.data(), take, header_ + header_filled_);
        header_filled_ += take;
        used += take;
        if (header_filled_ < kRecordHeaderSize) break;
        header_filled_ = 0;
        ReadHeader();
        break;
      }
      case Phase::kContent: {
        const size_t take = std::min(content_left_, rest.size());
        content_left_ -= take;
        used += take;
        if (content_left_ == 0) phase_ = Phase::kPadding;
        // The content of other types, and of a stream already closed, is counted off here and
        // dropped.
        if (type_ == kStderr && !error_closed_) error_text_.append(rest.data(), take);
        if (type_ == kStdout && !output_closed_) {
          output_.append(rest.data(), take);
          any_output_ = true;
          if (!head_ended_) WatchHead();
        }
        break;
      }
      case Phase::kPadding: {
        const size_t take = std::min(padding_left_, rest.size());
        padding_left_ -= take;
        used += take;
        break;
      }
    }
    // Checked after every case, so a record without padding goes straight back to the header phase
    // without waiting for another byte.
    if (phase_ == Phase::kPadding && padding_left_ == 0) phase_ = Phase::kHeader;
  }
  return used;
}

void AnswerReader::ReadHeader() {
  const RecordHeader header = ReadRecordHeader(header_);
  if (header.version != kProtocolVersion) return Fail(AnswerFault::kNotFastCgi, header.version);
  type_ = header.type;
  content_left_ = header.content_length;
  padding_left_ = header.padding_length;
  if (type_ == kEndRequest) {
    // Its body (the application's and the protocol's status) is not read: the answer is over.
    if (!any_output_) return Fail(AnswerFault::kNoOutput, kEndRequest);
    ended_ = true;
    return;
  }
  // Checked after END_REQUEST, since only types numbered below STDOUT are refused; higher unknown
  // types are read and skipped.
  if (type_ < kStdout) return Fail(AnswerFault::kClientType, type_);
  // An empty record closes only its own stream; later content of that type is still consumed, but
  // dropped.
  if (content_left_ == 0) {
    if (type_ == kStdout) output_closed_ = true;
    if (type_ == kStderr) error_closed_ = true;
  }
  phase_ = content_left_ > 0 ? Phase::kContent : Phase::kPadding;
}

// FindHeadEnd's rule, looking at each byte once: a head sent a byte at a time costs no more than one
// sent whole.
void AnswerReader::WatchHead() {
  for (;;) {
    const size_t end = output_.find('\n', head_scanned_);
    if (end == std::string::npos) break;
    // The search starts at head_scanned_, so no byte is searched twice, while the line still
    // starts at head_line_start_.
    const std::string_view line(output_.data() + head_line_start_, end - head_line_start_);
    if (line.empty() || line == "\r") {
      head_ended_ = true;
      // The limit applies to where the empty line starts: 65537 bytes of lines before it fail,
      // even though the head did end.
      if (head_line_start_ > kHeadLimit) Fail(AnswerFault::kHeadTooLong);
      return;
    }
    head_line_start_ = end + 1;
    head_scanned_ = end + 1;
  }
  head_scanned_ = output_.size();
  // A head within the limit has ended once its empty line (two bytes at most) has come too.
  if (output_.size() > kHeadLimit + 2) Fail(AnswerFault::kHeadTooLong);
}

void AnswerReader::EndOfStream() {
  if (ended_ || fault_ != AnswerFault::kNone) return;
  // Closed inside a header, or inside a record's content or padding; the detail is the type of the
  // last header read.
  if (phase_ != Phase::kHeader || header_filled_ != 0) return Fail(AnswerFault::kCutInRecord, type_);
  Fail(any_output_ ? AnswerFault::kNoEndRequest : AnswerFault::kNoOutput);
}

void AnswerReader::Fail(AnswerFault fault, unsigned detail) {
  fault_ = fault;
  fault_detail_ = detail;
}

std::string AnswerReader::FaultReason() const {
  const std::string detail = std::to_string(fault_detail_);
  switch (fault_) {
    case AnswerFault::kNone:
      return {};
    case AnswerFault::kNotFastCgi:
      return "an answer that is not FastCGI records (a record header of version " + detail + ")";
    case AnswerFault::kClientType:
      return "a record of type " + detail + ", which no back end sends";
    case AnswerFault::kNoOutput:
      // EndOfStream leaves the detail at 0, which tells a close apart from END_REQUEST.
      return fault_detail_ == kEndRequest ? "END_REQUEST before any output"
                                          : "the connection was closed before any output";
    case AnswerFault::kCutInRecord:
      return phase_ == Phase::kHeader ? "the connection was closed inside a record header"
                                      : "the connection was closed inside a record of type " + detail;
    case AnswerFault::kNoEndRequest:
      return "the connection was closed before END_REQUEST";
    case AnswerFault::kHeadTooLong:
      return "no end of the head within " + std::to_string(kHeadLimit) + " bytes";
  }
  return {};
}

HeadSplit FindHeadEnd(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;
    const std::string_view line = output.substr(start, end - start);
    // For "A: 1\r\n\r\nxy" the empty line is "\r" at 6: head_size 6 and body_start 8, so the head
    // keeps its last line end.
    if (line.empty() || line == "\r") return HeadSplit{true, start, end + 1};
    start = end + 1;
  }
  return HeadSplit{};
}

ResponseParts MakeResponse(std::string_view output, bool head_request) {
  const HeadSplit split = FindHeadEnd(output);
  ResponseParts parts;
  // Without an empty line head_size stays 0, so no lines are read below.
  parts.body = split.found ? output.substr(split.body_start) : output;
  const std::string body_length = std::to_string(parts.body.size());
  std::string lines;
  bool length_given = false;
  for (std::string_view line : SplitHeadLines(output.substr(0, split.head_size))) {
    const size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (platform::EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) continue;
    if (platform::EqualsIgnoreAsciiCase(name, "Content-Length")) {
      // Compared as text after trimming: "012" for a 12-byte body does not match and is dropped;
      // only the first matching line is kept.
      const bool right = head_request || platform::TrimBlanksAndTabs(line.substr(colon + 1)) == body_length;
      if (!right || length_given) continue;
      length_given = true;
    }
    if (!lines.empty()) lines += "\r\n";
    const std::string completed = CompleteStatusLine(line);
    // An empty result from CompleteStatusLine leaves the line as the back end sent it.
    lines += completed.empty() ? line : completed;
  }
  if (const std::string redirect = ImpliedRedirectStatusLine(output.substr(0, split.head_size)); !redirect.empty()) {
    lines += "\r\n" + redirect;  // a Location line is there, so lines are too
  }
  if (!length_given && !head_request) {
    parts.head = "Content-Length: " + body_length + "\r\n" + lines;
  } else if (lines.empty()) {
    parts.head = "\r\n";  // a head without lines still has to be one
  } else {
    parts.head = std::move(lines);
  }
  return parts;
}

}  // namespace kovra::plugins::fastcgi
