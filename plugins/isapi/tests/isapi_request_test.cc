// The request road of Kovra_ISAPI against a fake host, with the extension written in each test.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugins/common/tests/fake_host.h"
#include "plugins/isapi/isapi_plugin.h"

namespace kovra::plugins::isapi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using kovra::plugins::testing::FakeHost;
using kovra::plugins::testing::HostEvent;
using Behaviour = std::function<uint32_t(EXTENSION_CONTROL_BLOCK*)>;

// The head the plug-in sends itself when the extension writes body bytes before any head; the body
// then goes out in chunks.
constexpr char kDefaultHead[] = "Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n";

// Global because the extension entry point is a plain function pointer without a context.
// RunRequest sets it before the request and clears it afterwards.
Behaviour g_behaviour;
uint32_t TestExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) { return g_behaviour(ecb); }

void SetUpRequest(FakeHost& host, const char* method = "GET") {
  // PATH_TRANSLATED lies under DOCUMENT_ROOT, so the control block's lpszPathInfo becomes
  // "/app/run.DLL". HTTP_EMPTY exists but has an empty value.
  host.variables = {{"PATH_TRANSLATED", "/srv/www/app/run.DLL"},
                    {"DOCUMENT_ROOT", "/srv/www"},
                    {"REQUEST_METHOD", method},
                    {"QUERY_STRING", "a=1&b"},
                    {"CONTENT_TYPE", "text/plain"},
                    {"CONTENT_LENGTH", "0"},
                    {"SERVER_NAME", "example.test:8080"},
                    {"SERVER_PORT", "8080"},
                    {"HTTPS", "off"},
                    {"HTTP_EMPTY", ""}};
}

IsapiTables Tables(std::vector<IsapiHandlerMapping> mappings = {{"dll", "app"}}) {
  IsapiTables tables;
  // One extension named "app" whose only entry point set is TestExtensionProc.
  tables.extensions.push_back({"app", "", "6.0", nullptr, nullptr, &TestExtensionProc});
  tables.mappings = std::move(mappings);
  return tables;
}

void RunRequest(FakeHost& host, Behaviour behaviour, const IsapiTables& tables = Tables()) {
  g_behaviour = std::move(behaviour);
  // Returns once the extension call returns. A pending request can end later from another thread.
  RunIsapiRequest(host.Block(), tables);
  g_behaviour = nullptr;
}

// The string is taken by value so its bytes stay alive for the call, and the count is passed by
// pointer as the interface requires.
int32_t Write(EXTENSION_CONTROL_BLOCK* ecb, std::string text) {
  uint32_t count = static_cast<uint32_t>(text.size());
  return ecb->WriteClient(ecb->ConnID, text.data(), &count, 0);
}

int32_t Support(EXTENSION_CONTROL_BLOCK* ecb, uint32_t request, const void* buffer, const void* data_type = nullptr) {
  // Const is cast away because the interface takes void* and uint32_t*. data_type goes into the
  // last argument.
  return ecb->ServerSupportFunction(ecb->ConnID, request, const_cast<void*>(buffer), nullptr,
                                    static_cast<uint32_t*>(const_cast<void*>(data_type)));
}

int32_t SendHeader(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* headers) {
  return Support(ecb, HSE_REQ_SEND_RESPONSE_HEADER, status, headers);
}

std::vector<std::string> Heads(const FakeHost& host) {
  std::vector<std::string> heads;
  for (const HostEvent& event : host.EventsOf(HostEvent::kHead)) heads.push_back(event.data);
  return heads;
}

// The request ended exactly once: with code 5 after a head, or with the 500 page when none went out.
void ExpectEnded(const FakeHost& host, bool with_page) {
  // A request that got the 500 page has one status event and no end-request event; a request that
  // ended after a head has the reverse. The last event shows which way it ended.
  std::vector<HostEvent> statuses = host.EventsOf(HostEvent::kStatus);
  EXPECT_EQ(host.EventsOf(HostEvent::kEndRequest).size(), with_page ? 0u : 1u);
  ASSERT_EQ(statuses.size(), with_page ? 1u : 0u);
  if (with_page) {
    EXPECT_EQ(statuses[0].status, 500);
  }
  EXPECT_THAT(host.EventsOf(HostEvent::kDropped), IsEmpty());
  EXPECT_EQ(host.Events().back().kind, with_page ? HostEvent::kStatus : HostEvent::kEndRequest);
}

class IsapiRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeHost::TakeStartupLogs(); }
};

TEST_F(IsapiRequestTest, ChoosesTheExtensionByTheTextAfterTheLastDot) {
  struct Case {
    const char* path;
    std::vector<IsapiHandlerMapping> mappings;
    const char* refusal;  // nullptr: the extension is called
  };
  // The text after the last dot is lowercased and then compared exactly with the mapping keys, so
  // "DLL" in the path matches "dll" but a key "DLL" matches nothing. The first mapping with a
  // matching key decides, even when it names an unloaded extension. A dot inside a folder name
  // yields "b/run"; no dot at all gets its own refusal; and the text is HTML-escaped in the page.
  const Case cases[] = {
      {"/srv/www/app/run.DLL", {{"dll", "app"}}, nullptr},
      {"/srv/www/run.dll", {{"isa", "gone"}, {"dll", "app"}}, nullptr},
      {"/srv/www/run.dll", {{"DLL", "app"}}, "<li>找不到用于处理 dll 请求的 ISAPI 扩展。</li>"},
      {"/srv/www/run.dll", {{"dll", "gone"}, {"dll", "app"}}, "<li>找不到用于处理 dll 请求的 ISAPI 扩展。</li>"},
      {"/srv/www/a.b/run", {{"dll", "app"}}, "<li>找不到用于处理 b/run 请求的 ISAPI 扩展。</li>"},
      {"/srv/www/run", {{"dll", "app"}}, "<li>错误的扩展名。</li>"},
      {"/srv/www/x.<b>&", {{"dll", "app"}}, "<li>找不到用于处理 &lt;b&gt;&amp; 请求的 ISAPI 扩展。</li>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FakeHost host;
    SetUpRequest(host);
    host.variables["PATH_TRANSLATED"] = c.path;
    bool called = false;
    RunRequest(host, [&](EXTENSION_CONTROL_BLOCK* ecb) {
      called = true;
      // A failed write turns into HSE_STATUS_ERROR.
      return Write(ecb, "x") ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
    }, Tables(c.mappings));
    EXPECT_EQ(called, c.refusal == nullptr);
    ExpectEnded(host, c.refusal != nullptr);
    if (c.refusal != nullptr) {
      EXPECT_EQ(host.EventsOf(HostEvent::kStatus)[0].data, c.refusal);
    }
  }
}

TEST_F(IsapiRequestTest, FillsTheControlBlockFromTheRequest) {
  struct Case {
    const char* content_length;
    uint32_t total_bytes;
  };
  // A Content-Length above 2147483647, even one that overflows 64 bits, is clamped to 2147483647.
  for (const Case& c : {Case{"100", 100}, Case{"2147483648", 2147483647u}, Case{"99999999999999999999", 2147483647u}}) {
    FakeHost host;
    SetUpRequest(host, "POST");
    host.variables["CONTENT_LENGTH"] = c.content_length;
    RunRequest(host, [&](EXTENSION_CONTROL_BLOCK* ecb) {
      EXPECT_EQ(ecb->cbSize, sizeof(EXTENSION_CONTROL_BLOCK));
      // 0x00060000 is version 6.0 in the high-word/low-word packing.
      EXPECT_EQ(ecb->dwVersion, 0x00060000u);
      EXPECT_EQ(ecb->dwHttpStatusCode, 200u);
      EXPECT_STREQ(ecb->lpszMethod, "POST");
      EXPECT_STREQ(ecb->lpszQueryString, "a=1&b");
      EXPECT_STREQ(ecb->lpszPathInfo, "/app/run.DLL");
      EXPECT_STREQ(ecb->lpszPathTranslated, "/srv/www/app/run.DLL");
      EXPECT_STREQ(ecb->lpszContentType, "text/plain");
      EXPECT_EQ(ecb->cbTotalBytes, c.total_bytes) << c.content_length;
      EXPECT_EQ(ecb->cbAvailable, 0u);
      // No body is preloaded: cbAvailable is 0 and lpbData is null, so the body comes only through
      // ReadClient.
      EXPECT_EQ(ecb->lpbData, nullptr);
      // The log field starts as all NUL bytes.
      EXPECT_EQ(std::string(ecb->lpszLogData, HSE_LOG_BUFFER_LEN), std::string(HSE_LOG_BUFFER_LEN, '\0'));
      Write(ecb, "x");
      return HSE_STATUS_SUCCESS;
    });
  }
}

TEST_F(IsapiRequestTest, AnswersServerVariables) {
  struct Case {
    const char* name;
    uint32_t size;
    const char* value;  // nullptr: refused with error, size_after
    int error = 0;
    uint32_t size_after = 0;
  };
  // Sizes count the NUL, so 17 characters need 18. A refused call sets size to what is needed: 18
  // for SERVER_NAME, and 1 for a missing or empty variable, which fails with ERROR_NO_DATA.
  const Case cases[] = {
      {"INSTANCE_ID", 64, "7"},
      {"APPL_MD_PATH", 64, "/LM/W3SVC/7/ROOT"},
      {"INSTANCE_META_PATH", 64, "/LM/W3SVC/7"},
      {"APPL_PHYSICAL_PATH", 64, "/srv/www"},
      {"SERVER_PORT_SECURE", 64, "0"},
      {"server_name", 64, "example.test:8080"},
      {"SERVER_NAME", 18, "example.test:8080"},
      {"SERVER_NAME", 17, nullptr, ERROR_INSUFFICIENT_BUFFER, 18},  // no room for the NUL
      {"SERVER_NAME", 0, nullptr, ERROR_INSUFFICIENT_BUFFER, 18},
      {"HTTP_EMPTY", 64, nullptr, ERROR_NO_DATA, 1},
      {"HTTP_X_MISSING", 64, nullptr, ERROR_NO_DATA, 1},
  };
  FakeHost host;
  SetUpRequest(host);
  RunRequest(host, [&](EXTENSION_CONTROL_BLOCK* ecb) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
      char buffer[64];
      // Filled with '#' so that a refused call can be shown to have written nothing.
      std::memset(buffer, '#', sizeof buffer);
      uint32_t size = c.size;
      errno = 0;
      int32_t result = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(c.name), buffer, &size);
      if (c.value != nullptr) {
        EXPECT_EQ(result, 1);
        EXPECT_STREQ(buffer, c.value);
        EXPECT_EQ(size, std::strlen(c.value) + 1);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(size, c.size_after);
        EXPECT_EQ(buffer[0], '#');  // nothing written
      }
    }
    uint32_t size = 10;
    // A null buffer fails, and size becomes 2, the room that "7" and its NUL need.
    EXPECT_EQ(ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("INSTANCE_ID"), nullptr, &size), 0);
    EXPECT_EQ(size, 2u);
    Write(ecb, "x");
    return HSE_STATUS_SUCCESS;
  });
  // The host is asked under the capitalised name.
  std::vector<std::string> asked = host.AskedVariables();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "SERVER_NAME"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "server_name"), asked.end());

  FakeHost secure;
  SetUpRequest(secure);
  // With HTTPS on, SERVER_PORT_SECURE answers with the server port, "8080" here, instead of "0".
  secure.variables["HTTPS"] = "on";
  RunRequest(secure, [](EXTENSION_CONTROL_BLOCK* ecb) {
    char buffer[16];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SERVER_PORT_SECURE"), buffer, &size), 1);
    EXPECT_STREQ(buffer, "8080");
    Write(ecb, "x");
    return HSE_STATUS_SUCCESS;
  });
}

