#include "plugins/cgi/cgi_response.h"

#include <deque>
#include <iterator>
#include <vector>

#include "platform/response_body.h"
#include "platform/text_rules.h"
#include "plugins/common/status_line.h"

namespace kovra::plugins::cgi {
namespace {

constexpr std::string_view kChunkedHeader = "Transfer-Encoding: chunked";
constexpr std::string_view kCloseHeader = "Connection: close";
constexpr size_t kMaxLengthDigits = 18;  // fits uint64_t with room to spare

std::optional<uint64_t> ReadLength(std::string_view text) {
  text = platform::TrimBlanksAndTabs(text);
  if (text.empty() || text.size() > kMaxLengthDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The status as the host reads a Status line: the digits before the first blank of the value (leading
// blanks removed); a value without a blank sets nothing (one with a code has been completed by then).
std::optional<int> ReadStatus(std::string_view value) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  size_t blank = value.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  int status = 0;
  for (char c : value.substr(0, blank)) {
    if (c < '0' || c > '9' || status > 9999) break;
    status = status * 10 + (c - '0');
  }
  return status;
}

std::vector<std::string_view> SplitHeadLines(std::string_view head) {
  std::vector<std::string_view> lines;
  if (head.empty()) return lines;
  size_t start = 0;
  while (true) {
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::optional<HeadEnd> FindHeadEnd(std::string_view output) {
  size_t line_start = 0;
  while (true) {
    size_t line_feed = output.find('\n', line_start);
    if (line_feed == std::string_view::npos) return std::nullopt;
    size_t line_size = line_feed - line_start;
    if (line_size == 0 || (line_size == 1 && output[line_start] == '\r')) {
      size_t head_size = line_start;
      if (head_size > 0 && output[head_size - 1] == '\n') --head_size;
      if (head_size > 0 && output[head_size - 1] == '\r') --head_size;
      return HeadEnd{head_size, line_feed + 1};
    }
    line_start = line_feed + 1;
  }
}

ResponsePlan PlanResponse(std::string_view program_head, const ClientFacts& client) {
  ResponsePlan plan;
  std::vector<std::string_view> lines = SplitHeadLines(program_head);
  std::deque<std::string> completed_lines;  // a deque keeps the views into it valid as it grows
  std::optional<uint64_t> content_length;
  bool has_transfer_encoding = false;
  int status = 0;
  for (std::string_view& line : lines) {
    if (std::string completed = CompleteStatusLine(line); !completed.empty()) {
      line = completed_lines.emplace_back(std::move(completed));
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    if (platform::EqualsIgnoreAsciiCase(name, "Content-Length")) {
      std::optional<uint64_t> length = ReadLength(value);
      if (!length || (content_length && *content_length != *length)) return plan;
      content_length = length;
    } else if (platform::EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
    } else if (platform::EqualsIgnoreAsciiCase(name, "Status")) {
      if (std::optional<int> given = ReadStatus(value)) status = *given;
    }
  }
  if (std::string redirect = ImpliedRedirectStatusLine(program_head); !redirect.empty()) {
    status = 302;
    // Last of the lines (the first line is normalised below), but before empty ones that a head cut
    // short at its end may leave, so that no empty line comes to stand inside the head.
    auto at = lines.end();
    while (at != lines.begin() && std::prev(at)->empty()) --at;
    lines.insert(at, completed_lines.emplace_back(std::move(redirect)));
  }
  // An interim answer is no answer: the client would take it for the final one.
  if (status >= 100 && status < 200) return plan;
  const bool bodiless_status = platform::IsBodilessStatus(status);

  std::string_view added_header;
  if (client.head_request) {
    // No body is sent, so none is framed: the program's length stands, or none (never chunked).
    plan.framing = BodyFraming::kAsWritten;
  } else if (has_transfer_encoding) {
    plan.framing = BodyFraming::kAsWritten;
  } else if (content_length) {
    plan.framing = BodyFraming::kCounted;
    plan.content_length = *content_length;
  } else if (bodiless_status) {
    plan.framing = BodyFraming::kAsWritten;
  } else if (client.http10) {
    // No chunks for this client, and the host announces a length of 0 for a head without one, so the
    // body is held and counted. The connection still closes, so a Connection line of the program's
    // own cannot stand.
    plan.framing = BodyFraming::kHeld;
    added_header = kCloseHeader;
    std::erase_if(lines, [](std::string_view line) {
      size_t colon = line.find(':');
      return colon != std::string_view::npos && platform::EqualsIgnoreAsciiCase(line.substr(0, colon), "Connection");
    });
  } else {
    plan.framing = BodyFraming::kChunked;
    added_header = kChunkedHeader;
  }
  plan.send_body = platform::AnswerCarriesBody(status, client.head_request);

  std::string head;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) head += "\r\n";
    head += lines[i];
  }
  ReplaceFirst(head, ":", ": ");
  ReplaceFirst(head, ":  ", ": ");
  if (!added_header.empty()) head.insert(0, std::string(added_header) + "\r\n");
  plan.head = std::move(head);
  plan.valid = true;
  return plan;
}

}  // namespace kovra::plugins::cgi
