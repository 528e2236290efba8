// The CGI runner against a fake host, with real programs (shell and Python scripts, php-cgi) as peers.
#include <dirent.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "plugins/cgi/cgi_plugin.h"
#include "plugins/common/program_process.h"
#include "plugins/common/tests/fake_host.h"

namespace kovra::plugins::cgi {
namespace {

using testing::FakeHost;
using testing::HostEvent;
using namespace std::chrono_literals;

// Exact body texts the runner answers with, compared byte for byte: the first goes with 502 when
// no usable head arrives, the second with 504 when the gateway limit expires, the third with 502
// when the program breaks off.
constexpr std::string_view kNoHeadText = "<li>CGI 程序没有返回有效的响应头。</li>";
constexpr std::string_view kGatewayTimeoutText = "<li>网关超时时间已到，强行终止程序。</li>";
constexpr std::string_view kBrokenOffText = "<li>CGI 程序在响应结束前异常终止。</li>";

// Reports the sha256 of its input in a header and answers with QUERY_STRING bytes of a fixed pattern.
constexpr std::string_view kHashScript = R"(#!/usr/bin/python3
import hashlib, os, sys
data = sys.stdin.buffer.read()
size = int(os.environ.get("QUERY_STRING") or 0)
body = bytes((i * 7) % 251 for i in range(size))
sys.stdout.buffer.write(b"Content-Type: application/octet-stream\r\nX-Input-Sha256: "
                        + hashlib.sha256(data).hexdigest().encode() + b"\r\n\r\n" + body)
)";

// Same bytes as kHashScript's body: byte i is i*7 mod 251, so byte 37 is 259 mod 251 = 8. The
// period of 251 does not divide the 10240-byte chunk size, so a lost, repeated or shifted chunk
// changes the comparison.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) % 251);
  return bytes;
}

// Lowercase hex of the one-shot OpenSSL digest, the same form as Python's hexdigest, so it can be
// searched for in the X-Input-Sha256 header. Each byte becomes two digits, and pair keeps room for
// the terminator.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Result of DecodeChunked; body holds only the chunks that arrived whole.
struct ChunkedBody {
  std::string body;
  std::vector<size_t> chunk_sizes;
  bool complete = false;  // ended with the zero chunk and nothing after it
};

// Walks hex size lines. "05\r\nhello\r\n0\r\n\r\n" yields a chunk of 5 with "hello", then the zero
// chunk with exactly "\r\n" left, so complete is set. A missing line end, or a chunk shorter than
// its size or without its CRLF, stops early with complete false. Trailers or extra bytes after the
// zero chunk also leave it false.
ChunkedBody DecodeChunked(std::string_view bytes) {
  ChunkedBody decoded;
  while (true) {
    size_t line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) return decoded;
    size_t size = std::stoul(std::string(bytes.substr(0, line_end)), nullptr, 16);
    bytes.remove_prefix(line_end + 2);
    if (size == 0) {
      decoded.complete = bytes == "\r\n";
      return decoded;
    }
    if (bytes.size() < size + 2 || bytes.substr(size, 2) != "\r\n") return decoded;
    decoded.body.append(bytes.substr(0, size));
    decoded.chunk_sizes.push_back(size);
    bytes.remove_prefix(size + 2);
  }
}

// Event kinds in the order the host saw them, so whole sequences compare with one EXPECT_EQ.
std::vector<HostEvent::Kind> Kinds(const FakeHost& host) {
  std::vector<HostEvent::Kind> kinds;
  for (const HostEvent& event : host.Events()) kinds.push_back(event.kind);
  return kinds;
}

// Whole file as text; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Counts entries of /proc/self/fd, skipping the . and .. names. The descriptor opendir holds is
// counted every time, so two counts compare evenly.
size_t OpenDescriptorCount() {
  size_t count = 0;
  DIR* folder = opendir("/proc/self/fd");
  while (dirent* entry = readdir(folder)) count += entry->d_name[0] != '.';
  closedir(folder);
  return count;
}

class CgiRunnerTest : public ::testing::Test {
 protected:
  // Runs once per suite. With SIGPIPE ignored, writing to a program that closed its input fails
  // with an error instead of killing the test process.
  static void SetUpTestSuite() {
    signal(SIGPIPE, SIG_IGN);  // as in the worker
    // Drains lines left from earlier, so startup_logs_ holds only what this initialisation logged.
    FakeHost::TakeStartupLogs();
    // 1 means the host version was accepted; the old-host test expects 0.
    ASSERT_EQ(InitCgiPlugin(HOST_INTERFACE_VERSION, &FakeHost::Support), 1);
    startup_logs_ = FakeHost::TakeStartupLogs();
  }

