// The site list, the site editor's save and delete, the wizard's file and the certificate choices,
// on real files in a temporary installation folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "manager/core/site_certificate_choices.h"
#include "manager/core/site_file.h"
#include "manager/core/site_list.h"
#include "manager/core/site_wizard.h"

namespace kovra::manager {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh installation folder holding an empty Hosts folder. LoadSiteRows takes
// root_, while the save, delete and wizard calls take hosts_.
class SiteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-sites-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    hosts_ = root_ + "/Hosts";
    fs::create_directory(hosts_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the bytes exactly, in binary and truncating any earlier file, so CRLF line ends reach
  // the file as typed.
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream out(hosts_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Get(const std::string& name) {
    std::ifstream in(hosts_ + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  // directory_iterator yields entries in no set order, so the names are sorted before comparing
  // them against fixed lists; in byte order, capitals sort before lower case.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(hosts_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Builds a complete [VirtualHost] file whose host, doc_root, default_pages and port are the keys
  // the list needs. extra is appended after the port line.
  static std::string Site(const std::string& host, const std::string& port, const std::string& extra = "") {
    return "[VirtualHost]\r\nhost=" + host + "\r\ndoc_root=/srv/www\r\ndefault_pages=index.html\r\nport=" + port +
           "\r\n" + extra;
  }

  std::string root_;
  std::string hosts_;
};

TEST_F(SiteFilesTest, ListShowsSiteFilesInByteOrderAndReportsIncompleteOnes) {
  // b.INI is listed despite its capital extension. c.txt, the bare ".ini" and the directory named
  // dir.ini are not listed. The three files missing a required key become errors, not rows.
  Put("b.INI", Site("b.test", "abc", "run_level=EXEC\r\nuse_ssl=2\r\nssl_section=Main\r\n"));
  Put("a.ini", Site("a.test", "8080x", "use_ssl=1\r\nssl_section=Main\r\n"));
  Put("c.txt", Site("c.test", "80"));
  Put(".ini", Site("dot.test", "80"));
  fs::create_directory(hosts_ + "/dir.ini");
  Put("nohost.ini", "[VirtualHost]\r\ndoc_root=/x\r\ndefault_pages=i\r\n");
  Put("noroot.ini", "[VirtualHost]\r\nhost=h\r\ndefault_pages=i\r\n");
  Put("nopages.ini", "[VirtualHost]\r\nhost=h\r\ndoc_root=/x\r\n");

  SiteListLoad load = LoadSiteRows(root_);
  ASSERT_FALSE(load.placeholder);
  ASSERT_EQ(load.rows.size(), 2u);
  EXPECT_EQ(load.rows[0].file_name, "a.ini");
  // The first column is the file name without its extension. The port is read as a leading number:
  // "8080x" gives 8080 and "abc" gives 0. The sixth column follows run_level, where EXEC in
  // capitals counts as yes. The last column shows ssl_section whatever use_ssl says.
  EXPECT_EQ(SiteRowColumns(load.rows[0]),
            (std::vector<std::string>{"a", "a.test", "8080", "/srv/www", "index.html", "否", "Main"}));
  // use_ssl=1 reads as on, while use_ssl=2 for b.INI below reads as off.
  EXPECT_TRUE(load.rows[0].use_ssl);
  EXPECT_EQ(SiteRowColumns(load.rows[1]),
            (std::vector<std::string>{"b", "b.test", "0", "/srv/www", "index.html", "是", "Main"}));
  EXPECT_FALSE(load.rows[1].use_ssl);
  // Errors come in file-name order. A missing host gives the bare message; a missing doc_root or
  // default_pages adds a second line after CRLF naming the key.
  EXPECT_EQ(load.errors, (std::vector<std::string>{
                             "无法加载虚拟主机：" + hosts_ + "/nohost.ini",
                             "无法加载虚拟主机：" + hosts_ + "/nopages.ini\r\n默认页面 default_pages 配置错误。",
                             "无法加载虚拟主机：" + hosts_ + "/noroot.ini\r\n网站目录 doc_root 配置错误。",
                         }));
}

// The placeholder row appears both when Hosts is empty and when it does not exist at all. Its
// directory column is built from root_.
TEST_F(SiteFilesTest, ListWithoutSitesHoldsThePlaceholderRow) {
  for (bool folder_exists : {true, false}) {
    if (!folder_exists) fs::remove_all(hosts_);
    SiteListLoad load = LoadSiteRows(root_);
    ASSERT_TRUE(load.placeholder);
    ASSERT_EQ(load.rows.size(), 1u);
    EXPECT_EQ(SiteRowColumns(load.rows[0]),
              (std::vector<std::string>{"无任何虚拟主机", "(*)", "80", root_ + "/WebRoot", "index.html", "否", ""}));
    EXPECT_FALSE(load.rows[0].use_ssl);
  }
}

// Edit fields that pass every check in EditRefusesBadFieldsBeforeWritingAnything; each test
// changes only what it needs.
SiteEditFields Fields(const std::string& name) {
  SiteEditFields fields;
  fields.name = name;
  fields.host = "a.test";
  fields.port = "8080";
  fields.doc_root = "/srv/a";
  fields.default_pages = "index.html,index.htm";
  return fields;
}

TEST_F(SiteFilesTest, EditRewritesTheKeysInPlaceAndKeepsEverythingElse) {
  // The file holds a comment line, a [CGI] section and keys the editor owns. The save must change
  // only the values of its own keys.
  Put("a.INI", "; my site\r\n[VirtualHost]\r\nhost=old\r\nport=80\r\ndoc_root=/old\r\ndefault_pages=i\r\n"
               "use_ssl=1\r\nssl_section=Old\r\n[CGI]\r\napp=/usr/bin/x\r\n");
  SiteEditFields fields = Fields("a");
  fields.host = " a.test ";
  fields.allow_plugins = true;
  // Saving under the unchanged name "a" edits a.INI in place and keeps the file name's capital
  // extension; Files() below shows no a.ini appears.
  SiteFileResult result = SaveSiteFile(hosts_, "a.INI", fields);
  EXPECT_TRUE(result.done);
  EXPECT_EQ(result.text, "成功地进行了编辑操作。");
  EXPECT_EQ(result.title, "编辑虚拟主机");
  // host keeps its surrounding spaces. use_ssl is written as 0 while ssl_section keeps its old
  // value. run_level, absent before, is appended at the end of [VirtualHost], ahead of [CGI].
  EXPECT_EQ(Get("a.INI"), "; my site\r\n[VirtualHost]\r\nhost= a.test \r\nport=8080\r\ndoc_root=/srv/a\r\n"
                          "default_pages=index.html,index.htm\r\nuse_ssl=0\r\nssl_section=Old\r\nrun_level=exec\r\n"
                          "[CGI]\r\napp=/usr/bin/x\r\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.INI"}));

  // Turning SSL on writes the chosen certificate into ssl_section, and turning plugins off writes
  // run_level=static over exec.
  fields.use_ssl = true;
  fields.certificate = "Main";
  fields.allow_plugins = false;
  ASSERT_TRUE(SaveSiteFile(hosts_, "a.INI", fields).done);
  EXPECT_EQ(Get("a.INI"), "; my site\r\n[VirtualHost]\r\nhost= a.test \r\nport=8080\r\ndoc_root=/srv/a\r\n"
                          "default_pages=index.html,index.htm\r\nuse_ssl=1\r\nssl_section=Main\r\nrun_level=static\r\n"
                          "[CGI]\r\napp=/usr/bin/x\r\n");
}

TEST_F(SiteFilesTest, RenameWritesANewFileAndNeverOverwritesAnotherSite) {
  const std::string a = Site("a.test", "80", "[CGI]\r\napp=/usr/bin/x\r\n");
  const std::string other = Site("b.test", "81");
  Put("a.ini", a);
  Put("Other.Ini", other);

  // A new name writes b.ini and leaves a.ini as it was. The new file holds only the keys the save
  // writes, in this order, without the source's [CGI] section.
  ASSERT_TRUE(SaveSiteFile(hosts_, "a.ini", Fields("b")).done);
  EXPECT_EQ(Get("a.ini"), a);
  EXPECT_EQ(Get("b.ini"), "[VirtualHost]\r\nhost=a.test\r\ndoc_root=/srv/a\r\ndefault_pages=index.html,index.htm\r\n"
                          "run_level=static\r\nport=8080\r\nuse_ssl=0\r\n");

  // Every casing of an existing site name is refused, so the taken-name check ignores case, and
  // Other.Ini stays unchanged.
  for (const char* taken : {"Other", "other", "OTHER"}) {
    SiteFileResult result = SaveSiteFile(hosts_, "a.ini", Fields(taken));
    EXPECT_FALSE(result.done) << taken;
    EXPECT_EQ(result.text, "该网站已经存在，请再确认一下。");
  }
  EXPECT_EQ(Get("Other.Ini"), other);
  EXPECT_EQ(Files(), (std::vector<std::string>{"Other.Ini", "a.ini", "b.ini"}));
}

TEST_F(SiteFilesTest, EditRefusesBadFieldsBeforeWritingAnything) {
  const std::string a = Site("a.test", "80");
  Put("a.ini", a);
  // Each case changes one field of a valid set. change is a plain function pointer, which the
  // capture-less lambdas below convert to.
  struct Case {
    void (*change)(SiteEditFields&);
    const char* text;
  };
  // A host of one space counts as not filled in, as do an empty port and empty default pages. The
  // port must lie in 1..65535, the name may not be "..", hold a slash or hold a line break, and
  // SSL needs a certificate.
  const Case cases[] = {
      {[](SiteEditFields& f) { f.host = " "; }, "请填写完整所有信息！"},
      {[](SiteEditFields& f) { f.name = "\xE3\x80\x80 "; }, "请填写完整所有信息！"},
      {[](SiteEditFields& f) { f.port = ""; }, "请填写完整所有信息！"},
      {[](SiteEditFields& f) { f.default_pages = ""; }, "请填写完整所有信息！"},
      {[](SiteEditFields& f) { f.name = ".."; }, "网站名称不能包含“/”或换行符，也不能是“.”或“..”。"},
      {[](SiteEditFields& f) { f.name = "../a"; }, "网站名称不能包含“/”或换行符，也不能是“.”或“..”。"},
      {[](SiteEditFields& f) { f.name = "x\ny"; }, "网站名称不能包含“/”或换行符，也不能是“.”或“..”。"},
      {[](SiteEditFields& f) { f.doc_root = "/srv\r\n[CGI]"; }, "网站信息中不能包含换行符。"},
      {[](SiteEditFields& f) { f.port = "0"; }, "端口必须是 1 到 65535 之间的数字。"},
      {[](SiteEditFields& f) { f.port = "abc"; }, "端口必须是 1 到 65535 之间的数字。"},
      {[](SiteEditFields& f) { f.port = "65536"; }, "端口必须是 1 到 65535 之间的数字。"},
      {[](SiteEditFields& f) { f.use_ssl = true; }, "请选择该网站所绑定的证书。"},
  };
  for (const Case& c : cases) {
    SiteEditFields fields = Fields("a");
    c.change(fields);
    SiteFileResult result = SaveSiteFile(hosts_, "a.ini", fields);
    EXPECT_FALSE(result.done) << c.text;
    EXPECT_EQ(result.text, c.text);
    // Only the not-filled-in message carries the title 错误; every other refusal carries the
    // editor's title.
    EXPECT_EQ(result.title, std::string(c.text) == "请填写完整所有信息！" ? "错误" : "编辑虚拟主机");
    // A refusal writes nothing: the file keeps its bytes and no other file appears.
    EXPECT_EQ(Get("a.ini"), a) << c.text;
    EXPECT_EQ(Files(), (std::vector<std::string>{"a.ini"})) << c.text;
  }
}

TEST_F(SiteFilesTest, FailedWritesAndDeletesAreReportedAsFailures) {
  // Removing Hosts makes both the save and the delete fail at the file system.
  fs::remove_all(hosts_);
  SiteFileResult save = SaveSiteFile(hosts_, "a.ini", Fields("a"));
  EXPECT_FALSE(save.done);
  EXPECT_EQ(save.text, "发生了未知错误。\r\n请确认输入的信息不包含 \\/:*?\"<>| 等非法字符或者是否有足够权限。");

  SiteFileResult removal = DeleteSiteFile(hosts_, "a.ini");
  EXPECT_FALSE(removal.done);
  // rfind at position 0 checks only that the text begins with the message, the path and CRLF;
  // whatever follows is not compared.
  EXPECT_EQ(removal.text.rfind("无法删除该网站：" + hosts_ + "/a.ini\r\n", 0), 0u) << removal.text;
  EXPECT_EQ(removal.title, "站点管理");
}

TEST_F(SiteFilesTest, DeleteRemovesTheRowsOwnFile) {
  // These two files differ only in case, and the delete removes exactly the one named, so unlike
  // the taken-name check it does not fold case.
  Put("Shop.INI", Site("s", "80"));
  Put("shop.ini", Site("t", "80"));
  SiteFileResult result = DeleteSiteFile(hosts_, "Shop.INI");
  EXPECT_TRUE(result.done);
  EXPECT_EQ(result.text, "已成功删除该网站。");
  EXPECT_EQ(Files(), (std::vector<std::string>{"shop.ini"}));
}

// Wizard fields with a folder set. default_pages keeps the NewSiteFields default, which the
// summary test shows is the long list.
NewSiteFields Typed(const std::string& name, const std::string& host, const std::string& port) {
  NewSiteFields fields;
  fields.name = name;
  fields.host = host;
  fields.port = port;
  fields.folder = "/srv/new";
  return fields;
}

TEST(SiteWizardTest, EachStepRefusesWhatItCannotTake) {
  struct Case {
    // A WizardFieldCheck takes the fields and returns the refusal text, or an empty string when
    // the step passes.
    WizardFieldCheck check;
    NewSiteFields fields;
    const char* refusal;
  };
  NewSiteFields empty_pages = Typed("n", "h", "80");
  empty_pages.default_pages = "";
  // A name of one space passes, unlike in the editor. A port of "0" or "abc" gets the empty-field
  // message. "8080x" and the escaped port pass. "70000" and "-80" get the range message.
  const Case cases[] = {
      {CheckSiteName, Typed("", "h", "80"), "站点名字不能为空！"},
      {CheckSiteName, Typed(" ", "h", "80"), ""},
      {CheckSiteName, Typed("a/b", "h", "80"), "站点名字不能包含“/”或换行符，也不能是“.”或“..”。"},
      {CheckSiteName, Typed("..", "h", "80"), "站点名字不能包含“/”或换行符，也不能是“.”或“..”。"},
      {CheckSiteHost, Typed("n", "", "80"), "站点域名或端口不能为空！"},
      {CheckSiteHost, Typed("n", "h", ""), "站点域名或端口不能为空！"},
      {CheckSiteHost, Typed("n", "h", "0"), "站点域名或端口不能为空！"},
      {CheckSiteHost, Typed("n", "h", "abc"), "站点域名或端口不能为空！"},
      {CheckSiteHost, Typed("n", "h", "8080x"), ""},
      {CheckSiteHost, Typed("n", "h", "\xEF\xBC\x98\xEF\xBC\x91"), ""},
      {CheckSiteHost, Typed("n", "h", "70000"), "端口必须是 1 到 65535 之间的数字。"},
      {CheckSiteHost, Typed("n", "h", "-80"), "端口必须是 1 到 65535 之间的数字。"},
      {CheckSiteHost, Typed("n", "h\r\nx", "80"), "网站信息中不能包含换行符。"},
      {CheckSiteFolder, Typed("n", "h", "80"), ""},
      {CheckDefaultPages, empty_pages, "默认页面不能为空！"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.check(c.fields), c.refusal) << c.fields.name << c.fields.host << c.fields.port;
  }
  // The folder step refuses an empty folder and one holding a line break, and passes the folder
  // Typed sets.
  NewSiteFields no_folder = Typed("n", "h", "80");
  no_folder.folder = "";
  EXPECT_EQ(CheckSiteFolder(no_folder), "网站主目录不能为空！");
  no_folder.folder = "/a\n";
  EXPECT_EQ(CheckSiteFolder(no_folder), "网站信息中不能包含换行符。");
}

TEST(SiteWizardTest, SummaryListsTheTypedValues) {
  NewSiteFields fields = Typed("我的网站", "a.test", "8080x");
  fields.allow_plugins = true;
  // The summary joins host and port with a colon exactly as typed, shows the default page list and
  // 是 for allowed plugins, and ends each line with CRLF.
  EXPECT_EQ(BuildWizardSummary(fields),
            "名称: 我的网站\r\n域名(主机头): a.test:8080x\r\n主目录: /srv/new\r\n默认页面: "
            "index.php,index.asp,index.aspx,default.asp,default.aspx,index.html,index.htm\r\n允许插件: 是\r\n");
}

TEST_F(SiteFilesTest, WizardWritesAPlainSiteWithPluginSections) {
  NewSiteFields fields = Typed("new", "a.test", "8080x");
  fields.default_pages = "index.html";
  const platform::StatusOr<std::string> result = CreateSiteFile(hosts_, fields);
  ASSERT_TRUE(result.ok()) << result.status().what();
  EXPECT_EQ(result.value(), "恭喜您，站点创建成功！");
  // The wizard writes the port text as typed and run_level=static because plugins are off,
  // followed by an empty [CGI] section and a [FastCGI] section. The list then reads the port as
  // 8080.
  EXPECT_EQ(Get("new.ini"), "[VirtualHost]\r\nhost=a.test\r\ndoc_root=/srv/new\r\ndefault_pages=index.html\r\n"
                            "port=8080x\r\nrun_level=static\r\n[CGI]\r\napp=\r\n[FastCGI]\r\nIP=127.0.0.1\r\nPort=9000\r\n");
  SiteListLoad load = LoadSiteRows(root_);
  ASSERT_EQ(load.rows.size(), 1u);
  EXPECT_EQ(load.rows[0].port, 8080);
  EXPECT_FALSE(load.rows[0].use_ssl);
}

TEST_F(SiteFilesTest, WizardRefusesAHostAndPortTheServerAlreadyAnswers) {
  Put("shop.ini", Site(" example.com ", "\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x98\xEF\xBC\x90"));  // full-width 8080
  Put("broken.ini", "[VirtualHost]\r\nhost=broken.test\r\nport=80\r\n");
  Put("wrapped.ini", Site("wrapped.test", "65616"));  // no port: the server skips it, not port 80
  struct Case {
    const char* host;
    const char* port;
    bool in_use;
  };
  // Host matching ignores case, surrounding quotes, surrounding spaces and a trailing dot. The
  // port is compared by its leading number, so "08080abc" matches 8080 but "808" does not.
  // broken.ini lacks doc_root and default_pages, so its host is not counted.
  const Case cases[] = {
      {"example.com", "8080", true},    {"example.com", "08080abc", true}, {"\"example.com\"", "8080", true},
      {"Example.COM.", "8080", true},   {"example.co", "8080", false},     {"example.com", "80", false},
      {"example.com", "808", false},    {"broken.test", "80", false},    {"wrapped.test", "80", false},
  };
  // created both names the next file and counts the successes, so a refused case leaves the same
  // name for the next one.
  int created = 0;
  for (const Case& c : cases) {
    const std::string name = "site" + std::to_string(created);
    const platform::StatusOr<std::string> result = CreateSiteFile(hosts_, Typed(name, c.host, c.port));
    EXPECT_EQ(result.ok(), !c.in_use) << c.host << ":" << c.port;
    if (c.in_use) {
      EXPECT_EQ(result.status().what(), "该域名已经在其他配置文件中使用。请再确认一下。");
    } else {
      ++created;
      // Each created file is removed so the later cases see only the three fixed sites.
      fs::remove(hosts_ + "/" + name + ".ini");
    }
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"broken.ini", "shop.ini", "wrapped.ini"}));
}

