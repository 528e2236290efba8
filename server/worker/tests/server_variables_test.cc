/*
 * Checks how one request is turned into the NUL-separated NAME=value entries that WriteVariableSet
 * writes. The same values must come from the by-name lookups. The fixture sets up a worker, a
 * server entry and request data whose path record points into its own path buffers. Tests then set
 * a request head and compare entries. The tests cover which headers become HTTP_ entries and the
 * order of those entries. They also cover size reporting for short buffers and the values left
 * when no request is present.
 */
#include "server/worker/server_variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/worker/connection_context.h"
#include "server/worker/worker_context.h"

namespace kovra {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// One request on a connection without a network server (so no client address), its path record
// pointing into its own buffers.
class VariableSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_.serving.ServerAdmin = "webmaster";
    context_.worker = &worker_;
    context_.request = NewRequestData();
    context_.request->body_size = 3;
    char* buffers = context_.request->path_buffers;
    // The three path strings live in the request's path buffers, one kPathBufferSize slice each:
    // root, file, then URI.
    context_.path_record = {buffers, buffers + kPathBufferSize, buffers + 2 * kPathBufferSize};
    std::strcpy(context_.path_record.root_path, "/srv/www");
    std::strcpy(context_.path_record.file_path, "/srv/www/a b/run.cgi");
    std::strcpy(context_.path_record.uri_path, "/a b/run.cgi?x=1&y=a=b");
  }

  void SetHead(std::vector<std::pair<std::string, std::string>> headers, uint16_t version = net::kHttp11) {
    auto head = std::make_shared<net::Request>();
    head->method = "POST";
    head->version = version;
    head->headers = std::move(headers);
    // Noting each header by index, as the parser does, lets lookups such as CONTENT_TYPE find
    // known headers.
    for (size_t index = 0; index < head->headers.size(); ++index) head->NoteKnownHeader(index);  // as the parser does
    context_.request->head = std::move(head);
  }

  std::string Set() {
    // A first call with no buffer returns the size needed; the second writes into exactly that
    // much and must report the same size.
    const size_t size = WriteVariableSet(context_, &entry_, nullptr, 0);
    std::string set(size, '\0');
    EXPECT_EQ(WriteVariableSet(context_, &entry_, set.data(), set.size()), size);
    return set;
  }

  static Entries Split(const std::string& set) {
    // The set ends with a NUL after the last entry's own NUL, so the loop stops one byte short of
    // the end. A set of just "\0" has no entries.
    EXPECT_TRUE(set.size() >= 1 && set.back() == '\0');
    Entries entries;
    for (size_t start = 0; start + 1 < set.size();) {
      const size_t end = set.find('\0', start);
      const std::string entry = set.substr(start, end - start);
      // The split is at the first '=', so values may hold more: QUERY_STRING "x=1&y=a=b" stays
      // whole.
      const size_t equals = entry.find('=');
      EXPECT_NE(equals, std::string::npos) << entry;
      entries.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
      start = end + 1;
    }
    return entries;
  }

  static Entries HeaderEntries(const Entries& entries) {
    Entries headers;
    for (const auto& entry : entries) {
      if (entry.first.rfind("HTTP_", 0) == 0) headers.push_back(entry);
    }
    return headers;
  }

  // Server variables are tried first, then request variables; a name that neither knows fails the
  // test.
  std::string ByName(const std::string& name) {
    std::string value;
    if (LookupServerVariable(name, &entry_, &worker_, value)) return value;
    EXPECT_TRUE(LookupRequestVariable(context_, name, value)) << name;
    return value;
  }

  WorkerContext worker_;
  // The expected SERVER_PORT 8080 and HTTPS on match this entry.
  ServerEntry entry_{8080, true, nullptr, "Hosts/site.ini", 1};
  ConnectionContext context_;
};