  // Each test gets a fresh folder. mkdtemp rewrites the XXXXXX in place, which is why it is given
  // the string's own buffer.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kovra-cgi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    chmod(folder_.c_str(), 0755);  // programs run as www-data when the tests run as root
    scratch_ = folder_ + "/scratch";
    std::filesystem::create_directory(scratch_);
    // Open to all, so a program running under another account can leave its pid and marker files
    // here.
    chmod(scratch_.c_str(), 0777);
    script_ = folder_ + "/requested.cgi";
    // Left empty: the app named in CGI/app is what runs, while this file only has to exist inside
    // the root.
    std::ofstream(script_) << "";
  }
  // Removes the folder with every script and marker a test wrote.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes text to a file in the folder and makes it executable; the returned path doubles as the
  // CGI/app command line.
  std::string Script(const std::string& name, std::string_view text) {
    std::string path = folder_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
    return path;
  }
  // Adds the /bin/sh line and a final newline.
  std::string ShellScript(const std::string& name, std::string_view body) {
    return Script(name, "#!/bin/sh\n" + std::string(body) + "\n");
  }

  // The requested script is an existing file in the document root, as the runner demands.
  void Prepare(FakeHost& host, const std::string& app, const std::string& method = "GET") const {
    host.variables["DOCUMENT_ROOT"] = folder_;
    host.variables["SCRIPT_FILENAME"] = script_;
    host.site_settings["CGI/app"] = app;
    host.variables["REQUEST_METHOD"] = method;
    // Zero by default: a request without a readable length gets 500 before any program starts, as
    // ProgramsThatCannotAnswer shows.
    host.variables["CONTENT_LENGTH"] = "0";
  }
  // Keeps CONTENT_LENGTH equal to the body's byte count, so the runner feeds exactly that much to
  // the program.
  void PreparePost(FakeHost& host, const std::string& app, std::string body) const {
    Prepare(host, app, "POST");
    host.variables["CONTENT_LENGTH"] = std::to_string(body.size());
    host.body = std::move(body);
  }

  // Filled once by SetUpTestSuite and shared by every test of the suite.
  static std::vector<std::string> startup_logs_;
  std::string folder_;
  std::string scratch_;
  std::string script_;
};

std::vector<std::string> CgiRunnerTest::startup_logs_;

TEST_F(CgiRunnerTest, StartUpAnnouncesAndRefusesOldHosts) {
  std::vector<std::string> expected = {"Kovra CGI Plugin v2.3"};
  // A process not running as root adds the token line; as root only the announcement is logged.
  if (geteuid() != 0) expected.push_back("CGI: Error getting a token for CGI. Using inherited token.");
  EXPECT_EQ(startup_logs_, expected);

  // An old interface version is refused with 0, yet the announcement is still logged first.
  EXPECT_EQ(InitCgiPlugin(3, &FakeHost::Support), 0);
  EXPECT_EQ(FakeHost::TakeStartupLogs(),
            (std::vector<std::string>{"Kovra CGI Plugin v2.3", "CGI: Not supported version."}));

  // Zeroed so any text the call leaves unset stays null and fails EXPECT_STREQ instead of reading
  // garbage.
  const char* texts[4] = {};
  GetCgiPluginDesc(&texts[0], &texts[1], &texts[2], &texts[3]);
  EXPECT_STREQ(texts[0], "CGI");
  EXPECT_STREQ(texts[1], "2.3");
  EXPECT_STREQ(texts[2], "Zentor");
  EXPECT_STREQ(texts[3], "通用网关接口(CGI)的处理插件，用于支持使用CGI协议的应用程序。");
}

TEST_F(CgiRunnerTest, ProgramEnvironmentIsTheCgiVariablesInOrderAndNothingElse) {
  FakeHost host;
  // The script prints /proc/$$/environ, the environment its shell was started with, so variables
  // the shell adds itself do not show. Entries are NUL-separated, hence the NUL after each
  // expected one.
  Prepare(host, ShellScript("env.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n/bin/cat /proc/$$/environ"));
  host.variables["SERVER_NAME"] = "localhost:8080";
  // ALL_HTTP lines become HTTP_ variables with the first colon turned into '='. The value keeps
  // its leading space and an empty value stays, while the HTTP_PROXY line is absent from what the
  // program gets.
  host.variables["ALL_HTTP"] = "HTTP_HOST:localhost:8080\r\nHTTP_PROXY:http://evil\r\nHTTP_X_A: 1\r\nHTTP_COOKIE:";
  host.variables["SERVER_PORT"] = "8080";
  host.variables["QUERY_STRING"] = "a=1";
  RunCgiRequest(host.Block());

  std::string expected;
  // Order matters, and unset variables still appear, empty. Values the host never set, such as
  // GATEWAY_INTERFACE, REDIRECT_STATUS and SYSTEMROOT, come from the runner.
  for (const std::string& entry : std::initializer_list<std::string>
       {"SERVER_NAME=localhost:8080", "HTTP_HOST=localhost:8080", "HTTP_X_A= 1", "HTTP_COOKIE=", "SERVER_SOFTWARE=",
        "SERVER_PORT=8080", "GATEWAY_INTERFACE=CGI/1.1", "CONTENT_TYPE=", "CONTENT_LENGTH=0", "SCRIPT_NAME=",
        "SCRIPT_FILENAME=" + script_, "REQUEST_METHOD=GET", "SERVER_PROTOCOL=HTTP/1.1", "QUERY_STRING=a=1",
        "REDIRECT_STATUS=200", "REMOTE_ADDR=", "REMOTE_HOST=", "DOCUMENT_ROOT=" + folder_, "SERVER_ADMIN=",
        "REMOTE_PORT=", "LOCAL_ADDR=", "SERVER_ADDR=", "PATH_TRANSLATED=", "REQUEST_URI=", "HTTPS=",
        "SYSTEMROOT=/"}) {
    expected.append(entry).push_back('\0');
  }
  ChunkedBody body = DecodeChunked(host.Written());
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, expected);
}