TEST_F(IsapiRequestTest, FramesTheBodyAsTheHeadSays) {
  struct Case {
    const char* title;
    const char* method;
    Behaviour extension;
    std::vector<std::string> heads;
    std::string written;
    bool ended_with_page;
  };
  // Chunk sizes are written in hex with at least two digits ("06", "05"), and every chunked body
  // ends with "0\r\n\r\n". An extension that never sends a head gets kDefaultHead, whatever status
  // it returns.
  const Case cases[] = {
      {"two writes without a head", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         Write(ecb, "hello ");
         Write(ecb, "world");
         return HSE_STATUS_SUCCESS_AND_KEEP_CONN;
       },
       {kDefaultHead}, "06\r\nhello \r\n05\r\nworld\r\n0\r\n\r\n", false},
      {"a write of zero bytes sends no chunk", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         // A zero-byte write produces no chunk, so only the final empty chunk goes out.
         Write(ecb, "");
         return HSE_STATUS_SUCCESS;
       },
       {kDefaultHead}, "0\r\n\r\n", false},
      {"a length in small letters leaves the body unframed", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         EXPECT_EQ(SendHeader(ecb, "200 OK", "content-length: 5\r\n\r\n"), 1);
         Write(ecb, "hello");
         return HSE_STATUS_SUCCESS;
       },
       {"Status: 200 OK\r\ncontent-length: 5\r\n\r\n"}, "hello", false},
      {"a head without length is chunked", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         // "X-Content-Length" is not a length header, so the plug-in adds Transfer-Encoding right
         // after the status line.
         SendHeader(ecb, "404 Not Found", "X-Content-Length: 4\r\nContent-Type: text/plain\r\n\r\n");
         Write(ecb, "gone");
         return HSE_STATUS_SUCCESS;
       },
       {"Status: 404 Not Found\r\nTransfer-Encoding: chunked\r\nX-Content-Length: 4\r\nContent-Type: text/plain\r\n\r\n"},
       "04\r\ngone\r\n0\r\n\r\n", false},
      {"the extended head with the extension's own chunking", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         // A Transfer-Encoding header in capitals counts as the extension's own framing, so its
         // bytes pass through without being chunked again.
         HSE_SEND_HEADER_EX_INFO info = {"200 OK", "TRANSFER-ENCODING: chunked\r\n\r\n", 0, 0, 1};
         EXPECT_EQ(Support(ecb, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info), 1);
         Write(ecb, "3\r\nabc\r\n0\r\n\r\n");
         return HSE_STATUS_SUCCESS;
       },
       {"Status: 200 OK\r\nTRANSFER-ENCODING: chunked\r\n\r\n"}, "3\r\nabc\r\n0\r\n\r\n", false},
      {"a redirect, then unframed bytes", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         // The redirect sends a 302 head with Location and no length, and later writes go out
         // unframed.
         EXPECT_EQ(Support(ecb, HSE_REQ_SEND_URL_REDIRECT_RESP, "/new?a=1"), 1);
         Write(ecb, "x");
         return HSE_STATUS_SUCCESS;
       },
       {"Status: 302 Found\r\nLocation: /new?a=1\r\n\r\n"}, "x", false},
      {"a redirect URL with a line break is refused", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         // Refused before any head goes out, so the request ends with the 500 page.
         EXPECT_EQ(Support(ecb, HSE_REQ_SEND_URL, "/a\r\nSet-Cookie: forged=1"), 0);
         EXPECT_EQ(errno, ERROR_INVALID_PARAMETER);
         EXPECT_EQ(SendHeader(ecb, "200 OK\r\n\r\nX: y", ""), 0);  // nor a status that would end the head
         return HSE_STATUS_SUCCESS;
       },
       {}, "", true},
      {"a second head is refused", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         SendHeader(ecb, "200 OK", "Content-Length: 2\r\n\r\n");
         // Once a head has gone out, both a redirect and a second head fail.
         EXPECT_EQ(Support(ecb, HSE_REQ_SEND_URL_REDIRECT_RESP, "/elsewhere"), 0);
         EXPECT_EQ(SendHeader(ecb, "500 Again", ""), 0);
         Write(ecb, "ok");
         return HSE_STATUS_SUCCESS;
       },
       {"Status: 200 OK\r\nContent-Length: 2\r\n\r\n"}, "ok", false},
      {"HEAD gets the head and no body", "HEAD",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         // For HEAD the write reports success, but no body bytes reach the client.
         EXPECT_EQ(Write(ecb, "hello"), 1);
         Write(ecb, "world");
         return HSE_STATUS_SUCCESS;
       },
       {kDefaultHead}, "", false},
      {"an error result ends the request like a success", "GET",
       [](EXTENSION_CONTROL_BLOCK* ecb) {
         Write(ecb, "x");
         return HSE_STATUS_ERROR;
       },
       {kDefaultHead}, "01\r\nx\r\n0\r\n\r\n", false},
      {"no head at all gets the 500 page", "GET", [](EXTENSION_CONTROL_BLOCK*) { return HSE_STATUS_SUCCESS; }, {}, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    FakeHost host;
    SetUpRequest(host, c.method);
    RunRequest(host, c.extension);
    EXPECT_EQ(Heads(host), c.heads);
    EXPECT_EQ(host.Written(), c.written);
    ExpectEnded(host, c.ended_with_page);
  }
}