TEST_F(SiteFilesTest, WizardNeverReplacesAnExistingFile) {
  const std::string shop = "[VirtualHost]\r\nhost=x\r\n";
  Put("Shop.INI", shop);
  // Both casings clash with Shop.INI, and the existing file is never replaced.
  for (const char* name : {"Shop", "shop"}) {
    const platform::StatusOr<std::string> result = CreateSiteFile(hosts_, Typed(name, "new.test", "80"));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status().what(), "该网站已经存在，请再确认一下。");
  }
  // A name with slashes is refused too, so this path does not lead the write out of Hosts.
  EXPECT_FALSE(CreateSiteFile(hosts_, Typed("../Config/Kovra", "new.test", "80")).ok());
  EXPECT_EQ(Files(), (std::vector<std::string>{"Shop.INI"}));
  EXPECT_EQ(Get("Shop.INI"), shop);

  // With Hosts gone, the write itself fails and the saving-error text is returned.
  fs::remove_all(hosts_);
  const platform::StatusOr<std::string> failed = CreateSiteFile(hosts_, Typed("n", "new.test", "80"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().what(), "保存配置时发生了错误。\r\n请确保输入的信息中不包含非法字符或者管理器是否拥有权限。");
}

TEST_F(SiteFilesTest, CertificateChoicesAreTheLoadableSectionsInListOrder) {
  const std::string config = root_ + "/Kovra.ini";
  // Cert lists section names in order. Half has no CA, and neither the empty entry nor Missing has
  // a section, so only B and A remain, in Cert's order rather than Default's. A has no Key line,
  // so Key is not required.
  std::ofstream(config, std::ios::binary)
      << "[SSL]\r\nCert=B,Half,,A,Missing\r\nDefault=A\r\n"
         "[A]\r\nFile=/a.crt\r\nCA=/ca.crt\r\nSecret=/a.key\r\n"
         "[B]\r\nFile=/b.crt\r\nCA=/ca.crt\r\nSecret=/b.key\r\nKey=pass\r\n"
         "[Half]\r\nFile=/h.crt\r\nSecret=/h.key\r\n";
  EXPECT_EQ(LoadCertificateChoices(config), (std::vector<std::string>{"B", "A"}));
  // A configuration file that does not exist gives no choices.
  EXPECT_TRUE(LoadCertificateChoices(root_ + "/none.ini").empty());
}

}  // namespace
}  // namespace kovra::manager