TEST_F(CgiRunnerTest, BodiesInAndOutArriveWhole) {
  const std::string app = Script("hash.py", kHashScript);
  const struct {
    const char* method;
    size_t in;
    size_t out;
  } cases[] = {{"GET", 0, 0}, {"POST", 0, 5}, {"POST", 1, 1}, {"POST", 100000, 100000}, {"POST", 40961, 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.in) + " " + std::to_string(c.out));
    FakeHost host;
    std::string input = Pattern(c.in);
    // Reversed so the input is not the same bytes the program sends back.
    std::reverse(input.begin(), input.end());
    PreparePost(host, app, input);
    host.variables["REQUEST_METHOD"] = c.method;
    host.variables["QUERY_STRING"] = std::to_string(c.out);
    RunCgiRequest(host.Block());

    ASSERT_EQ(Kinds(host).front(), HostEvent::kHead);
    // The hash in the program's head proves it read exactly the bytes the host gave.
    EXPECT_NE(host.EventsOf(HostEvent::kHead)[0].data.find("X-Input-Sha256: " + Sha256Hex(input)), std::string::npos);
    ChunkedBody body = DecodeChunked(host.Written());
    EXPECT_TRUE(body.complete);
    EXPECT_EQ(body.body, Pattern(c.out));
    // No chunk may exceed 10240 bytes, however large the program's writes.
    for (size_t size : body.chunk_sizes) EXPECT_LE(size, 10240u);
    EXPECT_EQ(Kinds(host).back(), HostEvent::kEndRequest);
    EXPECT_EQ(host.EventsOf(HostEvent::kEndRequest).size(), 1u);
  }
}

