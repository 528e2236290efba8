#include "plugins/common/cgi_variables.h"

#include <gtest/gtest.h>

#include "plugins/common/tests/fake_host.h"

namespace kovra::plugins {
namespace {

using testing::FakeHost;

CgiVariableList Build(FakeHost& host) {
  PluginRequestBlock* block = host.Block();
  return BuildCgiVariables(block->get_server_variable, block->server, block->conn_id);
}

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
  host.variables["ALL_HTTP"] =
      "HTTP_HOST:localhost:8080\r\nHTTP_USER_AGENT: spaced value \r\nHTTP_PROXY:http://evil:3128\r\n"
      "HTTP_X_EMPTY:\r\nNO COLON LINE\r\n\r\nHTTP_COOKIE:a=b; c=d";
  std::vector<std::string> expected = {"SERVER_NAME=localhost:8080", "HTTP_HOST=localhost:8080",
                                       "HTTP_USER_AGENT= spaced value ", "HTTP_X_EMPTY=", "HTTP_COOKIE=a=b; c=d"};
  expected.insert(expected.end(), kFixedAfterHeaders.begin(), kFixedAfterHeaders.end());
  EXPECT_EQ(Build(host), expected);

  std::vector<std::string> asked = {"SERVER_NAME", "ALL_HTTP"};
  for (const std::string& entry : kFixedAfterHeaders) {
    std::string name = entry.substr(0, entry.find('='));
    if (name != "GATEWAY_INTERFACE" && name != "SERVER_PROTOCOL" && name != "REDIRECT_STATUS") asked.push_back(name);
  }
  EXPECT_EQ(host.AskedVariables(), asked);
  EXPECT_EQ(asked.size(), 20u);
}

TEST(CgiVariablesTest, NothingKnownGivesTheTwentyTwoEntriesWithEmptyValues) {
  FakeHost host;
  CgiVariableList list = Build(host);
  ASSERT_EQ(list.size(), 22u);
  EXPECT_EQ(list.front(), "SERVER_NAME=");
  EXPECT_EQ(list[1], "SERVER_SOFTWARE=");
  EXPECT_EQ(list[3], "GATEWAY_INTERFACE=CGI/1.1");
  EXPECT_EQ(list[4], "CONTENT_TYPE=");
  EXPECT_EQ(list[9], "SERVER_PROTOCOL=HTTP/1.1");
  EXPECT_EQ(list[11], "REDIRECT_STATUS=200");
  EXPECT_EQ(list.back(), "HTTPS=");
}

TEST(CgiVariablesTest, AllHttpCutAtItsLimit) {
  // The fetch delivers 2047 bytes: the last line is cut inside its value, or before its ":".
  const std::string first = "HTTP_A:" + std::string(2000, 'a') + "\r\n";
  const struct {
    std::string all_http;
    std::vector<std::string> headers;
  } cases[] = {
      {first + "HTTP_B:" + std::string(100, 'b'), {"HTTP_A=" + std::string(2000, 'a'), "HTTP_B=" + std::string(31, 'b')}},
      {first + std::string(36, 'x') + "HTTP_LONG_NAME:v", {"HTTP_A=" + std::string(2000, 'a')}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.variables["ALL_HTTP"] = c.all_http;
    CgiVariableList list = Build(host);
    ASSERT_EQ(list.size(), 22 + c.headers.size());
    EXPECT_EQ(std::vector<std::string>(list.begin() + 1, list.begin() + 1 + c.headers.size()), c.headers);
  }
}

}  // namespace
}  // namespace kovra::plugins