TEST_F(IsapiRequestTest, WritesToAClientThatHasGoneFail) {
  FakeHost host;
  SetUpRequest(host);
  // A copy of the host's block whose write_client always fails, as it does when the client has
  // gone. Write then returns 0 with errno EPIPE, and the request still ends normally.
  PluginRequestBlock block = *host.Block();
  block.write_client = [](uintptr_t, uintptr_t, const void*, int32_t) { return int32_t{0}; };
  g_behaviour = [](EXTENSION_CONTROL_BLOCK* ecb) {
    errno = 0;
    EXPECT_EQ(Write(ecb, "lost"), 0);
    EXPECT_EQ(errno, EPIPE);
    return HSE_STATUS_SUCCESS;
  };
  RunIsapiRequest(&block, Tables());
  g_behaviour = nullptr;
  ExpectEnded(host, false);
}

TEST_F(IsapiRequestTest, SupportFunctionsMapUrlsAndLog) {
  FakeHost host;
  SetUpRequest(host);
  RunRequest(host, [](EXTENSION_CONTROL_BLOCK* ecb) {
    HSE_URL_MAPEX_INFO info{};
    EXPECT_EQ(Support(ecb, HSE_REQ_MAP_URL_TO_PATH_EX, "/docs/a.txt", &info), 1);
    // The URL is appended to DOCUMENT_ROOT.
    EXPECT_STREQ(info.lpszPath, "/srv/www/docs/a.txt");
    struct Refusal {
      std::string url;
      int error;
    };
    // Refused: climbing out of the root with "..", URLs without a leading "/" (which would give
    // "/srv/www-private"), an empty URL, and a trailing "..". A path longer than lpszPath fails
    // with ERROR_INSUFFICIENT_BUFFER. Every failure empties lpszPath.
    for (const Refusal& r : {Refusal{"/docs/../../etc/passwd", ERROR_INVALID_PARAMETER},
                             Refusal{"-private/key.pem", ERROR_INVALID_PARAMETER},  // not "/srv/www-private"
                             Refusal{"docs/a.txt", ERROR_INVALID_PARAMETER},
                             Refusal{"", ERROR_INVALID_PARAMETER},
                             Refusal{"/docs/..", ERROR_INVALID_PARAMETER},
                             Refusal{"/" + std::string(300, 'a'), ERROR_INSUFFICIENT_BUFFER}}) {
      SCOPED_TRACE(r.url);
      std::strcpy(info.lpszPath, "old");
      EXPECT_EQ(Support(ecb, HSE_REQ_MAP_URL_TO_PATH_EX, r.url.c_str(), &info), 0);
      EXPECT_EQ(errno, r.error);
      EXPECT_STREQ(info.lpszPath, "");
    }
    // Appended text goes to the request's log unchanged, including the line break.
    EXPECT_EQ(Support(ecb, HSE_APPEND_LOG_PARAMETER, "appended\r\ntext"), 1);
    EXPECT_EQ(Support(ecb, 9999, nullptr), 0);
    std::snprintf(ecb->lpszLogData, HSE_LOG_BUFFER_LEN, "log data");
    Write(ecb, "x");
    return HSE_STATUS_SUCCESS;
  });
  EXPECT_THAT(host.Logs(), ElementsAre("appended\r\ntext", "ISAPI : Unsupported ServerSupportFunction: 9999"));
  // The log-data field is reported through the start-up log once the request has ended.
  EXPECT_THAT(FakeHost::TakeStartupLogs(), ElementsAre("log data"));
  ExpectEnded(host, false);

  FakeHost full;  // a log text that fills the whole field, without a NUL
  SetUpRequest(full);
  RunRequest(full, [](EXTENSION_CONTROL_BLOCK* ecb) {
    // With no NUL in the field, the reported text stops at HSE_LOG_BUFFER_LEN characters.
    std::memset(ecb->lpszLogData, 'L', HSE_LOG_BUFFER_LEN);
    Write(ecb, "x");
    return HSE_STATUS_SUCCESS;
  });
  EXPECT_THAT(FakeHost::TakeStartupLogs(), ElementsAre(std::string(HSE_LOG_BUFFER_LEN, 'L')));
}

