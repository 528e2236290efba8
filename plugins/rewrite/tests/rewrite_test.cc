/*
 * Exercises the rewrite plug-in from rule loading to the request hook. Rule-file tests write XML
 * into a TempFolder and check what LoadRewriteRules keeps and reports. BuildResultPath,
 * ConditionHolds and FilePathInsideRoot are checked case by case against fixed inputs.
 * RewriteRequestTest loads rules into one RewriteRuleSet and drives RewriteRequestPath through
 * RequestPaths, buffers laid out as the server fills them. The plug-in tests call the start-up,
 * hook, info-page and descriptor functions through FakeHost and compare its recorded log lines and
 * events.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "plugins/common/tests/fake_host.h"
#include "plugins/rewrite/rewrite_plugin.h"
#include "plugins/rewrite/rewrite_request.h"
#include "plugins/rewrite/rewrite_rules.h"

namespace kovra::plugins::rewrite {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::HostEvent;

// A fresh directory made by mkdtemp under the system temporary directory; the destructor removes
// it with everything written into it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "rewrite-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of its argument in place, which is why the string's own buffer
    // is passed.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const fs::path file = fs::path(path_) / name;
    // Parent folders are made first, so names such as "root/exists.html" work.
    fs::create_directories(file.parent_path());
    // Binary mode writes the bytes unchanged, which the GBK and UTF-16 files depend on.
    std::ofstream(file, std::ios::binary) << bytes;
    return file.string();
  }
  std::string Path(const std::string& name = "") const { return name.empty() ? path_ : path_ + "/" + name; }

 private:
  std::string path_;
};

// The three 2048-byte buffers of a request, as the server fills them.
struct RequestPaths {
  char root[kPathBufferSize] = {};
  char file[kPathBufferSize] = {};
  char uri[kPathBufferSize] = {};
  // record points into this object's own arrays, so a RequestPaths must be used where it was
  // built, not copied.
  PathRecord record{root, file, uri};

  // file is root followed by the URI up to its first "?"; every text must stay under 2048 bytes
  // for strcpy. For example, "/r" and "/a.html?x=1" give file "/r/a.html".
  RequestPaths(const std::string& root_path, const std::string& uri_path) {
    std::strcpy(root, root_path.c_str());
    std::string path = uri_path.substr(0, uri_path.find('?'));
    std::strcpy(file, (root_path + path).c_str());
    std::strcpy(uri, uri_path.c_str());
  }
};

// Wraps a body in a UTF-8 declaration and the Kovra_Rewrite root the loader requires.
std::string Rules(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Kovra_Rewrite>\n" + body + "</Kovra_Rewrite>\n";
}

std::string Iconv(const std::string& text, const char* to) {
  iconv_t converter = iconv_open(to, "UTF-8");
  // Four output bytes per input byte leave room for the GBK and UTF-16 conversions used below.
  std::string in = text, out(text.size() * 4, '\0');
  char* in_ptr = in.data();
  char* out_ptr = out.data();
  size_t in_left = in.size(), out_left = out.size();
  iconv(converter, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(converter);
  // out_left counts the unused bytes, so this keeps only what iconv wrote.
  out.resize(out.size() - out_left);
  return out;
}

TEST(RewriteRulesTest, ReadsRulesInDocumentOrderWithInheritedTexts) {
  TempFolder folder;
  const std::string file = folder.Write("rules.xml", Rules(R"(
  <http_host name="a.test">
    <rewrite base="/one"><rule cond="!{REQUEST_FILENAME}"><pattern>^/one/(.*)$</pattern><result>/1/$1</result></rule>
      <rule><pattern>x</pattern><other/><result>/x</result></rule></rewrite>
    <rule><pattern>outside a rewrite</pattern><result>/never</result></rule>
    <rewrite><rule><pattern>y</pattern><result>/y</result></rule></rewrite>
  </http_host>
  <rewrite base="/outside"><rule><pattern>z</pattern><result>/z</result></rule></rewrite>
  <http_host name="a.test"><rewrite base="/two"><rule><pattern>[</pattern><result>/bad</result></rule>
    <rule><result>/before</result><pattern>p</pattern></rule></rewrite></http_host>
  <http_host><rewrite base="/three"><rule><pattern>q</pattern><result><![CDATA[/q?a<b]]></result></rule></rewrite></http_host>
)"));
  RewriteRuleSet rules;
  const platform::StatusOr<std::vector<std::string>> messages = LoadRewriteRules(file, rules);
  ASSERT_TRUE(messages.ok());
  // Trace of the body: a rule directly under http_host is skipped, as is a rewrite directly under
  // the root. <other/> between pattern and result is ignored, and a rewrite without base gives "".
  // The second a.test element adds its rules after the first. "[" fails regcomp, and a result
  // before its pattern leaves the rule without one. The unnamed http_host gives host "", and the
  // CDATA result keeps its raw "<".
  struct Expected {
    const char* host;
    const char* base;
    const char* result;
    const char* cond;
    bool usable;
  } expected[] = {{"a.test", "/one", "/1/$1", "!{REQUEST_FILENAME}", true},
                  {"a.test", "/one", "/x", "", true},
                  {"a.test", "", "/y", "", true},
                  {"a.test", "/two", "/bad", "", false},
                  {"a.test", "/two", "", "", false},
                  {"", "/three", "/q?a<b", "", true}};
  ASSERT_EQ(rules.rules.size(), std::size(expected));
  for (size_t i = 0; i < rules.rules.size(); ++i) {
    const RewriteRule& rule = *rules.rules[i];
    EXPECT_EQ(rule.host, expected[i].host) << i;
    EXPECT_EQ(rule.base, expected[i].base) << i;
    EXPECT_EQ(rule.result, expected[i].result) << i;
    EXPECT_EQ(rule.cond, expected[i].cond) << i;
    EXPECT_EQ(rule.usable, expected[i].usable) << i;
  }
  // Messages follow document order: the regcomp failure of "[" first, then the rule whose result
  // comes before its pattern.
  ASSERT_EQ(messages.value().size(), 2u);
  regex_t failed;
  // The expected text is rebuilt with the same regcomp and regerror calls, so the check does not
  // rest on the C library's wording.
  const int code = regcomp(&failed, "[", REG_EXTENDED);
  char error_text[64];
  regerror(code, &failed, error_text, sizeof error_text);
  EXPECT_EQ(messages.value()[0],
            "rewrite error: " + std::to_string(code) + "(" + error_text + ")  pattern: [ host: a.test\n");
  EXPECT_EQ(messages.value()[1], "rewrite error: a rule needs a pattern and a result after it  host: a.test\n");
}

TEST(RewriteRulesTest, LongTextsAreCut) {
  TempFolder folder;
  const std::string long_text(400, 'h');
  const std::string wide = "/" + std::string(40, 'b') + "路径路径路径路径路径";  // 41 + 30 bytes
  const std::string file = folder.Write(
      "rules.xml", Rules("<http_host name=\"" + long_text + "\"><rewrite base=\"" + wide + "\"><rule cond=\"" +
                         long_text + "\"><pattern>.</pattern><result>/" + long_text + "</result></rule>" +
                         "</rewrite></http_host>"));
  RewriteRuleSet rules;
  ASSERT_TRUE(LoadRewriteRules(file, rules).ok());
  ASSERT_EQ(rules.rules.size(), 1u);
  // Host and cond are cut to 127 and 261 bytes. The result, "/" plus 400 bytes, is cut to 127,
  // hence 126 of the h's.
  EXPECT_EQ(rules.rules[0]->host, long_text.substr(0, 127));
  EXPECT_EQ(rules.rules[0]->result, "/" + long_text.substr(0, 126));
  EXPECT_EQ(rules.rules[0]->cond, long_text.substr(0, 261));
  // The ten three-byte characters start at bytes 41, 44, and so on up to 68. A cut at 63 would
  // keep only the first byte of the one starting at 62, so the text stops at 62.
  EXPECT_EQ(rules.rules[0]->base, wide.substr(0, 41 + 21));  // 63 bytes would split a character
}

// The same rules must read back as the same UTF-8 texts in three forms: GBK with a declaration,
// UTF-16 with a declaration naming no encoding, and UTF-8 with no declaration at all.
TEST(RewriteRulesTest, DetectsTheFileEncoding) {
  TempFolder folder;
  const std::string body = "<http_host name=\"主机\"><rewrite base=\"/文章\"><rule><pattern>^/文章/(.*)$</pattern>"
                           "<result>/页面/$1</result></rule></rewrite></http_host>";
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"gbk.xml", Iconv("<?xml version=\"1.0\" encoding=\"GBK\"?><Kovra_Rewrite>" + body + "</Kovra_Rewrite>", "GBK")},
      {"utf16.xml", Iconv("<?xml version=\"1.0\"?><Kovra_Rewrite>" + body + "</Kovra_Rewrite>", "UTF-16")},
      {"plain.xml", "<Kovra_Rewrite>" + body + "</Kovra_Rewrite>"},
  };
  for (const auto& f : files) {
    RewriteRuleSet rules;
    ASSERT_TRUE(LoadRewriteRules(folder.Write(f.name, f.bytes), rules).ok()) << f.name;
    ASSERT_EQ(rules.rules.size(), 1u) << f.name;
    EXPECT_EQ(rules.rules[0]->host, "主机") << f.name;
    EXPECT_EQ(rules.rules[0]->base, "/文章") << f.name;
    EXPECT_EQ(rules.rules[0]->result, "/页面/$1") << f.name;
  }
}

// Missing, unclosed and empty files fail; a well-formed file with another root or no rules loads
// with no rules.
TEST(RewriteRulesTest, UnreadableFilesAreNotLoaded) {
  TempFolder folder;
  const struct {
    const char* name;
    const char* bytes;  // nullptr: no such file
    bool loaded;
    size_t rules;
  } cases[] = {{"missing.xml", nullptr, false, 0},
               {"unclosed.xml", "<Kovra_Rewrite><http_host name=\"a\">", false, 0},
               {"empty.xml", "", false, 0},
               {"other-root.xml", "<Rules><http_host name=\"a\"><rewrite><rule><pattern>.</pattern><result>/</result>"
                                  "</rule></rewrite></http_host></Rules>", true, 0},
               {"no-rules.xml", "<Kovra_Rewrite/>", true, 0}};
  for (const auto& c : cases) {
    // With no bytes given, the path is named but the file is never written.
    const std::string path = c.bytes ? folder.Write(c.name, c.bytes) : folder.Path(c.name);
    RewriteRuleSet rules;
    const platform::StatusOr<std::vector<std::string>> load = LoadRewriteRules(path, rules);
    EXPECT_EQ(load.ok(), c.loaded) << c.name;
    EXPECT_EQ(rules.rules.size(), c.rules) << c.name;
    if (!c.loaded) {
      // The reader's message alone, as the start-up line quotes it.
      EXPECT_EQ(load.status().error_number(), 0) << c.name;
      EXPECT_FALSE(load.status().what().empty()) << c.name;
      // The loader strips the reader's trailing line break, so what() fits inside one log line.
      EXPECT_EQ(load.status().what().find('\n'), std::string::npos) << c.name;
      EXPECT_EQ(load.status().ToString(), load.status().what()) << c.name;
    }
  }
}

TEST(BuildResultPathTest, InsertsGroupsOfTheMatch) {
  regex_t pattern;
  ASSERT_EQ(regcomp(&pattern, "^/([a-z]+)/([0-9]+)(x)?", REG_EXTENDED), 0);
  // With this subject $0 is "/news/42", $1 is "news" and $2 is "42", while $3 matched nothing. The
  // query lies outside the match because the pattern stops at the digits.
  const std::string subject = "/news/42?page=2";
  regmatch_t groups[kMatchSlots];
  // regexec marks groups that took no part, like $3, with offset -1 in their slot.
  ASSERT_EQ(regexec(&pattern, subject.c_str(), kMatchSlots, groups, 0), 0);
  // The offsets in groups refer to subject, not to the compiled pattern, so freeing it here leaves
  // them usable.
  regfree(&pattern);
  // Unmatched $3 and the slot-less $9 give nothing; a "$" before a non-digit or at the end stays
  // literal.
  const struct {
    const char* result;
    const char* built;
  } cases[] = {{"/$1/$2.html", "/news/42.html"}, {"$0", "/news/42"},        {"/a$3b", "/ab"},
               {"/a$9b", "/ab"},                 {"/$x$", "/$x$"},           {"/$1$2$", "/news42$"},
               {"$", "$"},                       {"/p.php?id=$2", "/p.php?id=42"}};
  for (const auto& c : cases) EXPECT_EQ(BuildResultPath(c.result, subject, groups), c.built) << c.result;
  // 100 bytes plus twenty 8-byte copies of $0 come to 260, which is kMaxBuiltPath.
  EXPECT_EQ(BuildResultPath(std::string(100, 'r') + "$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0$0", subject, groups).size(),
            kMaxBuiltPath);
}

TEST(ConditionHoldsTest, ExistenceAndNegation) {
  TempFolder folder;
  const std::string existing = folder.Write("here.txt", "x");
  const std::string missing = folder.Path("gone.txt");
  // A cond without "{REQUEST_FILENAME}" is tested as a path of its own, whatever file_path is. "!"
  // alone names nothing that exists, and the folder path exists as a directory. In the last case,
  // here.txt written after a backslash still counts as existing.
  const struct {
    std::string cond;
    std::string file_path;
    bool holds;
  } cases[] = {{"", missing, true},
               {"{REQUEST_FILENAME}", existing, true},
               {"{REQUEST_FILENAME}", missing, false},
               {"!{REQUEST_FILENAME}", existing, false},
               {"!{REQUEST_FILENAME}", missing, true},
               {"!", existing, true},
               {folder.Path(), missing, true},  // a directory exists too
               {"!" + folder.Path() + "\\here.txt", missing, false}};
  for (const auto& c : cases) EXPECT_EQ(ConditionHolds(c.cond, c.file_path), c.holds) << c.cond;
}

TEST(FilePathInsideRootTest, CleansAndStaysInsideTheRoot) {
  const std::string long_name(3000, 'n');
  // A trailing slash on root is not doubled, and "?id=1" is dropped with a leading "/" added. ".."
  // cannot climb above root, and backslashes separate like slashes. "/a/.." keeps a trailing
  // slash, and an empty root gives no path. The long name fills the buffer to 2047 bytes, of which
  // "/srv/www/" takes 9.
  const struct {
    std::string root;
    std::string built;
    std::optional<std::string> file_path;
  } cases[] = {{"/srv/www", "/a/b.html", "/srv/www/a/b.html"},
               {"/srv/www/", "/a/b.html", "/srv/www/a/b.html"},
               {"/srv/www", "page.php?id=1", "/srv/www/page.php"},
               {"/srv/www", "/../../etc/passwd", "/srv/www/etc/passwd"},
               {"/srv/www", "..\\..\\etc\\passwd", "/srv/www/etc/passwd"},
               {"/srv/www", "/a/..", "/srv/www/a/"},
               {"/srv/www", "//a//./b", "/srv/www/a/b"},
               {"/srv/www", "", "/srv/www/"},
               {"/srv/www", "?only", "/srv/www/"},
               {"", "/a", std::nullopt},
               {"/srv/www", "/" + long_name, "/srv/www/" + long_name.substr(0, 2047 - 9)}};
  for (const auto& c : cases) EXPECT_EQ(FilePathInsideRoot(c.root, c.built), c.file_path) << c.built;
}

class RewriteRequestTest : public ::testing::Test {
 protected:
  // ASSERT inside a helper only returns from Load; a test calling it carries on with whatever
  // rules were loaded.
  void Load(const std::string& rules_body) {
    ASSERT_TRUE(LoadRewriteRules(folder_.Write("rules.xml", Rules(rules_body)), rules_).ok());
  }
  // The file path the request ends with, or "-" when the rules left it alone.
  std::string Rewrite(const std::string& host, const std::string& uri) {
    // Requests are rooted at folder_/root, so files written under "root/" are what a cond sees.
    RequestPaths paths(folder_.Path("root"), uri);
    const bool rewritten = RewriteRequestPath(rules_, host, paths.record);
    EXPECT_EQ(paths.uri, uri);  // never changed
    // Dropping the root prefix turns the full rewritten file path into a short form such as
    // "/post.php".
    return rewritten ? std::string(paths.file).substr(folder_.Path("root").size()) : "-";
  }

  TempFolder folder_;
  RewriteRuleSet rules_;
};

TEST_F(RewriteRequestTest, FirstMatchingRuleWins) {
  folder_.Write("root/exists.html", "x");
  Load(R"(<http_host name="site">
    <rewrite base="/blog"><rule><pattern>^/blog/([0-9]+)\.html$</pattern><result>/post.php?id=$1</result></rule></rewrite>
    <rewrite base="">
      <rule cond="!{REQUEST_FILENAME}"><pattern>^/([a-z]+)\.html$</pattern><result>/missing-$1.txt</result></rule>
      <rule cond="{REQUEST_FILENAME}"><pattern>^/([a-z]+)\.html$</pattern><result>/present-$1.txt</result></rule>
      <rule><pattern>^/q\.php\?(.*)$</pattern><result>/query-$1</result></rule>
      <rule><pattern>^/[a-z]+\.html$</pattern><result>/never-reached</result></rule>
      <rule><pattern>^/esc/(.*)$</pattern><result>../$1</result></rule>
    </rewrite></http_host>
    <http_host name="site:8080"><rewrite base="/blog"><rule><pattern>.*</pattern><result>/with-port</result></rule>
    </rewrite></http_host>)");
  // Traces: "/blog/12.html" builds "/post.php?id=12", whose query is cut, while the anchored
  // pattern fails once "?x=1" follows. Hosts match exactly, so "Site" and "site:80" find no rules.
  // The cond pair sends a missing file to the first rule and an existing one to the second, so the
  // rule after them is never reached. "../x" cannot leave the root and becomes "/x", and "*" fits
  // no pattern.
  const struct {
    const char* host;
    const char* uri;
    const char* file;
  } cases[] = {
      {"site", "/blog/12.html", "/post.php"},
      {"site", "/blog/12.html?x=1", "-"},  // the pattern sees the query
      {"site", "/blogger/12.html", "-"},    // base admits it, pattern does not
      {"site:8080", "/blog/12.html", "/with-port"},
      {"site:8080", "/blogger/1", "/with-port"},  // a base is a plain prefix
      {"Site", "/blog/12.html", "-"},
      {"site:80", "/blog/12.html", "-"},
      {"site", "/missing.html", "/missing-missing.txt"},
      {"site", "/exists.html", "/present-exists.txt"},
      {"site", "/q.php?a=1&b=2", "/query-a=1&b=2"},
      {"site", "/esc/x", "/x"},
      {"other", "/blog/12.html", "-"},
      {"site", "*", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite(c.host, c.uri), c.file) << c.host << " " << c.uri;
}

TEST_F(RewriteRequestTest, LeavesRequestsWithoutPathsAlone) {
  Load(R"(<http_host name="site"><rewrite><rule><pattern>.*</pattern><result>/x</result></rule></rewrite></http_host>)");
  // A record without buffers gives false; the same rules still rewrite an ordinary request
  // afterwards.
  PathRecord empty{nullptr, nullptr, nullptr};
  EXPECT_FALSE(RewriteRequestPath(rules_, "site", empty));
  EXPECT_EQ(Rewrite("site", "/a"), "/x");
}

// The plug-in as the host sees it; the rules file is read once per process.
TEST(RewritePluginTest, RefusesOldHostsAndUnreadableRules) {
  TempFolder folder;
  // The result is discarded so the checks below see only lines logged by the following start-ups.
  FakeHost::TakeStartupLogs();
  // Host version 3 gets result 0 and a notice line after the banner.
  EXPECT_EQ(StartRewritePlugin(3, &FakeHost::Support, folder.Write("ok.xml", "<Kovra_Rewrite/>")).result, 0);
  EXPECT_EQ(FakeHost::TakeStartupLogs(),
            (std::vector<std::string>{"\tKovra URL Rewrite Plugin v1.0.1\n", "Not supported version yet.\n"}));
  // Version 4 with a file that is not well-formed gives result 0 and no rules, plus a second log
  // line quoting the reader.
  RewriteStart start = StartRewritePlugin(4, &FakeHost::Support, folder.Write("bad.xml", "<Kovra_Rewrite>"));
  EXPECT_EQ(start.result, 0);
  EXPECT_EQ(start.rules, nullptr);
  std::vector<std::string> logs = FakeHost::TakeStartupLogs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[1].starts_with("Unable to load rewrite configuration: ")) << logs[1];
  EXPECT_TRUE(logs[1].ends_with("\n"));
  // Version 5 with a readable file gives result 1 and the banner alone.
  start = StartRewritePlugin(5, &FakeHost::Support, folder.Write("ok.xml", "<Kovra_Rewrite/>"));
  EXPECT_EQ(start.result, 1);
  EXPECT_EQ(FakeHost::TakeStartupLogs().size(), 1u);
}

TEST(RewritePluginTest, HookRewritesThroughTheHost) {
  TempFolder folder;
  const std::string rules_file = folder.Write(
      "rules.xml",
      Rules(R"(<http_host name="site:81"><rewrite><rule><pattern>^/(.*)\.html$</pattern><result>/$1.txt</result>)"
            "</rule></rewrite></http_host>"));
  FakeHost::TakeStartupLogs();
  ASSERT_EQ(InitRewritePlugin(4, &FakeHost::Support, rules_file), 1);
  EXPECT_EQ(InitRewritePlugin(4, &FakeHost::Support, rules_file), 1);  // once per process
  // Only one banner line is logged across both calls.
  EXPECT_EQ(FakeHost::TakeStartupLogs(), std::vector<std::string>{"\tKovra URL Rewrite Plugin v1.0.1\n"});

  RequestPaths paths("/root", "/page.html");
  PathRecord* record = &paths.record;
  FakeHost host;
  host.variables["HTTP_HOST"] = "site:81";
  // The variable's value is the raw bytes of the PathRecord pointer, sizeof record long, which the
  // hook reads back to reach paths.
  host.variables["Kovra_PathStruct"] = std::string(reinterpret_cast<const char*>(&record), sizeof record);
  // A send event returns 1 and leaves the path unchanged; only the request event rewrites it.
  EXPECT_EQ(RewriteHook(host.Block(), HOOK_SEND, 0, 0), 1);
  EXPECT_STREQ(paths.file, "/root/page.html");
  EXPECT_EQ(RewriteHook(host.Block(), HOOK_REQUEST, 0, 0), 1);
  // site:81 matches the rule, so "/page.html" becomes "/page.txt" under "/root".
  EXPECT_STREQ(paths.file, "/root/page.txt");
  EXPECT_STREQ(paths.uri, "/page.html");

  FakeHost no_paths;  // the host does not give Kovra_PathStruct
  no_paths.variables["HTTP_HOST"] = "site:81";
  // Without the variable the hook still returns 1.
  EXPECT_EQ(RewriteHook(no_paths.Block(), HOOK_REQUEST, 0, 0), 1);
}

TEST(RewritePluginTest, InfoPage) {
  for (const char* method : {"GET", "HEAD"}) {
    FakeHost host;
    host.variables["SERVER_SOFTWARE"] = "Kovra/0.4.6";
    host.variables["REQUEST_METHOD"] = method;
    EXPECT_EQ(RewriteInfoPage(host.Block()), 1);
    const std::string page = "<h1>Kovra URL Rewrite Plugin</h1><br />You are running : Kovra/0.4.6";
    std::vector<HostEvent> events = host.Events();
    // GET gives head, body and end; HEAD gives head and end only, with the same Content-Length.
    ASSERT_EQ(events.size(), method == std::string("GET") ? 3u : 2u) << method;
    EXPECT_EQ(events[0].kind, HostEvent::kHead);
    EXPECT_EQ(events[0].data, "Content-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                  std::to_string(page.size()));
    if (events.size() == 3) {
      EXPECT_EQ(events[1].data, page);
    }
    EXPECT_EQ(events.back().kind, HostEvent::kEndRequest);
  }
  FakeHost host;
  // A 2000-byte server name shows that the written page is cut to 1023 bytes.
  host.variables["SERVER_SOFTWARE"] = std::string(2000, 's');
  RewriteInfoPage(host.Block());
  EXPECT_EQ(host.Written().size(), 1023u);
}

TEST(RewritePluginTest, Descriptor) {
  const char* texts[4] = {};
  // The four pointers are filled in order: name, version, author, description.
  GetRewritePluginDesc(&texts[0], &texts[1], &texts[2], &texts[3]);
  EXPECT_STREQ(texts[0], "URL Rewrite");
  EXPECT_STREQ(texts[1], "1.0.1");
  EXPECT_STREQ(texts[2], "Zentor");
  EXPECT_STREQ(texts[3], "提供URL重写和伪静态的功能。");
}

}  // namespace
}  // namespace kovra::plugins::rewrite