TEST_F(CgiRunnerTest, FramingOfTheRelayedOutput) {
  const struct {
    const char* name;
    std::string output;        // printf format the program writes
    const char* method;
    const char* protocol;
    std::string head;
    std::string written;
    std::vector<HostEvent::Kind> ending;  // the events after the head
  } cases[] = {
      {"chunked", "Content-type:text/html\\r\\n\\r\\nhello", "GET", "HTTP/1.1",
       "Transfer-Encoding: chunked\r\nContent-type: text/html", "05\r\nhello\r\n0\r\n\r\n",
       {HostEvent::kWrite, HostEvent::kWrite, HostEvent::kEndRequest}},
      {"own length", "content-length: 5\\r\\n\\r\\nhello", "GET", "HTTP/1.1", "content-length: 5", "hello",
       {HostEvent::kWrite, HostEvent::kEndRequest}},
      {"own chunks", "Transfer-Encoding: chunked\\r\\n\\r\\n2\\r\\nhi\\r\\n0\\r\\n\\r\\n", "GET", "HTTP/1.1",
       "Transfer-Encoding: chunked", "2\r\nhi\r\n0\r\n\r\n", {HostEvent::kWrite, HostEvent::kEndRequest}},
      // The host would announce a length of 0 for a head without one: the runner counts the body.
      {"HTTP/1.0", "Content-type: text/html\\r\\n\\r\\nhel'; sleep 0.1; printf 'lo", "GET", "HTTP/1.0",
       "Content-Length: 5\r\nConnection: close\r\nContent-type: text/html", "hello",
       {HostEvent::kWrite, HostEvent::kEndRequest}},
      // HEAD: the program's own length or none; what a program writes after the head is no GET body.
      {"HTTP/1.0 HEAD", "Content-type: text/html\\r\\n\\r\\nhello", "HEAD", "HTTP/1.0", "Content-type: text/html", "",
       {HostEvent::kEndRequest}},
      {"HEAD", "Content-type: text/html\\r\\n\\r\\nhello", "HEAD", "HTTP/1.1", "Content-type: text/html", "",
       {HostEvent::kEndRequest}},
      {"HEAD with a length", "Content-Length: 9\\r\\n\\r\\n", "HEAD", "HTTP/1.1", "Content-Length: 9", "",
       {HostEvent::kEndRequest}},
      {"LF LF head", "Status: 201 Created\\nX-A:1\\n\\nbody", "GET", "HTTP/1.1",
       "Transfer-Encoding: chunked\r\nStatus: 201 Created\r\nX-A:1", "04\r\nbody\r\n0\r\n\r\n",
       {HostEvent::kWrite, HostEvent::kWrite, HostEvent::kEndRequest}},
      {"304", "Status: 304 Not Modified\\r\\n\\r\\nstray", "GET", "HTTP/1.1", "Status: 304 Not Modified", "",
       {HostEvent::kEndRequest}},
      {"too long", "Content-Length: 3\\r\\n\\r\\nhello", "GET", "HTTP/1.1", "Content-Length: 3", "hel",
       {HostEvent::kWrite, HostEvent::kEndRequest}},
      // Cut, and the operator is told (the line: AnswerBrokenOffByItsProgramIsNeverTakenForWhole).
      {"too short", "Content-Length: 10\\r\\n\\r\\nhello", "GET", "HTTP/1.1", "Content-Length: 10", "hello",
       {HostEvent::kWrite, HostEvent::kDropped, HostEvent::kLog}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    // The output sits inside single quotes, so a case can close them to run more shell. The
    // HTTP/1.0 case does so to split its body into two writes 0.1 s apart.
    Prepare(host, ShellScript("out.sh", "printf '" + c.output + "'"), c.method);
    // Kovra_ClientProtocol sets the client version the runner plans for; HEAD comes from the
    // method.
    host.variables["Kovra_ClientProtocol"] = c.protocol;
    RunCgiRequest(host.Block());
    std::vector<HostEvent> events = host.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].kind, HostEvent::kHead);
    EXPECT_EQ(events[0].data, c.head);
    // Written holds only body bytes, framing included. Small chunk sizes appear zero-padded, as
    // "05" for hello, and the too long case shows a declared length also caps what is written: 3
    // of 5 bytes.
    EXPECT_EQ(host.Written(), c.written);
    std::vector<HostEvent::Kind> kinds = Kinds(host);
    EXPECT_EQ(std::vector<HostEvent::Kind>(kinds.begin() + 1, kinds.end()), c.ending);
  }
}

TEST_F(CgiRunnerTest, HeadSpreadOverSeveralReadsAndBodyLargerThanABlock) {
  FakeHost host;
  // The head arrives in three writes 0.2 s apart, split even between the '\r' and '\n' of its
  // empty line, so its end must be found across reads. The 30000 x's then need at least three
  // chunks of at most 10240 bytes.
  Prepare(host, ShellScript("slow.sh",
                            "printf 'Content-Type: te'; sleep 0.2; printf 'xt/plain\\r\\n\\r'; sleep 0.2\n"
                            "printf '\\nok'; head -c 30000 /dev/zero | tr '\\000' x"));
  RunCgiRequest(host.Block());
  ASSERT_EQ(host.EventsOf(HostEvent::kHead).size(), 1u);
  EXPECT_EQ(host.EventsOf(HostEvent::kHead)[0].data, "Transfer-Encoding: chunked\r\nContent-Type: text/plain");
  ChunkedBody body = DecodeChunked(host.Written());
  EXPECT_TRUE(body.complete);
  EXPECT_EQ(body.body, "ok" + std::string(30000, 'x'));
  for (size_t size : body.chunk_sizes) EXPECT_LE(size, 10240u);
}

TEST_F(CgiRunnerTest, ErrorOutputIsLoggedLineByLineNamingTheProgramAndTheScript) {
  FakeHost host;
  const std::string app =
      ShellScript("err.sh", "printf 'one\\ntwo\\r\\n\\nthree' >&2\nprintf 'Content-Type: text/plain\\r\\n\\r\\nx'");
  Prepare(host, app);
  RunCgiRequest(host.Block());
  const std::string naming = "CGI: program [" + app + "] for [" + script_ + "]: ";
  // Each line of error output becomes one log line. The '\r' before a line end is dropped, the
  // empty line between two and three gives none, and the last line counts even without a line end.
  EXPECT_EQ(host.Logs(), (std::vector<std::string>{naming + "one", naming + "two", naming + "three"}));
  // The last line, without a line end, goes out once the error output has ended, before the answer ends.
  const std::vector<HostEvent::Kind> kinds = Kinds(host);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(std::vector<HostEvent::Kind>(kinds.end() - 3, kinds.end()),
            (std::vector<HostEvent::Kind>{HostEvent::kLog, HostEvent::kWrite, HostEvent::kEndRequest}));
}