TEST_F(IsapiRequestTest, ReadsTheBodyOnlyThroughReadClient) {
  FakeHost host;
  SetUpRequest(host, "POST");
  // 2500 bytes read through a 1000-byte buffer come in reads of 1000, 1000 and 500.
  host.body = std::string(1000, 'a') + std::string(1000, 'b') + std::string(500, 'c');
  host.variables["CONTENT_LENGTH"] = "2500";
  std::vector<uint32_t> counts;
  RunRequest(host, [&](EXTENSION_CONTROL_BLOCK* ecb) {
    EXPECT_EQ(ecb->cbAvailable, 0u);
    EXPECT_EQ(ecb->cbTotalBytes, 2500u);
    std::string body;
    char buffer[1000];
    uint32_t size = sizeof buffer;
    // The loop ends when ReadClient returns false at the end of the body.
    while (ecb->ReadClient(ecb->ConnID, buffer, &size)) {
      counts.push_back(size);
      body.append(buffer, size);
      size = sizeof buffer;
    }
    EXPECT_EQ(size, sizeof buffer);  // the failed read leaves the size as it was
    SendHeader(ecb, "200 OK", ("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n").c_str());
    Write(ecb, body);
    return HSE_STATUS_SUCCESS;
  });
  EXPECT_THAT(counts, ElementsAre(1000u, 1000u, 500u));
  EXPECT_EQ(host.Written(), host.body);
}

