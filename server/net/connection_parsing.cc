// Request parsing for a connection: the bytes read are checked (RequestHeadCheck, chunk framing)
// and fed to http_parser, whose callbacks build the request's head and hand the body on. Reading
// the socket is in connection_transport.cc, pausing and resuming in connection_lifecycle.cc.
#include <http_parser.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spare_stock.h"
#include "server/net/connection.h"
#include "server/net/connection_event_scope.h"
#include "server/net/io_threads.h"
#include "server/net/server_core.h"

namespace kovra::net {
namespace {

constexpr std::string_view kContinueResponse = "HTTP/1.1 100 Continue\r\n\r\n";

// End of the bytes the thread's current Feed parses (for looking past a chunk's data); kept per
// thread rather than per connection, which holds it only while parsing.
thread_local const char* feed_end = nullptr;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Requests come from a small per-thread stock of ended ones, their texts emptied and their header
// list's storage kept: every request needs one, and parsing fills the same fields again.
constexpr size_t kSpareRequestsPerThread = 16;
// A request that grew its storage beyond this is freed rather than kept.
constexpr size_t kKeptUrlCapacity = 1024;
constexpr size_t kKeptHeaderCapacity = 32;

thread_local platform::SpareStock<Request> spare_requests(kSpareRequestsPerThread);

// Every field back to a new request's value. A field added to Request must be cleared here.
void ClearRequest(Request& request) {
  static_assert(sizeof(Request) == sizeof(int64_t) + 5 * sizeof(std::string) +
                                       sizeof(std::vector<std::pair<std::string, std::string>>) +
                                       sizeof(int64_t) + sizeof(HttpServer*) + sizeof(ConnId) +
                                       sizeof(std::array<uint32_t, kKnownHeaderCount>),
                "a new Request field must be cleared in ClearRequest");
  request.version = 0;
  request.method.clear();
  request.url.clear();
  request.path.clear();
  request.query.clear();
  request.headers.clear();
  request.content_length = -1;
  request.keep_alive = false;
  request.target_host.clear();
  request.server = nullptr;
  request.conn_id = 0;
  request.known_headers = Request::KnownHeadersAbsent();
}

struct ReturnRequest {
  void operator()(Request* request) const {
    if (!spare_requests.Full() && request->url.capacity() <= kKeptUrlCapacity &&
        request->headers.capacity() <= kKeptHeaderCapacity) {
      ClearRequest(*request);
      spare_requests.Give(request);
    } else {
      delete request;
    }
  }
};

std::shared_ptr<Request> NewRequest() {
  Request* request = spare_requests.Take();
  if (!request) {
    request = new Request;
    request->headers.reserve(12);  // room for the usual number of headers
  }
  return std::shared_ptr<Request>(request, ReturnRequest{});
}

}  // namespace

const std::string* Request::FindHeader(std::string_view name) const {
  for (const auto& [header_name, value] : headers) {
    if (EqualsIgnoringCase(header_name, name)) return &value;
  }
  return nullptr;
}

// The well-known names, in KnownHeader order.
constexpr std::string_view kKnownHeaderNames[kKnownHeaderCount] = {
    "Host",  "Content-Length", "Content-Type", "Transfer-Encoding", "If-Modified-Since", "If-None-Match",
    "If-Range", "Range", "Accept-Encoding", "Cookie", "Connection", "Expect"};

void Request::NoteKnownHeader(size_t index) {
  const std::string& name = headers[index].first;
  for (size_t known = 0; known < kKnownHeaderCount; ++known) {
    if (name.size() != kKnownHeaderNames[known].size() || !EqualsIgnoringCase(name, kKnownHeaderNames[known])) continue;
    if (known_headers[known] == kHeaderAbsent) known_headers[known] = static_cast<uint32_t>(index);
    return;
  }
}

std::string_view Request::Host() const {
  if (!target_host.empty()) return target_host;
  const std::string* host = Find(KnownHeader::kHost);
  return host ? std::string_view(*host) : std::string_view();
}

// --- feeding the parser --------------------------------------------------------------------------

template <auto Callback, typename... Arguments>
int Connection::Guarded(http_parser* parser, Arguments... arguments) noexcept {
  try {
    return Callback(parser, arguments...);
  } catch (...) {
    static_cast<Connection*>(parser->data)->framing_error_ = HPE_UNKNOWN;
    return -1;
  }
}

const http_parser_settings Connection::kParserSettings = [] {
  using Data = const char*;
  http_parser_settings settings;
  http_parser_settings_init(&settings);
  settings.on_message_begin = &Connection::Guarded<&Connection::OnParserMessageBegin>;
  settings.on_url = &Connection::Guarded<&Connection::OnParserUrl, Data, size_t>;
  settings.on_header_field = &Connection::Guarded<&Connection::OnParserHeaderField, Data, size_t>;
  settings.on_header_value = &Connection::Guarded<&Connection::OnParserHeaderValue, Data, size_t>;
  settings.on_headers_complete = &Connection::Guarded<&Connection::OnParserHeadersComplete>;
  settings.on_chunk_header = &Connection::OnParserChunkHeader;
  settings.on_body = &Connection::Guarded<&Connection::OnParserBody, Data, size_t>;
  settings.on_message_complete = &Connection::OnParserMessageComplete;
  return settings;
}();

void Connection::Feed(const char* data, size_t length) {
  EventScope scope(this);
  if (!CheckFraming(data, length)) return;
  // The parser's callbacks see only their own piece; the chunk check looks past it to the end.
  const char* outer_end = feed_end;
  feed_end = data + length;
  size_t parsed = http_parser_execute(&parser_, &kParserSettings, data, length);
  feed_end = outer_end;
  if (phase_ == Phase::kClosed) return;
  auto error = static_cast<http_errno>(HTTP_PARSER_ERRNO(&parser_));
  if (framing_error_ != 0) {
    RefuseInput(framing_error_);
    return;
  }
  if (error == HPE_PAUSED) {
    // A request is complete. What follows it stays unparsed until ResumeReading.
    // Copied out of the thread's read buffer; most requests leave nothing behind.
    if (parsed < length) unparsed_input_ = std::make_unique<std::string>(data + parsed, length - parsed);
    phase_ = Phase::kProcessing;
    collecting_ = true;
    EventResult result = core_->listener.OnMessageComplete(core_->owner, id_);
    collecting_ = false;
    if (result == EventResult::kError) BeginRelease();
    DeliverDueEvents();
    return;
  }
  if (stop_parsing_) {
    BeginRelease();
    return;
  }
  if (error != HPE_OK) RefuseInput(error);
}

bool Connection::CheckFraming(const char* data, size_t length) {
  if (!head_checked_) {
    switch (head_check_.Scan(data, length)) {
      case RequestHeadCheck::Verdict::kNeedMore:
        break;
      case RequestHeadCheck::Verdict::kHeadComplete:
        head_checked_ = true;
        break;
      case RequestHeadCheck::Verdict::kTargetTooLong:
        RefuseInput(HPE_INVALID_PATH);
        return false;
      case RequestHeadCheck::Verdict::kMalformed:
        RefuseInput(HPE_INVALID_HEADER_TOKEN);
        return false;
    }
  }
  // The CR LF after a chunk's data, begun at the end of the previous bytes.
  if (!MatchChunkDataEnd(data, data + length)) {
    RefuseInput(HPE_STRICT);
    return false;
  }
  return true;
}

bool Connection::MatchChunkDataEnd(const char* from, const char* end) {
  static constexpr char kLineEnd[] = "\r\n";
  for (; chunk_end_matched_ < 2 && from < end; ++from, ++chunk_end_matched_) {
    if (*from != kLineEnd[chunk_end_matched_]) return false;
  }
  return true;
}

void Connection::RefuseInput(int error_code) {
  stop_parsing_ = true;
  core_->listener.OnParseError(core_->owner, id_, error_code,
                               http_errno_description(static_cast<http_errno>(error_code)));
  BeginRelease();
}

void Connection::ResumeIfDue() {
  // A loop, not a recursion: a handler that answers and resumes each of many pipelined requests
  // keeps the stack flat.
  while (resume_due_) {
    resume_due_ = false;
    if (!BeginNextRequest() || !unparsed_input_) return;
    std::unique_ptr<std::string> input = std::move(unparsed_input_);
    Feed(input->data(), input->size());
  }
}

void Connection::ContinueParsing() {
  if (unparsed_input_) {
    std::unique_ptr<std::string> input = std::move(unparsed_input_);
    Feed(input->data(), input->size());
    ResumeIfDue();
    if (release_requested_ || (phase_ != Phase::kAwaitingRequest && phase_ != Phase::kReadingHead &&
                               phase_ != Phase::kReadingBody)) {
      return;
    }
  }
  if (ssl_ && SSL_has_pending(ssl_)) {
    OnReadable();
  } else {
    ArmRead();
  }
}

bool Connection::ParsingMustStop() const {
  return stop_parsing_ || release_requested_ || phase_ == Phase::kClosed;
}

int Connection::OnParserMessageBegin(http_parser* parser) {
  auto* self = static_cast<Connection*>(parser->data);
  std::shared_ptr<Request> fresh = NewRequest();
  fresh->server = &self->core_->owner;
  fresh->conn_id = self->id_;
  std::shared_ptr<Request> dropped;  // a head that never completed; freed outside the lock
  {
    std::lock_guard lock(self->mutex_);
    dropped = std::exchange(self->request_, std::move(fresh));
    self->request_published_ = false;
  }
  self->last_header_part_was_value_ = false;
  // Later requests get the full header timeout from their first byte.
  if (!self->first_request_) self->stamp_ms_ = MonotonicMilliseconds();
  self->phase_ = Phase::kReadingHead;
  return 0;
}

int Connection::OnParserUrl(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  if (Request* building = self->Building()) building->url.append(at, length);
  return 0;
}

int Connection::OnParserHeaderField(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  Request* building = self->Building();
  if (!building) {
    // Trailers of a chunked body are not part of the head, but their names follow the same rule.
    for (size_t i = 0; i < length; ++i) {
      if (!IsTokenCharacter(static_cast<unsigned char>(at[i]))) {
        self->framing_error_ = HPE_INVALID_HEADER_TOKEN;
        return -1;
      }
    }
    return 0;
  }
  auto& headers = building->headers;
  if (headers.empty() || self->last_header_part_was_value_) {
    // The previous header's name is complete.
    if (!headers.empty()) building->NoteKnownHeader(headers.size() - 1);
    headers.emplace_back();
    self->last_header_part_was_value_ = false;
  }
  headers.back().first.append(at, length);
  return 0;
}

int Connection::OnParserHeaderValue(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  Request* building = self->Building();
  if (!building) return 0;
  auto& headers = building->headers;
  if (headers.empty()) headers.emplace_back();
  headers.back().second.append(at, length);
  self->last_header_part_was_value_ = true;
  return 0;
}

int Connection::OnParserHeadersComplete(http_parser* parser) {
  return static_cast<Connection*>(parser->data)->HeadersComplete();
}

int Connection::HeadersComplete() {
  if (!Building()) return -1;
  Request& request = *request_;
  if (!request.headers.empty()) request.NoteKnownHeader(request.headers.size() - 1);
  request.version = static_cast<uint16_t>(parser_.http_major | (parser_.http_minor << 8));
  // The parser reads a body as chunked whenever the last coding is, and as none otherwise; any
  // other reading than the one the client meant would take body bytes for the next request.
  if (parser_.uses_transfer_encoding) {
    switch (CheckTransferCoding(request.version, request.headers)) {
      case TransferCodingVerdict::kChunked:
        break;
      case TransferCodingVerdict::kMalformed:
        framing_error_ = HPE_STRICT;
        return -1;
      case TransferCodingVerdict::kUnknownCoding:
        framing_error_ = HPE_INVALID_TRANSFER_ENCODING;
        return -1;
    }
  }
  request.method = http_method_str(static_cast<http_method>(parser_.method));
  request.keep_alive = http_should_keep_alive(&parser_) != 0;
  bool has_length = (parser_.flags & F_CONTENTLENGTH) != 0;
  request.content_length = has_length ? static_cast<int64_t>(parser_.content_length) : -1;
  bool has_body = (parser_.flags & F_CHUNKED) != 0 || (has_length && parser_.content_length > 0);

  http_parser_url fields;
  http_parser_url_init(&fields);
  if (http_parser_parse_url(request.url.data(), request.url.size(), parser_.method == HTTP_CONNECT, &fields) !=
      0) {
    stop_parsing_ = true;
    core_->listener.OnParseError(core_->owner, id_, HPE_INVALID_URL, http_errno_description(HPE_INVALID_URL));
    return -1;
  }
  if (fields.field_set & (1 << UF_PATH)) {
    request.path.assign(request.url, fields.field_data[UF_PATH].off, fields.field_data[UF_PATH].len);
  }
  if (fields.field_set & (1 << UF_QUERY)) {
    request.query.assign(request.url, fields.field_data[UF_QUERY].off, fields.field_data[UF_QUERY].len);
  }
  if (fields.field_set & (1 << UF_HOST)) {
    // An absolute-form target names the host itself, and that name wins over the Host header.
    std::string_view host(request.url.data() + fields.field_data[UF_HOST].off, fields.field_data[UF_HOST].len);
    bool ip6_literal = host.find(':') != std::string_view::npos;
    request.target_host.append(ip6_literal ? "[" : "").append(host).append(ip6_literal ? "]" : "");
    if (fields.field_set & (1 << UF_PORT)) {
      request.target_host.append(":").append(request.url, fields.field_data[UF_PORT].off,
                                             fields.field_data[UF_PORT].len);
    }
  }
  const std::string* expect = request.Find(KnownHeader::kExpect);
  bool expects_continue = request.version == kHttp11 && expect && EqualsIgnoringCase(*expect, "100-continue");

  first_request_ = false;
  phase_ = Phase::kReadingBody;
  stamp_ms_ = MonotonicMilliseconds();
  uint32_t sends_before;
  {
    std::lock_guard lock(mutex_);
    request_published_ = true;
    sends_before = sends_queued_;
  }
  if (core_->listener.OnHeadersComplete(core_->owner, id_, request_) == EventResult::kError) stop_parsing_ = true;
  if (ParsingMustStop()) {
    stop_parsing_ = true;
    return -1;
  }
  if (expects_continue && has_body) {
    bool answered;
    {
      std::lock_guard lock(mutex_);
      answered = sends_queued_ != sends_before;
    }
    // A server that already answered (a final status) does not invite the body.
    if (!answered) {
      SendOperation interim = SendOperation::Bytes(std::string(kContinueResponse));
      interim.report_completion = false;
      QueueSend(std::move(interim));
      if (phase_ == Phase::kClosed) return -1;
    }
  }
  return 0;
}

int Connection::OnParserChunkHeader(http_parser* parser) {
  auto* self = static_cast<Connection*>(parser->data);
  // The size of the chunk whose data follows; 0 for the last chunk, whose data is none.
  self->chunk_data_left_ = static_cast<int64_t>(parser->content_length);
  return 0;
}

int Connection::OnParserBody(http_parser* parser, const char* at, size_t length) {
  auto* self = static_cast<Connection*>(parser->data);
  // The lenient parser takes any two bytes after a chunk's data as its CR LF: they must be CR LF.
  if ((parser->flags & F_CHUNKED) != 0 && self->chunk_data_left_ > 0 &&
      (self->chunk_data_left_ -= static_cast<int64_t>(length)) <= 0) {
    self->chunk_data_left_ = 0;
    self->chunk_end_matched_ = 0;
    if (!self->MatchChunkDataEnd(at + length, feed_end)) {
      self->framing_error_ = HPE_STRICT;
      return -1;
    }
  }
  if (self->core_->listener.OnBody(self->core_->owner, self->id_, at, length) == EventResult::kError) {
    self->stop_parsing_ = true;
  }
  if (self->ParsingMustStop()) {
    self->stop_parsing_ = true;
    return -1;
  }
  return 0;
}

int Connection::OnParserMessageComplete(http_parser* parser) {
  // Pausing makes http_parser_execute return right after this message; Feed raises the event.
  http_parser_pause(parser, 1);
  return 0;
}

}  // namespace kovra::net