TEST_F(CgiRunnerTest, FullPipesInEveryDirectionDoNotStall) {
  // The program answers and floods its error output before it reads its input: a runner that wrote
  // the whole body first, or read one pipe at a time, would wait for ever.
  const std::string app = Script("flood.py", R"(#!/usr/bin/python3
import hashlib, sys
out = sys.stdout.buffer
out.write(b"Content-Type: text/plain\r\n\r\n" + b"o" * 300000)
out.flush()
for i in range(20000):
    sys.stderr.write("error line %d\n" % i)
sys.stderr.flush()
out.write(hashlib.sha256(sys.stdin.buffer.read()).hexdigest().encode())
)");
  FakeHost host;
  std::string input = Pattern(300000);
  PreparePost(host, app, input);
  RunCgiRequest(host.Block());
  ChunkedBody body = DecodeChunked(host.Written());
  EXPECT_TRUE(body.complete);
  // The hash of the full 300000-byte input can follow the o's only if both output pipes kept
  // draining while the input went in.
  EXPECT_EQ(body.body, std::string(300000, 'o') + Sha256Hex(input));
  // The error output was read to its end; a few of its lines a second reach the log.
  std::vector<std::string> logs = host.Logs();
  ASSERT_FALSE(logs.empty());
  // 20000 lines were written, yet at most 100 may be logged.
  EXPECT_LE(logs.size(), 100u);
  EXPECT_EQ(logs.front(), "CGI: program [" + app + "] for [" + script_ + "]: error line 0");
  EXPECT_EQ(Kinds(host).back(), HostEvent::kEndRequest);
}

TEST_F(CgiRunnerTest, ProgramThatIgnoresItsInputStillAnswers) {
  FakeHost host;
  // exec 0<&- closes the program's input before a million-byte body is sent, so writing it fails;
  // the answer must still be relayed whole.
  PreparePost(host, ShellScript("ignore.sh", "exec 0<&-\nprintf 'Content-Length: 2\\r\\n\\r\\nok'"),
              std::string(1000000, 'b'));
  RunCgiRequest(host.Block());
  EXPECT_EQ(host.Written(), "ok");
  EXPECT_EQ(Kinds(host).back(), HostEvent::kEndRequest);
}

TEST_F(CgiRunnerTest, GatewayLimitKillsTheProgram) {
  // The first limit field is the gateway limit, cut to 300 ms so the 30 s sleeps get ended.
  const CgiLimits short_limit{300ms};
  {
    SCOPED_TRACE("silent program");
    FakeHost host;
    // exec makes sleep take over the shell's pid, so the pid written is the process the runner
    // must end.
    const std::string app = ShellScript("silent.sh", "echo $$ > " + scratch_ + "/pid\nexec sleep 30");
    Prepare(host, app);
    RunCgiRequest(host.Block(), short_limit);
    // Nothing was sent yet, so the timeout is a 504 with its page and exactly one log line.
    EXPECT_EQ(Kinds(host), (std::vector<HostEvent::Kind>{HostEvent::kStatus, HostEvent::kLog}));
    EXPECT_EQ(host.Events()[0].status, 504);
    EXPECT_EQ(host.Events()[0].data, kGatewayTimeoutText);
    EXPECT_EQ(host.Logs(), std::vector<std::string>{"CGI: program [" + app + "] for [" + script_ +
                                                    "]: no answer within 300 ms; the program was ended"});
    // The "0" prefix turns an empty pid file into 0 instead of an exception, and the ASSERT then
    // reports it.
    pid_t program = std::stoi("0" + ReadFile(scratch_ + "/pid"));
    ASSERT_GT(program, 0);
    // Signal 0 still succeeds on an unreaped zombie, so -1 also shows the process was waited for.
    EXPECT_EQ(kill(program, 0), -1);  // killed and reaped
  }
  {
    SCOPED_TRACE("program stalled after its head");
    FakeHost host;
    const std::string app =
        ShellScript("stall.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\npartial'\nexec sleep 30");
    Prepare(host, app);
    RunCgiRequest(host.Block(), short_limit);
    // Once the head and the partial chunk are out, only a dropped connection marks the answer as
    // incomplete; no zero chunk follows.
    EXPECT_EQ(Kinds(host), (std::vector<HostEvent::Kind>{HostEvent::kHead, HostEvent::kWrite, HostEvent::kDropped,
                                                         HostEvent::kLog}));
    EXPECT_EQ(host.Written(), "07\r\npartial\r\n");
    EXPECT_EQ(host.Logs(), std::vector<std::string>{"CGI: program [" + app + "] for [" + script_ +
                                                    "]: answer not ended within 300 ms; the program was ended and "
                                                    "the answer cut"});
  }
}

