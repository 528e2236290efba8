#include "plugins/fastcgi/fastcgi_answer.h"

#include <algorithm>
#include <vector>

#include "platform/text_rules.h"
#include "plugins/common/status_line.h"
#include "plugins/fastcgi/fastcgi_records.h"

namespace kovra::plugins::fastcgi {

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
  while (used < bytes.size() && !ended_) {
    const std::string_view rest = bytes.substr(used);
    switch (phase_) {
      case Phase::kHeader: {
        const size_t take = std::min(kRecordHeaderSize - header_filled_, rest.size());
        std::copy_n(rest.data(), take, header_ + header_filled_);
        header_filled_ += take;
        used += take;
        if (header_filled_ < kRecordHeaderSize) break;
        header_filled_ = 0;
        const RecordHeader header = ReadRecordHeader(header_);
        type_ = header.type;
        content_left_ = header.content_length;
        padding_left_ = header.padding_length;
        if (type_ <= kStdin) {
          ended_ = true;  // END_REQUEST, or a type no back end may send
          break;
        }
        if (content_left_ == 0) {
          if (type_ == kStdout) output_closed_ = true;
          if (type_ == kStderr) error_closed_ = true;
        }
        phase_ = content_left_ > 0 ? Phase::kContent : Phase::kPadding;
        break;
      }
      case Phase::kContent: {
        const size_t take = std::min(content_left_, rest.size());
        if (type_ == kStdout && !output_closed_) output_.append(rest.data(), take);
        if (type_ == kStderr && !error_closed_) error_text_.append(rest.data(), take);
        content_left_ -= take;
        used += take;
        if (content_left_ == 0) phase_ = Phase::kPadding;
        break;
      }
      case Phase::kPadding: {
        const size_t take = std::min(padding_left_, rest.size());
        padding_left_ -= take;
        used += take;
        break;
      }
    }
    if (phase_ == Phase::kPadding && padding_left_ == 0) phase_ = Phase::kHeader;
  }
  return used;
}

HeadSplit FindHeadEnd(std::string_view output) {
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    if (end == std::string_view::npos) break;
    const std::string_view line = output.substr(start, end - start);
    if (line.empty() || line == "\r") return HeadSplit{true, start, end + 1};
    start = end + 1;
  }
  return HeadSplit{};
}

ResponseParts MakeResponse(std::string_view output, bool head_request) {
  const HeadSplit split = FindHeadEnd(output);
  ResponseParts parts;
  parts.body = split.found ? output.substr(split.body_start) : output;
  const std::string body_length = std::to_string(parts.body.size());
  std::string lines;
  bool length_given = false;
  for (std::string_view line : SplitHeadLines(output.substr(0, split.head_size))) {
    const size_t colon = line.find(':');
    const std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (platform::EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) continue;
    if (platform::EqualsIgnoreAsciiCase(name, "Content-Length")) {
      const bool right = head_request || platform::TrimBlanksAndTabs(line.substr(colon + 1)) == body_length;
      if (!right || length_given) continue;
      length_given = true;
    }
    if (!lines.empty()) lines += "\r\n";
    const std::string completed = CompleteStatusLine(line);
    lines += completed.empty() ? line : completed;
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