TEST_F(IsapiRequestTest, PendingRequestIsEndedByTheExtensionsThread) {
  struct Case {
    const char* title;
    bool done_before_return;
    uint32_t result;
  };
  // HSE_REQ_DONE_WITH_SESSION comes after the call returned, before it returned with pending, or
  // before it returned with success. Each order must end the request exactly once.
  for (const Case& c : {Case{"done after the call returned", false, HSE_STATUS_PENDING},
                        Case{"done before the call returned", true, HSE_STATUS_PENDING},
                        Case{"done, then success returned", true, HSE_STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.title);
    FakeHost host;
    SetUpRequest(host);
    std::promise<void> go;
    std::thread extension_thread;
    RunRequest(host, [&](EXTENSION_CONTROL_BLOCK* ecb) {
      Write(ecb, "early");
      // The thread waits on the promise, so the test decides whether DONE_WITH_SESSION comes
      // before or after the call returns.
      extension_thread = std::thread([ecb, started = go.get_future()] {
        started.wait();
        Write(ecb, "late");
        std::snprintf(ecb->lpszLogData, HSE_LOG_BUFFER_LEN, "pending done");
        EXPECT_EQ(Support(ecb, HSE_REQ_DONE_WITH_SESSION, nullptr), 1);
      });
      if (c.done_before_return) {
        go.set_value();
        extension_thread.join();
      }
      return c.result;
    });
    if (!c.done_before_return) {
      // While pending, the request stays open until the extension's thread sends
      // DONE_WITH_SESSION.
      EXPECT_THAT(host.EventsOf(HostEvent::kEndRequest), IsEmpty());
      go.set_value();
      extension_thread.join();
    }
    EXPECT_EQ(host.Written(), "05\r\nearly\r\n04\r\nlate\r\n0\r\n\r\n");
    ExpectEnded(host, false);
    EXPECT_THAT(FakeHost::TakeStartupLogs(), ElementsAre("pending done"));
  }
}

// A status outside the four the interface defines ends the request as an error does: the 500 page
// when no head went out, the context freed (the leak checker would see it otherwise).
TEST_F(IsapiRequestTest, UnknownStatusEndsTheRequestAsAnError) {
  // 0, 5 and 0xFFFFFFFF lie outside the defined statuses. With no head sent, each gets the 500
  // page and one log line.
  for (uint32_t status : {0u, 5u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(status);
    FakeHost host;
    SetUpRequest(host);
    RunRequest(host, [&](EXTENSION_CONTROL_BLOCK*) { return status; });
    ExpectEnded(host, true);
    EXPECT_THAT(host.Logs(), ElementsAre("ISAPI : Unknown status returned by HttpExtensionProc: " +
                                         std::to_string(status)));
    FakeHost::TakeStartupLogs();
  }
  FakeHost written;  // after a head, the request ends as it stands
  SetUpRequest(written);
  RunRequest(written, [](EXTENSION_CONTROL_BLOCK* ecb) {
    Write(ecb, "part");
    // An unknown status after a write closes the body with the final chunk instead of sending the
    // 500 page.
    return 7u;
  });
  EXPECT_EQ(written.Written(), "04\r\npart\r\n0\r\n\r\n");
  ExpectEnded(written, false);
}

}  // namespace
}  // namespace kovra::plugins::isapi
