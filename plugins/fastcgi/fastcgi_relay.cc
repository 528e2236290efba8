/*
 * Relays the back end's answer to the client through the host. Progress leaves the answer in the
 * AnswerReader until it grows past kStreamingThreshold. StartStreaming then fixes the framing from
 * the program head, and each later read goes through SendBody, which frames the bytes, and Write,
 * which hands them over or keeps them in held_ while the host has no room. Flush drains held_ at
 * the host's notice. Finish sends the rest, or MakeResponse's whole answer when nothing was
 * streamed, and Complete ends or drops the request once nothing waits; gone_ stops every path
 * after the connection is released.
 */
#include "plugins/fastcgi/fastcgi_relay.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/text_rules.h"
#include "plugins/common/plugin_glue.h"
#include "plugins/common/status_line.h"
#include "plugins/fastcgi/fastcgi_answer.h"
#include "plugins/fastcgi/fastcgi_records.h"

namespace kovra::plugins::fastcgi {
namespace {

constexpr std::string_view kChunkedLine = "Transfer-Encoding: chunked";
constexpr std::string_view kCloseLine = "Connection: close";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// At most 18 decimal digits keep value * 10 + digit below 2^64 in ReadLength, so a length can
// never wrap.
constexpr size_t kMaxLengthDigits = 18;

// A line without a colon gets an empty name, which matches none of the header names it is compared
// with.
std::string_view NameOf(std::string_view line) {
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

// Only blanks and tabs may surround the digits: " 42 " gives 42, while "+5", "4 2" or "0x10" give
// false and leave length unchanged.
bool ReadLength(std::string_view text, uint64_t& length) {
  text = platform::TrimBlanksAndTabs(text);
  if (text.empty() || text.size() > kMaxLengthDigits) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  length = value;
  return true;
}

}  // namespace

bool ReadDeclaredLength(std::string_view head, uint64_t& length) {
  for (std::string_view line : SplitHeadLines(head)) {
    // Only the first line named Content-Length decides: when it does not read as a number the
    // result is false, even if a later Content-Length line would read.
    if (platform::EqualsIgnoreAsciiCase(NameOf(line), "Content-Length")) {
      return ReadLength(line.substr(line.find(':') + 1), length);
    }
  }
  return false;
}

RelayState AnswerRelay::Progress(AnswerReader& reader) {
  if (gone_) return RelayState::kGone;
  if (!streaming_) {
    // An ended answer is left to Finish, which sends it whole with its exact length; below the
    // threshold the answer keeps growing in the reader.
    if (reader.ended() || reader.output().size() <= kStreamingThreshold) return RelayState::kOn;
    if (!StartStreaming(reader)) return RelayState::kGone;
  } else if (!SendBody(reader.TakeOutput())) {
    return RelayState::kGone;
  }
  return waiting() ? RelayState::kWaiting : RelayState::kOn;
}

// The head with the framing the body will have: the back end's first readable Content-Length (its
// other length lines and every Transfer-Encoding dropped), else chunks, else (HTTP/1.0) the end of
// the connection. False when the client has gone.
bool AnswerRelay::StartStreaming(AnswerReader& reader) {
  const std::string_view output = reader.output();
  const HeadSplit split = FindHeadEnd(output);
  // Without an end of the head in the output there are no head lines, and the whole output goes
  // out as body.
  const std::string_view program_head = split.found ? output.substr(0, split.head_size) : std::string_view();
  const bool counted = ReadDeclaredLength(program_head, declared_length_);
  framing_ = client_.head_request ? Framing::kNone
             : counted            ? Framing::kCounted
             : client_.http10     ? Framing::kUntilClose
                                  : Framing::kChunked;

  std::string head;
  bool length_kept = false;
  for (std::string_view line : SplitHeadLines(program_head)) {
    const std::string_view name = NameOf(line);
    if (platform::EqualsIgnoreAsciiCase(name, "Transfer-Encoding")) continue;
    // kCloseLine is put at the front instead, so the head never carries two Connection lines.
    if (framing_ == Framing::kUntilClose && platform::EqualsIgnoreAsciiCase(name, "Connection")) continue;
    if (platform::EqualsIgnoreAsciiCase(name, "Content-Length")) {
      // When counted, the first Content-Length line met is the one ReadDeclaredLength read and the
      // only one kept; when it did not read, none is kept.
      if (!counted || length_kept) continue;
      length_kept = true;
    }
    if (!head.empty()) head += "\r\n";
    const std::string completed = CompleteStatusLine(line);
    head += completed.empty() ? line : completed;
  }
  if (const std::string redirect = ImpliedRedirectStatusLine(program_head); !redirect.empty()) {
    head += "\r\n" + redirect;  // a Location line is there, so the head has lines
  }
  if (framing_ == Framing::kChunked) head.insert(0, std::string(kChunkedLine) + "\r\n");
  if (framing_ == Framing::kUntilClose) head.insert(0, std::string(kCloseLine) + "\r\n");
  // A head with no lines goes out as one CR LF, so SendHeaders never gets empty text.
  if (head.empty()) head = "\r\n";

  streaming_ = true;
  // split was taken over the same bytes, so its offsets still index the taken copy.
  std::string taken = reader.TakeOutput();
  if (SendHeaders(client_.server_support, client_.server, client_.conn_id, head) == 0) {
    gone_ = true;  // the host has released the connection
    return false;
  }
  return SendBody(std::string_view(taken).substr(split.found ? split.body_start : 0));
}

bool AnswerRelay::SendBody(std::string_view bytes) {
  switch (framing_) {
    case Framing::kNone:
      return true;
    case Framing::kCounted:
    case Framing::kUntilClose: {
      if (framing_ == Framing::kCounted) {
        // Example: declared 100, 90 already sent, 30 arrive: room is 10, so 10 go out and 20 are
        // dropped; body_sent_ never passes declared_length_.
        const uint64_t room = declared_length_ - body_sent_;
        bytes = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(room, bytes.size())));
      }
      body_sent_ += bytes.size();
      for (size_t offset = 0; offset < bytes.size(); offset += kStdinPieceSize) {
        if (!Write(bytes.substr(offset, kStdinPieceSize))) return false;
      }
      return true;
    }
    case Framing::kChunked:
      // Empty bytes make no chunk at all, which matters because a zero-size chunk would end the
      // body; only SendRest writes kLastChunk.
      for (size_t offset = 0; offset < bytes.size(); offset += kStdinPieceSize) {
        const std::string_view piece = bytes.substr(offset, kStdinPieceSize);
        std::string chunk = platform::HexTextEven(static_cast<uint32_t>(piece.size()));
        chunk.append("\r\n").append(piece).append("\r\n");
        if (!Write(chunk)) return false;
      }
      return true;
  }
  return true;
}