// The program's end tells whether its answer is whole: one that a signal ended, or that ended short of
// the length it declared, gets 502 while its head waits and a cut connection after it, with a line
// naming the program and what happened. A program that closes its output and lingers is waited for
// a short grace within the gateway limit, and its answer stands.
TEST_F(CgiRunnerTest, AnswerBrokenOffByItsProgramIsNeverTakenForWhole) {
  // kill -9 $$ ends the shell itself, so the program dies by SIGKILL at the exact point its output
  // stops.
  const std::string kill_line = "; kill -9 $$";
  const struct {
    const char* what;
    std::string script;
    const char* protocol;
    std::vector<HostEvent::Kind> ending;
    std::string written;  // the body bytes written, as they went out
    std::string line;     // what the log line says happened; empty: no line
  } cases[] = {
      {"chunked, killed", "printf 'X: 1\\r\\n\\r\\npart'" + kill_line, "HTTP/1.1",
       {HostEvent::kWrite, HostEvent::kDropped, HostEvent::kLog}, "04\r\npart\r\n",
       "ended by signal 9 (SIGKILL) after 4 body bytes; the answer was cut"},
      {"declared length, killed", "printf 'Content-Length: 10\\r\\n\\r\\npart'" + kill_line, "HTTP/1.1",
       {HostEvent::kWrite, HostEvent::kDropped, HostEvent::kLog}, "part",
       "ended by signal 9 (SIGKILL) after 4 body bytes; the answer was cut"},
      {"declared length, exits short", "printf 'Content-Length: 10\\r\\n\\r\\npart'", "HTTP/1.1",
       {HostEvent::kWrite, HostEvent::kDropped, HostEvent::kLog}, "part",
       "ended after 4 of the 10 body bytes its head declared; the answer was cut"},
      {"killed inside its head", "printf 'X: 1\\r\\n'" + kill_line, "HTTP/1.1",
       {HostEvent::kStatus, HostEvent::kLog}, "", "ended by signal 9 (SIGKILL); 502 sent"},
      {"held body, killed", "printf 'X: 1\\r\\n\\r\\npart'" + kill_line, "HTTP/1.0",
       {HostEvent::kStatus, HostEvent::kLog}, "", "ended by signal 9 (SIGKILL); 502 sent"},
      {"whole, then a failing exit status", "printf 'X: 1\\r\\n\\r\\npart'; exit 3", "HTTP/1.1",
       {HostEvent::kWrite, HostEvent::kWrite, HostEvent::kEndRequest}, "04\r\npart\r\n0\r\n\r\n", ""},
      {"output closed, then lingering past the limit", "printf 'X: 1\\r\\n\\r\\npart'; exec >&- 2>&-; sleep 30",
       "HTTP/1.1", {HostEvent::kWrite, HostEvent::kWrite, HostEvent::kEndRequest}, "04\r\npart\r\n0\r\n\r\n", ""},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    const std::string app = ShellScript("broken" + std::to_string(index++) + ".sh", c.script);
    Prepare(host, app);
    host.variables["Kovra_ClientProtocol"] = c.protocol;
    const auto start = std::chrono::steady_clock::now();
    // A 1000 ms limit: the lingering program outlives it, yet its closed output has already made
    // its answer whole, so that answer still ends normally.
    RunCgiRequest(host.Block(), CgiLimits{1000ms});
    // Far below the 30 s sleep: the runner must not wait for a program that closed its output.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    const std::vector<HostEvent::Kind> kinds = Kinds(host);
    ASSERT_GE(kinds.size(), c.ending.size());
    EXPECT_EQ(std::vector<HostEvent::Kind>(kinds.end() - static_cast<std::ptrdiff_t>(c.ending.size()), kinds.end()),
              c.ending);
    EXPECT_EQ(host.Written(), c.written);
    // Only cases where nothing was sent yet answer with the 502 page; the others end after the
    // head with a dropped connection.
    if (c.ending.front() == HostEvent::kStatus) {
      EXPECT_EQ(host.Events()[0].status, 502);
      EXPECT_EQ(host.Events()[0].data, kBrokenOffText);
    }
    EXPECT_EQ(host.Logs(), c.line.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"CGI: program [" + app + "] for [" + script_ +
                                                                     "]: " + c.line});
  }
}

// Past the held bound the body is not held whole: it goes out as written, without a length, and the
// connection's close ends it.
TEST_F(CgiRunnerTest, HttpTenBodyPastTheHeldBoundGoesOutUntilTheConnectionCloses) {
  CgiLimits limits;
  // Lowered so the 30000-byte body passes it.
  limits.largest_held_body = 20000;
  FakeHost host;
  Prepare(host, ShellScript("big.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'; head -c 30000 /dev/zero"));
  host.variables["Kovra_ClientProtocol"] = "HTTP/1.0";
  RunCgiRequest(host.Block(), limits);
  ASSERT_FALSE(host.Events().empty());
  EXPECT_EQ(host.Events()[0].kind, HostEvent::kHead);
  // No Content-Length is added, only Connection: close, since the body was not held to be counted.
  EXPECT_EQ(host.Events()[0].data, "Connection: close\r\nContent-Type: text/plain");
  // Sent unframed, NUL bytes included.
  EXPECT_EQ(host.Written(), std::string(30000, '\0'));
  EXPECT_EQ(Kinds(host).back(), HostEvent::kEndRequest);
}

