// FastCGI 1.0 records as kvFCGI writes and reads them. Every multi-byte integer on the wire is
// big-endian; every record's content is padded with zero bytes to a multiple of 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/common/cgi_variables.h"
#include "server/plugin-interface/kovra_plugin.h"

extern "C" {
// Writes the four-byte long form of a name-value length into out (first byte: bits 31 to 24 with
// bit 7 set, then bits 23 to 16, 15 to 8 and 7 to 0) and returns length unchanged. Exported by
// kvFCGI beside the three plug-in entries.
KOVRA_PLUGIN_EXPORT uint32_t CalcLen(uint32_t length, unsigned char* out);
}

namespace kovra::plugins::fastcgi {

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
};

// The version byte of every record, ours and the back end's.
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kRecordHeaderSize = 8;
// The largest STDIN content of one record, and of one piece of the body the client gets.
inline constexpr size_t kStdinPieceSize = 40960;
// Every record carries the one request of its connection.
inline constexpr uint16_t kRequestId = 1;

// Zero bytes that bring content_length up to a multiple of 8.
constexpr uint8_t PaddingFor(size_t content_length) { return static_cast<uint8_t>((8 - content_length % 8) % 8); }

// The 8 header bytes; request id and content length are their low 16 bits, big-endian.
std::string MakeRecordHeader(uint8_t type, uint32_t request_id, uint32_t content_length, uint8_t padding_length);

// The 8-byte body of BEGIN_REQUEST: role, flags, five reserved zero bytes.
std::string MakeBeginRequestBody(uint16_t role, uint8_t flags);

// BEGIN_REQUEST for the responder role, flags 0 (the back end closes the connection afterwards).
std::string MakeBeginRequest(uint32_t request_id);

// The name-value pairs of the entries, in order. An entry is split at its first "="; an entry
// without "=" gives nothing. Lengths up to 127 take one byte, longer ones four (CalcLen). A name or
// value longer than the four-byte form can say (2^31 - 1 bytes) gives nothing either.
std::string EncodeNameValuePairs(const CgiVariableList& entries);

// The PARAMS stream: the pairs in records of at most kParamsRecordLimit content bytes (one record
// for any real variable set), each padded, then exactly one empty PARAMS record.
inline constexpr size_t kParamsRecordLimit = 65528;
std::string MakeParamsRecords(uint32_t request_id, const CgiVariableList& entries);

// BEGIN_REQUEST and the PARAMS stream of the request's CGI variables: the bytes of
// MakeBeginRequest(request_id) + MakeParamsRecords(request_id, BuildCgiVariables(variables)),
// written straight from the host's set without an entry text for each variable.
std::string MakeRequestRecords(uint32_t request_id, const RequestVariables& variables);

// Appends the empty STDIN record that ends the body.
void AppendEndOfStdin(std::string& out, uint32_t request_id);

// One STDIN record carrying content (at most 65535 bytes), padded; empty content gives the empty
// STDIN record that ends the body.
std::string MakeStdinRecord(uint32_t request_id, std::string_view content);

struct RecordHeader {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t content_length = 0;
  uint8_t padding_length = 0;
};

// The fields kvFCGI reads from 8 received bytes; request id and reserved byte are ignored (each
// connection carries one request).
RecordHeader ReadRecordHeader(const unsigned char* bytes);

}  // namespace kovra::plugins::fastcgi