// Hands bytes to the host in order: behind bytes that wait, they wait too.
bool AnswerRelay::Write(std::string_view bytes) {
  if (gone_) return false;
  // Once something waits, later bytes go behind it without asking the host, so the client gets
  // them in order.
  if (waiting()) {
    held_.append(bytes);
    return true;
  }
  const int32_t taken = WriteClientOrNotify(client_.server_support, client_.server, client_.conn_id, bytes.data(),
                                            static_cast<int32_t>(bytes.size()), client_.notice);
  // The host took nothing, so all of bytes is held from offset 0, and the wait's start is stamped
  // for TakeWaitingTime.
  if (taken == WRITE_CLIENT_LATER) {
    held_.assign(bytes);
    held_offset_ = 0;
    waiting_since_ = std::chrono::steady_clock::now();
    return true;
  }
  if (taken == 0) {
    gone_ = true;
    DropConnection(client_.server_support, client_.server, client_.conn_id);
    return false;
  }
  return true;
}

RelayState AnswerRelay::Flush() {
  if (gone_) return RelayState::kGone;
  while (waiting()) {
    // 100000 held bytes go out as 40960, 40960 and 18080; a later answer from the host keeps
    // held_offset_ at the untaken piece for the next Flush.
    const size_t piece = std::min(held_.size() - held_offset_, kStdinPieceSize);
    const int32_t taken = WriteClientOrNotify(client_.server_support, client_.server, client_.conn_id,
                                              held_.data() + held_offset_, static_cast<int32_t>(piece), client_.notice);
    if (taken == WRITE_CLIENT_LATER) return RelayState::kWaiting;
    if (taken == 0) {
      gone_ = true;
      DropConnection(client_.server_support, client_.server, client_.conn_id);
      return RelayState::kGone;
    }
    held_offset_ += piece;
  }
  held_.clear();
  held_offset_ = 0;
  // Only ended waits count: the time is added once held_ is empty.
  waited_ += std::chrono::steady_clock::now() - waiting_since_;
  if (finished_) Complete();
  return gone_ ? RelayState::kGone : RelayState::kOn;
}

bool AnswerRelay::SendRest(AnswerReader& reader) {
  // The rest of a streamed body: chunks end with kLastChunk, while counted and until-close bodies
  // need nothing more.
  if (streaming_) return SendBody(reader.TakeOutput()) && (framing_ != Framing::kChunked || Write(kLastChunk));
  const ResponseParts parts = MakeResponse(reader.output(), client_.head_request);
  if (SendHeaders(client_.server_support, client_.server, client_.conn_id, parts.head) == 0) {
    gone_ = true;  // the host has released the connection
    return false;
  }
  streaming_ = true;
  // For HEAD, a body that MakeResponse returns anyway is dropped by kNone.
  framing_ = client_.head_request ? Framing::kNone : Framing::kCounted;
  declared_length_ = parts.body.size();
  return SendBody(parts.body);
}

RelayState AnswerRelay::Finish(AnswerReader& reader) {
  if (gone_) return RelayState::kGone;
  if (!SendRest(reader)) return RelayState::kGone;
  // finished_ lets a later Flush call Complete once the bytes that still wait are handed over.
  finished_ = true;
  if (waiting()) return RelayState::kWaiting;
  Complete();
  return gone_ ? RelayState::kGone : RelayState::kOn;
}

void AnswerRelay::Complete() {
  // Example: a back end that declared 100 and ended after 60 gets its connection dropped instead
  // of the request ended.
  if (framing_ == Framing::kCounted && body_sent_ < declared_length_) {
    gone_ = true;
    DropConnection(client_.server_support, client_.server, client_.conn_id);  // a short body must not look whole
    return;
  }
  EndRequest(client_.server_support, client_.server, client_.conn_id);
}

void AnswerRelay::Abort() {
  // A second Abort, or one after the client went, does nothing, so the connection is dropped once.
  if (gone_) return;
  gone_ = true;
  DropConnection(client_.server_support, client_.server, client_.conn_id);
}

std::chrono::steady_clock::duration AnswerRelay::TakeWaitingTime() {
  return std::exchange(waited_, std::chrono::steady_clock::duration{});
}

}  // namespace kovra::plugins::fastcgi