TEST_F(CgiRunnerTest, ProgramsThatCannotAnswer) {
  const struct {
    const char* name;
    std::string app;
    std::string method;
    std::string content_length;
    int32_t status;
    std::string text;
  } cases[] = {
      {"missing program", "/nonexistent/prog -x", "GET", "0", 502,
       "<li>无法启动 CGI 进程：/nonexistent/prog -x</li><li>错误代码：2</li>"},
      {"markup in the command line", "/nonexistent/<b>", "GET", "0", 502,
       "<li>无法启动 CGI 进程：/nonexistent/&lt;b&gt;</li><li>错误代码：2</li>"},
      {"no app", "", "GET", "0", 502, "<li>无法启动 CGI 进程：[尚未设置 CGI 执行进程]</li><li>错误代码：2</li>"},
      {"output without a head", ShellScript("nohead.sh", "printf 'Content-Type: text/plain\\r\\nhello'"), "GET", "0",
       502, std::string(kNoHeadText)},
      {"no output", "/bin/true", "GET", "0", 502, std::string(kNoHeadText)},
      {"head never ends", ShellScript("endless.sh", "while :; do echo 'X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa'; done"),
       "GET", "0", 502, std::string(kNoHeadText)},
      {"unreadable length", ShellScript("badlength.sh", "printf 'Content-Length: x\\r\\n\\r\\nhello'"), "GET", "0",
       502, std::string(kNoHeadText)},
      {"POST without a length", ShellScript("marker.sh", "touch " + scratch_ + "/ran"), "post", "", 500,
       "<li>客户端数据长度获取失败。\r\n22</li>"},
  };
  // Every case ends in a single status event, with no head, write or end. Markup in the command
  // line is escaped, an empty app is named by a placeholder, a head that never ends or has an
  // unreadable length counts as no head, and a POST with an empty length answers 500.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Prepare(host, c.app, c.method);
    host.variables["CONTENT_LENGTH"] = c.content_length;
    RunCgiRequest(host.Block());
    ASSERT_EQ(Kinds(host), std::vector<HostEvent::Kind>{HostEvent::kStatus});
    EXPECT_EQ(host.Events()[0].status, c.status);
    EXPECT_EQ(host.Events()[0].data, c.text);
  }
  // The marker script of the last case must not have run: the length is checked before any program
  // starts.
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/ran"));
}

TEST_F(CgiRunnerTest, ScriptThatIsNoFileInsideTheRootStartsNothing) {
  const std::string marker = ShellScript("marker.sh", "touch " + scratch_ + "/ran\nprintf 'Content-Length: 0\r\n\r\n'");
  std::filesystem::create_directory(folder_ + "/dir.cgi");
  std::ofstream(folder_ + "-sibling.cgi") << "";
  const std::string folder_name = std::filesystem::path(folder_).filename().string();
  // Each path is refused with 404: one under a regular file, a missing file, a folder, a file
  // outside the root, a sibling whose name only starts with the root's path, a path through ..
  // that leads back to the real file, and an empty one.
  for (const std::string& script :
       {script_ + "/x.php", folder_ + "/missing.cgi", folder_ + "/dir.cgi", std::string("/etc/hostname"),
        folder_ + "-sibling.cgi", folder_ + "/../" + folder_name + "/requested.cgi", std::string()}) {
    SCOPED_TRACE(script);
    FakeHost host;
    Prepare(host, marker);
    host.variables["SCRIPT_FILENAME"] = script;
    RunCgiRequest(host.Block());
    ASSERT_EQ(Kinds(host), std::vector<HostEvent::Kind>{HostEvent::kStatus});
    EXPECT_EQ(host.Events()[0].status, 404);
  }
  // The sibling lies outside folder_, so TearDown would not remove it.
  std::filesystem::remove(folder_ + "-sibling.cgi");
  EXPECT_FALSE(std::filesystem::exists(scratch_ + "/ran"));
  FakeHost host;  // the requested file itself runs
  Prepare(host, marker);
  RunCgiRequest(host.Block());
  // The marker appearing here shows the refusals above came from the runner, not from a broken
  // script.
  EXPECT_TRUE(std::filesystem::exists(scratch_ + "/ran"));
}

