/*
 * Tests BuildCgiVariables and RequestVariables against FakeHost: the order of the built list, the
 * constants the plug-in sets itself, a single variable-set call in place of by-name queries,
 * values longer than a by-name answer allows, the parsing of raw variable sets, and a host that
 * answers nothing. Each request test builds RequestVariables from the request block's words, so
 * every value comes from the fake's variable set.
 */
#include "plugins/common/cgi_variables.h"

#include <gtest/gtest.h>

#include "plugins/common/tests/fake_host.h"

namespace kovra::plugins {
namespace {

using testing::FakeHost;

CgiVariableList Build(FakeHost& host) {
  PluginRequestBlock* block = host.Block();
  const RequestVariables variables(block->server_support, block->server, block->conn_id);
  return BuildCgiVariables(variables);
}

// The entries expected after the header entries, in their order; FillRequest gives the host these
// same values, so the list can be compared whole.
const std::vector<std::string> kFixedAfterHeaders = {
    "SERVER_SOFTWARE=Kovra/0.4.6", "SERVER_PORT=8080", "GATEWAY_INTERFACE=CGI/1.1",
    "CONTENT_TYPE=text/plain", "CONTENT_LENGTH=3", "SCRIPT_NAME=/a b/run.cgi",
    "SCRIPT_FILENAME=/srv/www/a b/run.cgi", "REQUEST_METHOD=POST", "SERVER_PROTOCOL=HTTP/1.1",
    "QUERY_STRING=x=1&y=a=b", "REDIRECT_STATUS=200", "REMOTE_ADDR=127.0.0.1", "REMOTE_HOST=127.0.0.1",
    "DOCUMENT_ROOT=/srv/www", "SERVER_ADMIN=webmaster", "REMOTE_PORT=50000", "LOCAL_ADDR=0.0.0.0",
    "SERVER_ADDR=0.0.0.0", "PATH_TRANSLATED=/srv/www/a b/run.cgi", "REQUEST_URI=/a b/run.cgi?x=1&y=a=b",
    "HTTPS=off"};

void FillRequest(FakeHost& host) {
  for (const std::string& entry : kFixedAfterHeaders) {
    size_t equals = entry.find('=');
    host.variables[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  // The host's own answers for the constants differ, to show they are never asked.
  host.variables["GATEWAY_INTERFACE"] = "host";
  host.variables["SERVER_PROTOCOL"] = "HTTP/1.0";
  host.variables["REDIRECT_STATUS"] = "host";
  host.variables["SERVER_NAME"] = "localhost:8080";
}

TEST(CgiVariablesTest, HeaderEntriesStandBetweenServerNameAndTheFixedEntries) {
  FakeHost host;
  FillRequest(host);
  // The fake drops the line without a colon and the empty line; the expected list also leaves out
  // HTTP_PROXY, so a client's Proxy header never reaches the program as HTTP_PROXY.
  host.variables["ALL_HTTP"] =
      "HTTP_HOST:localhost:8080\r\nHTTP_USER_AGENT: spaced value \r\nHTTP_PROXY:http://evil:3128\r\n"
      "HTTP_X_EMPTY:\r\nNO COLON LINE\r\n\r\nHTTP_COOKIE:a=b; c=d";
  std::vector<std::string> expected = {"SERVER_NAME=localhost:8080", "HTTP_HOST=localhost:8080",
                                       "HTTP_USER_AGENT= spaced value ", "HTTP_X_EMPTY=", "HTTP_COOKIE=a=b; c=d"};
  expected.insert(expected.end(), kFixedAfterHeaders.begin(), kFixedAfterHeaders.end());
  EXPECT_EQ(Build(host), expected);

  // One call for the whole set; nothing asked by name.
  EXPECT_EQ(host.VariableSetCalls(), 1);
  EXPECT_EQ(host.AskedVariables(), std::vector<std::string>());
}

TEST(CgiVariablesTest, NothingKnownGivesTheTwentyTwoEntriesWithEmptyValues) {
  FakeHost host;
  CgiVariableList list = Build(host);
  // 22 is SERVER_NAME plus the 21 fixed entries; the three constants keep their values even when
  // the host knows nothing.
  ASSERT_EQ(list.size(), 22u);
  EXPECT_EQ(list.front(), "SERVER_NAME=");
  EXPECT_EQ(list[1], "SERVER_SOFTWARE=");
  EXPECT_EQ(list[3], "GATEWAY_INTERFACE=CGI/1.1");
  EXPECT_EQ(list[4], "CONTENT_TYPE=");
  EXPECT_EQ(list[9], "SERVER_PROTOCOL=HTTP/1.1");
  EXPECT_EQ(list[11], "REDIRECT_STATUS=200");
  EXPECT_EQ(list.back(), "HTTPS=");
}

TEST(CgiVariablesTest, LongHeadersArriveWhole) {
  // Past the 2047 bytes of a by-name call, and together past the first buffer: a second call.
  const std::string cookie = std::string(4096, 'c');
  const std::string content_type = "multipart/form-data; note=" + std::string(5000, 'n') + "; boundary=b0und";
  FakeHost host;
  host.variables["CONTENT_TYPE"] = content_type;
  host.variables["ALL_HTTP"] = "HTTP_CONTENT_TYPE:" + content_type + "\r\nHTTP_COOKIE:" + cookie + "\r\n";
  CgiVariableList list = Build(host);
  // 24 is the 22 entries plus the two header entries, so CONTENT_TYPE moves from index 4 to index
  // 6.
  ASSERT_EQ(list.size(), 24u);
  EXPECT_EQ(list[1], "HTTP_CONTENT_TYPE=" + content_type);
  EXPECT_EQ(list[2], "HTTP_COOKIE=" + cookie);
  EXPECT_EQ(list[6], "CONTENT_TYPE=" + content_type);
  // The fake answers the first call with the set's size only, since the set exceeds the buffer;
  // the second call gets the set.
  EXPECT_EQ(host.VariableSetCalls(), 2);
}

TEST(CgiVariablesTest, SetsAsTheHostMayGiveThem) {
  const struct {
    const char* what;
    std::string set;
    std::vector<std::pair<std::string, std::string>> entries;
  } cases[] = {
      {"entries, the first \"=\" ends the name", std::string("A=1\0B=x=y\0C=\0\0", 14), {{"A", "1"}, {"B", "x=y"}, {"C", ""}}},
      {"nothing after the last NUL is read", std::string("A=1\0\0B=2\0", 9), {{"A", "1"}}},
      {"an entry without \"=\" is skipped", std::string("junk\0A=1\0\0", 10), {{"A", "1"}}},
      {"a set without its last NUL ends with its bytes", "A=1", {{"A", "1"}}},
      {"an empty set", std::string(1, '\0'), {}},
      {"no set at all", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestVariables variables(c.set);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const RequestVariables::Entry& entry : variables.Entries()) entries.emplace_back(entry.name, entry.value);
    EXPECT_EQ(entries, c.entries);
  }
  // With a name given twice, Value returns the first entry's value; a name not in the set gives
  // the empty text.
  const RequestVariables twice(std::string("A=1\0A=2\0\0", 9));
  EXPECT_EQ(twice.Value("A"), "1");
  EXPECT_EQ(twice.Value("B"), "");
}

TEST(CgiVariablesTest, AConnectionThatHasGoneGivesTheFixedEntriesEmpty) {
  // The host answers 0 without a size: no set, so no retry.
  int calls = 0;
  // A lambda that captures nothing converts to the host's function pointer type, so it reaches the
  // counter through a static instead of a capture.
  static int* counter;
  counter = &calls;
  auto gone = [](uintptr_t, uintptr_t, int32_t code, uintptr_t, const void*, int32_t) -> int32_t {
    if (code == SUPPORT_GET_VARIABLE_SET) ++*counter;
    return 0;
  };
  const RequestVariables variables(gone, 1, 7);
  const CgiVariableList list = BuildCgiVariables(variables);
  ASSERT_EQ(list.size(), 22u);
  EXPECT_EQ(list[0], "SERVER_NAME=");
  EXPECT_EQ(list[3], "GATEWAY_INTERFACE=CGI/1.1");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kovra::plugins