TEST_F(VariableSetTest, EveryVariableOnceThenEveryHeaderWholeWithTheCookiesLast) {
  const std::string cookie(4096, 'c');
  const std::string content_type = "multipart/form-data; note=" + std::string(2100, 'n') + "; boundary=b0und";
  // X_Under has an underscore and gets no entry. x-long becomes HTTP_X_LONG. The two Cookie
  // headers merge into one last entry, with the blanks and empty parts of " b=2 ;; " dropped,
  // leaving "a=...; b=2".
  SetHead({{"Host", "site:8080"}, {"Cookie", "a=" + cookie}, {"Content-Type", content_type},
           {"X_Under", "never"}, {"x-long", std::string(5000, 'L')}, {"Cookie", " b=2 ;; "}});
  const Entries entries = Split(Set());

  EXPECT_EQ(HeaderEntries(entries), (Entries{{"HTTP_HOST", "site:8080"},
                                             {"HTTP_CONTENT_TYPE", content_type},
                                             {"HTTP_X_LONG", std::string(5000, 'L')},
                                             {"HTTP_COOKIE", "a=" + cookie + "; b=2"}}));
  // The header entries are ALL_HTTP's lines, uncut.
  std::string lines;
  // ALL_HTTP is these entries as NAME:value lines joined by CRLF, with a final CRLF.
  for (const auto& [name, value] : HeaderEntries(entries)) lines += (lines.empty() ? "" : "\r\n") + name + ":" + value;
  EXPECT_EQ(ByName("ALL_HTTP"), lines + "\r\n");

  std::map<std::string, std::string> named;
  for (const auto& [name, value] : entries) {
    if (name.rfind("HTTP_", 0) == 0) continue;
    // Each non-header name may appear only once in the set.
    EXPECT_TRUE(named.emplace(name, value).second) << name << " twice";
    EXPECT_EQ(value, ByName(name)) << name;  // the same value as a call by name, before its cut
  }
  const std::map<std::string, std::string> expected = {
      {"SERVER_PORT", "8080"}, {"HTTPS", "on"}, {"GATEWAY_INTERFACE", "CGI/1.1"}, {"SERVER_ADMIN", "webmaster"},
      {"SERVER_SOFTWARE", "Kovra/0.4.6"}, {"SERVER_NAME", "site:8080"}, {"CONTENT_LENGTH", "3"},
      {"SCRIPT_NAME", "/a b/run.cgi"}, {"CONTENT_TYPE", content_type}, {"SCRIPT_FILENAME", "/srv/www/a b/run.cgi"},
      {"DOCUMENT_URI", "/srv/www/a b/run.cgi"}, {"REQUEST_FILENAME", "/srv/www/a b/run.cgi"},
      {"PATH_TRANSLATED", "/srv/www/a b/run.cgi"}, {"REQUEST_METHOD", "POST"}, {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"Kovra_ClientProtocol", "HTTP/1.1"}, {"QUERY_STRING", "x=1&y=a=b"}, {"REDIRECT_STATUS", "200"},
      {"REMOTE_ADDR", ""}, {"REMOTE_HOST", ""}, {"REMOTE_PORT", "0"}, {"REQUEST_URI", "/a b/run.cgi?x=1&y=a=b"},
      {"URL", "/a b/run.cgi?x=1&y=a=b"}, {"LOCAL_ADDR", "0.0.0.0"}, {"SERVER_ADDR", "0.0.0.0"},
      {"DOCUMENT_ROOT", "/srv/www"}};
  EXPECT_EQ(named, expected);
}

TEST_F(VariableSetTest, HeaderEntriesFollowTheRequest) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    Entries expected;
  } cases[] = {
      {"no header at all: no header entry, no cookie entry", {}, {}},
      {"headers without cookies: an empty cookie entry", {{"Host", "h"}}, {{"HTTP_HOST", "h"}, {"HTTP_COOKIE", ""}}},
      {"a repeated header repeats",
       {{"X-A", "1"}, {"x-a", "2"}, {"Cookie", "k=v"}},
       {{"HTTP_X_A", "1"}, {"HTTP_X_A", "2"}, {"HTTP_COOKIE", "k=v"}}},
      // A NUL would end the entry early and let the rest pass for an entry of its own.
      {"a value ends at a NUL",
       {{"X-A", std::string("v\0SCRIPT_FILENAME=/etc/passwd", 29)}},
       {{"HTTP_X_A", "v"}, {"HTTP_COOKIE", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetHead(c.headers);
    const Entries entries = Split(Set());
    EXPECT_EQ(HeaderEntries(entries), c.expected);
    // Besides the header entries, the set always holds 26 entries, as in the expected map above. A
    // request with any header also gets an HTTP_COOKIE entry, empty when no cookie was sent.
    EXPECT_EQ(entries.size(), 26 + c.expected.size());
  }
}

TEST_F(VariableSetTest, TooSmallABufferGetsTheSizeAndNoByteBeyondIt) {
  SetHead({{"Host", "h"}, {"Cookie", std::string(3000, 'c')}});
  const std::string whole = Set();
  // The room values cover none at all, one byte, a partial amount, one byte short of the full
  // size, and exactly enough.
  for (size_t room : {size_t{0}, size_t{1}, size_t{100}, whole.size() - 1, whole.size()}) {
    std::string buffer(whole.size() + 8, '#');
    // Whatever the room, the call returns the full size, so the caller can retry with a buffer
    // that big.
    EXPECT_EQ(WriteVariableSet(context_, &entry_, buffer.data(), room), whole.size()) << room;
    // Nothing is written at or past room, so the '#' fill after it stays intact.
    EXPECT_EQ(buffer.substr(room), std::string(whole.size() + 8 - room, '#')) << room;
    if (room == whole.size()) {
      // Only with full room must the written bytes equal the whole set.
      EXPECT_EQ(buffer.substr(0, room), whole);
    }
  }
}

TEST_F(VariableSetTest, BetweenRequestsOnlyTheServerAndConstantValuesRemain) {
  context_.request.reset();
  // With no request and an empty path record, request values such as REQUEST_METHOD and
  // SCRIPT_FILENAME come out empty, and no header entries appear.
  context_.path_record = {};
  const Entries entries = Split(Set());
  EXPECT_TRUE(HeaderEntries(entries).empty());
  std::map<std::string, std::string> values(entries.begin(), entries.end());
  EXPECT_EQ(values["SERVER_PORT"], "8080");
  EXPECT_EQ(values["SERVER_SOFTWARE"], "Kovra/0.4.6");
  EXPECT_EQ(values["REQUEST_METHOD"], "");
  EXPECT_EQ(values["SCRIPT_FILENAME"], "");
}

}  // namespace
}  // namespace kovra
