/*
 * Builds and reads FastCGI wire records: 8-byte record headers, the BEGIN_REQUEST body in the
 * responder role, name-value pairs with one- or four-byte lengths, and PARAMS streams split over
 * records and ended by an empty one. MakeRequestRecords puts the whole opening of a request
 * (BEGIN_REQUEST, the PARAMS records and their terminator) into one buffer. The body then goes out
 * through MakeStdinRecord, closed by AppendEndOfStdin. ReadRecordHeader decodes the headers of the
 * answer. No function keeps state between calls.
 */
#include "plugins/fastcgi/fastcgi_records.h"

#include <iterator>

// Writes the four-byte length form: big-endian with the top bit set as the flag. For example, 200
// gives 80 00 00 C8. A length above 0x7FFFFFFF would lose its own top bit to the flag, which
// AppendPair rules out.
extern "C" uint32_t CalcLen(uint32_t length, unsigned char* out) {
  out[0] = static_cast<unsigned char>(((length >> 24) & 0xFF) | 0x80);
  out[1] = static_cast<unsigned char>((length >> 16) & 0xFF);
  out[2] = static_cast<unsigned char>((length >> 8) & 0xFF);
  out[3] = static_cast<unsigned char>(length & 0xFF);
  return length;
}

namespace kovra::plugins::fastcgi {
namespace {

constexpr uint16_t kResponderRole = 1;
constexpr size_t kLongestShortLength = 127;
// Largest length the four-byte form holds once the flag bit is taken.
constexpr size_t kLongestLength = 0x7FFFFFFF;

void AppendRecordHeader(std::string& out, uint8_t type, uint32_t request_id, uint32_t content_length,
                        uint8_t padding_length) {
  // Only the low 16 bits of request_id and content_length fit, high byte first; the last byte is
  // the reserved zero.
  const char header[kRecordHeaderSize] = {static_cast<char>(kProtocolVersion),
                                          static_cast<char>(type),
                                          static_cast<char>((request_id >> 8) & 0xFF),
                                          static_cast<char>(request_id & 0xFF),
                                          static_cast<char>((content_length >> 8) & 0xFF),
                                          static_cast<char>(content_length & 0xFF),
                                          static_cast<char>(padding_length),
                                          0};
  out.append(header, sizeof header);
}

void AppendLength(std::string& out, size_t length) {
  // Lengths up to 127 take one byte with the top bit clear; 128 and above take four.
  if (length <= kLongestShortLength) {
    out.push_back(static_cast<char>(length));
    return;
  }
  unsigned char bytes[4];
  CalcLen(static_cast<uint32_t>(length), bytes);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// One record: header, content, padding.
void AppendRecord(std::string& out, uint8_t type, uint32_t request_id, std::string_view content) {
  // Content must stay within 16 bits, because the header keeps no more; callers pass pieces no
  // larger than kParamsRecordLimit or 0xFFFF.
  const uint8_t padding = PaddingFor(content.size());
  AppendRecordHeader(out, type, request_id, static_cast<uint32_t>(content.size()), padding);
  out.append(content);
  out.append(padding, '\0');
}

// One name-value pair; false (nothing written) for a name or value too long to encode.
bool AppendPair(std::string& out, std::string_view name, std::string_view value) {
  if (name.size() > kLongestLength || value.size() > kLongestLength) return false;
  AppendLength(out, name.size());
  AppendLength(out, value.size());
  out.append(name);
  out.append(value);
  return true;
}

}  // namespace

std::string MakeRecordHeader(uint8_t type, uint32_t request_id, uint32_t content_length, uint8_t padding_length) {
  std::string header;
  AppendRecordHeader(header, type, request_id, content_length, padding_length);
  return header;
}

std::string MakeBeginRequestBody(uint16_t role, uint8_t flags) {
  std::string body(8, '\0');
  // Role big-endian, then flags, then five reserved zero bytes. Flags 0 leave keep-conn unset, so
  // the back end may close the connection after the request.
  body[0] = static_cast<char>(role >> 8);
  body[1] = static_cast<char>(role & 0xFF);
  body[2] = static_cast<char>(flags);
  return body;
}

std::string MakeBeginRequest(uint32_t request_id) {
  return MakeRecordHeader(kBeginRequest, request_id, 8, 0) + MakeBeginRequestBody(kResponderRole, 0);
}

std::string EncodeNameValuePairs(const CgiVariableList& entries) {
  size_t total = 0;
  for (const std::string& entry : entries) total += entry.size() + 8;  // at most 4 + 4 length bytes, less "="
  std::string out;
  out.reserve(total);
  for (const std::string& entry : entries) {
    const size_t equals = entry.find('=');
    // An entry without '=' is skipped. The split is at the first '=', so a value may itself
    // contain '='.
    if (equals == std::string::npos) continue;
    const std::string_view name(entry.data(), equals);
    const std::string_view value(entry.data() + equals + 1, entry.size() - equals - 1);
    // A pair too long to encode is dropped without notice, since the result is ignored.
    AppendPair(out, name, value);
  }
  return out;
}

std::string MakeParamsRecords(uint32_t request_id, const CgiVariableList& entries) {
  const std::string pairs = EncodeNameValuePairs(entries);
  std::string out;
  out.reserve(pairs.size() + 3 * kRecordHeaderSize);
  // A pair may straddle two records: the receiver reads PARAMS as one stream.
  for (size_t offset = 0; offset < pairs.size(); offset += kParamsRecordLimit) {
    AppendRecord(out, kParams, request_id, std::string_view(pairs).substr(offset, kParamsRecordLimit));
  }
  // The empty PARAMS record ends the stream. With no pairs at all, it is the only record.
  AppendRecord(out, kParams, request_id, {});
  return out;
}

std::string MakeRequestRecords(uint32_t request_id, const RequestVariables& variables) {
  // Room for every pair at once: each entry of the set at most once, the fixed ones besides.
  constexpr size_t kFixedPairRoom = 64;
  // Only a reservation: an underestimate just makes the string grow.
  size_t room = 4 * kRecordHeaderSize + 8 + (std::size(kFixedCgiVariables) + 1) * kFixedPairRoom;
  for (const RequestVariables::Entry& entry : variables.Entries()) room += entry.name.size() + entry.value.size() + 8;
  std::string out;
  out.reserve(room);
  AppendRecordHeader(out, kBeginRequest, request_id, 8, 0);
  out.append(MakeBeginRequestBody(kResponderRole, 0));
  // The pairs go straight after the first PARAMS header, which is filled in once their size is known.
  const size_t header_at = out.size();
  // An eight-byte placeholder lets the pairs be written in place with no second copy in the common
  // single-record case.
  out.append(kRecordHeaderSize, '\0');
  const size_t pairs_at = out.size();
  ForEachCgiVariable(variables, [&out](std::string_view name, std::string_view value) { AppendPair(out, name, value); });
  const size_t pairs_size = out.size() - pairs_at;
  if (pairs_size > kParamsRecordLimit) {
    // Larger than one record (a head of huge cookies): split as MakeParamsRecords does.
    const std::string pairs = out.substr(pairs_at);
    out.resize(header_at);
    for (size_t offset = 0; offset < pairs.size(); offset += kParamsRecordLimit) {
      AppendRecord(out, kParams, request_id, std::string_view(pairs).substr(offset, kParamsRecordLimit));
    }
  } else if (pairs_size > 0) {
    // One record: the real header overwrites the placeholder, and the padding follows the pairs.
    const uint8_t padding = PaddingFor(pairs_size);
    std::string header;
    AppendRecordHeader(header, kParams, request_id, static_cast<uint32_t>(pairs_size), padding);
    out.replace(header_at, kRecordHeaderSize, header);
    out.append(padding, '\0');
  } else {
    // No pairs: the placeholder is dropped, leaving only the terminator.
    out.resize(header_at);
  }
  AppendRecordHeader(out, kParams, request_id, 0, 0);
  return out;
}

// An empty STDIN record marks the end of the request body.
void AppendEndOfStdin(std::string& out, uint32_t request_id) { AppendRecordHeader(out, kStdin, request_id, 0, 0); }

std::string MakeStdinRecord(uint32_t request_id, std::string_view content) {
  std::string out;
  out.reserve(kRecordHeaderSize + content.size() + 8);
  // Content past 0xFFFF bytes is left out, as the header's length field has 16 bits.
  AppendRecord(out, kStdin, request_id, content.substr(0, 0xFFFF));
  return out;
}

// Reads bytes 0 to 6 of a header the caller holds whole. The request id in bytes 2 and 3 is not
// kept.
RecordHeader ReadRecordHeader(const unsigned char* bytes) {
  RecordHeader header;
  header.version = bytes[0];
  header.type = bytes[1];
  header.content_length = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  header.padding_length = bytes[6];
  return header;
}

}  // namespace kovra::plugins::fastcgi