TEST_F(CgiRunnerTest, ProgramRunsInItsFolderWithItsArgumentsUnderItsAccount) {
  FakeHost host;
  std::string app = ShellScript("args.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n%s|%s|%s|%s|' \"$(/bin/pwd)\" "
                                           "\"$1\" \"$2\" \"$#\"; /usr/bin/id -u");
  // Quotes group words in the command line, so the script gets one and two words as $1 and $2, and
  // $# is 2.
  Prepare(host, "\"" + app + "\" one \"two words\"");
  RunCgiRequest(host.Block());
  // As root the program runs under the account ResolveProgramAccount gives; otherwise under the
  // test's own.
  uid_t expected_user = geteuid() == 0 ? ResolveProgramAccount()->user_id : geteuid();
  // pwd shows the program runs in folder_, which holds both the app and the requested file.
  EXPECT_EQ(DecodeChunked(host.Written()).body,
            folder_ + "|one|two words|2|" + std::to_string(expected_user) + "\n");
}

TEST_F(CgiRunnerTest, PhpPagesThroughPhpCgi) {
  if (access("/usr/bin/php-cgi", X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
  std::string page = folder_ + "/page.php";
  std::ofstream(page) << "<?php header('X-Kovra-Test: yes');\n"
                         "echo $_GET['q'], '|', $_POST['a'] + $_POST['b'], '|', $_SERVER['REQUEST_METHOD'];\n"
                         "file_put_contents('php://stderr', \"php says\\nhello\\n\");\n";
  chmod(page.c_str(), 0644);
  FakeHost host;
  // php-cgi is the app and page.php the requested script; CONTENT_TYPE lets PHP parse a=1&b=2 into
  // $_POST.
  PreparePost(host, "/usr/bin/php-cgi", "a=1&b=2");
  host.variables["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
  host.variables["QUERY_STRING"] = "q=kovra";
  host.variables["SCRIPT_FILENAME"] = page;
  host.variables["PATH_TRANSLATED"] = page;
  host.variables["SCRIPT_NAME"] = "/page.php";
  host.variables["REQUEST_URI"] = "/page.php?q=kovra";
  host.variables["DOCUMENT_ROOT"] = folder_;
  RunCgiRequest(host.Block());
  ASSERT_EQ(host.EventsOf(HostEvent::kHead).size(), 1u) << host.Written();
  std::string head = host.EventsOf(HostEvent::kHead)[0].data;
  // rfind at position 0 tests that the head starts with the chunked header.
  EXPECT_EQ(head.rfind("Transfer-Encoding: chunked\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("X-Kovra-Test: yes"), std::string::npos) << head;
  EXPECT_EQ(head.find('\n', head.size() - 1), std::string::npos);  // no blank line, no body in the head
  ChunkedBody body = DecodeChunked(host.Written());
  EXPECT_TRUE(body.complete);
  // The query value, 1 + 2 from the form, and the method, joined by '|'.
  EXPECT_EQ(body.body, "kovra|3|POST");
  const std::string naming = "CGI: program [/usr/bin/php-cgi] for [" + page + "]: ";
  // PHP's error output is logged line by line like any program's.
  EXPECT_EQ(host.Logs(), (std::vector<std::string>{naming + "php says", naming + "hello"}));
  EXPECT_EQ(Kinds(host).back(), HostEvent::kEndRequest);
}

TEST_F(CgiRunnerTest, ManyRequestsAtOnceLeaveNoProcessOrDescriptorBehind) {
  const std::string app = Script("hash.py", kHashScript);
  // Counted before any request, so any pipe left open afterwards shows.
  const size_t descriptors_before = OpenDescriptorCount();
  constexpr int kRequests = 16;
  std::vector<std::unique_ptr<FakeHost>> hosts;
  std::vector<std::string> inputs;
  for (int i = 0; i < kRequests; ++i) {
    hosts.push_back(std::make_unique<FakeHost>());
    // Inputs of 1, 1001, and so on up to 15001 bytes, and answers of 20000 to 20015 bytes, so each
    // host's result is told apart from the others.
    inputs.push_back(Pattern(1000 * i + 1));
    PreparePost(*hosts.back(), app, inputs.back());
    hosts.back()->variables["QUERY_STRING"] = std::to_string(20000 + i);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // All 16 requests run at once on their own threads, each with its own host.
    threads.emplace_back([&hosts, i] { RunCgiRequest(hosts[i]->Block()); });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(hosts[i]->EventsOf(HostEvent::kHead).empty());
    EXPECT_NE(hosts[i]->EventsOf(HostEvent::kHead)[0].data.find(Sha256Hex(inputs[i])), std::string::npos);
    EXPECT_EQ(DecodeChunked(hosts[i]->Written()).body, Pattern(20000 + i));
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
  // Cleared so a stale ECHILD cannot satisfy the check below.
  errno = 0;
  // With WNOHANG, waitpid returns 0 for a running child and a pid for a zombie; only -1 with
  // ECHILD means none is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kovra::plugins::cgi
