/*
 * Tests reading and editing INI profiles: ReadProfileString and IniFile answer lookups, while
 * WriteProfileString, DeleteProfileKey and DeleteProfileSection change the file. Each test has its
 * own temporary folder with Kovra.ini as the usual path. Put writes exact bytes and Get reads them
 * back, so cases compare whole files byte for byte. Tables pin the parsing and editing rules, and
 * further tests cover missing and unreadable files, refused names and values, kept mode and links,
 * and writers racing on one file.
 */
#include "platform/ini_profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kovra::platform {
namespace {

namespace fs = std::filesystem;

class IniProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-ini-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = folder_ + "/Kovra.ini";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // An empty path stands for Kovra.ini; trunc makes each Put replace the whole file, and binary
  // keeps \r\n as written.
  void Put(const std::string& bytes, const std::string& path = "") {
    std::ofstream out(path.empty() ? path_ : path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Get(const std::string& path = "") {
    std::ifstream in(path.empty() ? path_ : path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> FolderEntries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    // Sorted so comparisons do not depend on the directory's order.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  std::string path_;
};

TEST_F(IniProfileTest, ReadFollowsTheProfileRules) {
  // buffer_size counts room for an end byte: at most buffer_size - 1 bytes come back, so 4 gives
  // abc and 1 or 0 give an empty value. The cut counts bytes, so size 5 keeps one whole UTF-8
  // character and one byte of the next.
  struct Case {
    const char* name;
    std::string file;
    std::string_view section;
    std::string_view key;
    std::string_view default_value;
    size_t buffer_size;
    std::string expected;
  };
  // Names match without regard to case, with blanks trimmed. A value loses its blanks and then one
  // matching pair of quotes, so mismatched or lone quotes stay. The first section and the first
  // key of a name win, and a later section of the same name is not merged. A default loses only
  // its trailing blanks: ' def ' gives ' def'.
  const Case cases[] = {
      {"crlf", "[Settings]\r\nMaxConn=100\r\n", "Settings", "MaxConn", "d", 2048, "100"},
      {"lf", "[Settings]\nMaxConn=100\n", "Settings", "MaxConn", "d", 2048, "100"},
      {"no final line end", "[Settings]\r\nMaxConn=100", "Settings", "MaxConn", "d", 2048, "100"},
      {"names ignore case", "[settings]\r\nmaxconn=5\r\n", "SETTINGS", "MAXCONN", "d", 2048, "5"},
      {"odd spacing", "  [ Settings ]  \r\n\t MaxConn \t=\t  42  \r\n", "Settings", "MaxConn", "d", 2048, "42"},
      {"query names trimmed", "[S]\r\nk=1\r\n", " S\t", "\tk ", "d", 2048, "1"},
      {"double quotes", "[S]\r\nk= \"  quoted  \" \r\n", "S", "k", "d", 2048, "  quoted  "},
      {"single quotes", "[S]\r\nk='v'\r\n", "S", "k", "d", 2048, "v"},
      {"one pair only", "[S]\r\nk=\"\"v\"\"\r\n", "S", "k", "d", 2048, "\"v\""},
      {"mismatched quotes", "[S]\r\nk=\"v'\r\n", "S", "k", "d", 2048, "\"v'"},
      {"lone quote", "[S]\r\nk=\"\r\n", "S", "k", "d", 2048, "\""},
      {"equals in value", "[S]\r\nk=a=b\r\n", "S", "k", "d", 2048, "a=b"},
      {"empty value is not the default", "[S]\r\nk=\r\n", "S", "k", "d", 2048, ""},
      {"duplicate key: first wins", "[S]\r\nk=1\r\nk=2\r\n", "S", "k", "d", 2048, "1"},
      {"duplicate section: first wins", "[S]\r\nk=1\r\n[S]\r\nk=2\r\n", "S", "k", "d", 2048, "1"},
      {"duplicate section not merged", "[S]\r\nk=1\r\n[s]\r\nj=2\r\n", "S", "j", "d", 2048, "d"},
      {"comment line", "[S]\r\n;k=1\r\n  ; k=3\r\nk=2\r\n", "S", "k", "d", 2048, "2"},
      {"only a comment", "[S]\r\n; k=1\r\n", "S", "k", "d", 2048, "d"},
      {"key of another section", "[A]\r\nk=1\r\n[B]\r\n", "B", "k", "d", 2048, "d"},
      {"key before any section", "k=1\r\n[S]\r\n", "S", "k", "d", 2048, "d"},
      {"header with remark", "[S] ; remark\r\nk=1\r\n", "S", "k", "d", 2048, "1"},
      {"byte-order mark", "\xEF\xBB\xBF[S]\r\nk=1\r\n", "S", "k", "d", 2048, "1"},
      {"utf-8 value", "[S]\r\nk=\xE4\xB8\xAD\xE6\x96\x87\r\n", "S", "k", "d", 2048, "\xE4\xB8\xAD\xE6\x96\x87"},
      {"missing section", "[A]\r\nk=1\r\n", "B", "k", "def  ", 2048, "def"},
      {"missing key", "[A]\r\nk=1\r\n", "A", "j", " def ", 2048, " def"},
      {"value cut", "[S]\r\nk=abcdef\r\n", "S", "k", "d", 4, "abc"},
      {"cut keeps bytes", "[S]\r\nk=\xE4\xB8\xAD\xE6\x96\x87\r\n", "S", "k", "d", 5, "\xE4\xB8\xAD\xE6"},
      {"default cut", "", "S", "k", "abcdef", 3, "ab"},
      {"buffer of one", "[S]\r\nk=abc\r\n", "S", "k", "d", 1, ""},
      {"buffer of zero", "[S]\r\nk=abc\r\n", "S", "k", "d", 0, ""},
  };
  for (const Case& c : cases) {
    Put(c.file);
    // Each case writes the whole file again, so no case depends on another.
    EXPECT_EQ(ReadProfileString(path_, c.section, c.key, c.default_value, c.buffer_size), c.expected) << c.name;
  }
}

TEST_F(IniProfileTest, ReadGivesTheDefaultWhenTheFileCannotBeRead) {
  EXPECT_EQ(ReadProfileString(folder_ + "/missing.ini", "S", "k", "30000", 2048), "30000");
  // A folder in place of the file.
  fs::create_directory(folder_ + "/Hosts.ini");
  EXPECT_EQ(ReadProfileString(folder_ + "/Hosts.ini", "S", "k", "8192", 2048), "8192");
  // A folder at the path reads as a file with no sections rather than as an error.
  EXPECT_TRUE(IniFile::Read(folder_ + "/Hosts.ini").SectionNames().empty());
}

TEST_F(IniProfileTest, SectionNamesInFileOrderWithDuplicates) {
  // Names are trimmed but keep their case, and duplicates are listed again. '; [C]' is a remark,
  // and the byte-order mark is not part of the first name.
  Put("\xEF\xBB\xBF[A]\r\nx=1\r\n; [C]\r\n[b]\n[ A ]\r\n");
  EXPECT_EQ(IniFile::Read(path_).SectionNames(), (std::vector<std::string>{"A", "b", "A"}));
  EXPECT_TRUE(IniFile::Read(folder_ + "/missing.ini").SectionNames().empty());
}

TEST_F(IniProfileTest, FileReadOnceAnswersAsTheFileWasRead) {
  // There are two Settings sections; Later is only in the second, which lookups never reach.
  Put("[Settings]\r\nEmpty=\r\nQuoted = \" x \" \r\nLong=" + std::string(50, 'a') + "\r\n[Settings]\r\nLater=1\r\n");
  const IniFile file = IniFile::Read(path_);
  Put("[Settings]\r\nEmpty=changed\r\n");  // a later change is not seen by the value already read
  EXPECT_EQ(file.Find("settings", "EMPTY", 2048), std::optional<std::string>(""));
  EXPECT_EQ(file.Find("Settings", "Missing", 2048), std::nullopt);
  EXPECT_EQ(file.Find("Settings", "Later", 2048), std::nullopt);  // only the first section counts
  EXPECT_EQ(file.Find("Other", "Empty", 2048), std::nullopt);
  EXPECT_EQ(file.Value("Settings", "Quoted", "d", 2048), " x ");
  // Size 11 keeps 10 of the 50 a's.
  EXPECT_EQ(file.Value("Settings", "Long", "d", 11), std::string(10, 'a'));
  EXPECT_EQ(file.Value("Settings", "Missing", "default  ", 2048), "default");
  // A copy keeps the sections that were read, duplicates included.
  const IniFile copy = file;
  EXPECT_EQ(copy.SectionNames(), (std::vector<std::string>{"Settings", "Settings"}));
  EXPECT_EQ(IniFile::Read(folder_ + "/missing.ini").Value("S", "k", "30000", 2048), "30000");
  // A default-made IniFile finds nothing.
  EXPECT_EQ(IniFile().Find("S", "k", 2048), std::nullopt);
}

enum class Edit { kWrite, kDeleteKey, kDeleteSection };

struct EditCase {
  const char* name;
  std::string before;
  Edit edit;
  std::string_view section;
  std::string_view key;
  std::string_view value;
  std::string after;
};

// Runs the edit a case names; key and value go unused where the edit does not take them.
bool Apply(const std::string& path, const EditCase& c) {
  switch (c.edit) {
    case Edit::kWrite:
      return WriteProfileString(path, c.section, c.key, c.value).ok();
    case Edit::kDeleteKey:
      return DeleteProfileKey(path, c.section, c.key).ok();
    case Edit::kDeleteSection:
      return DeleteProfileSection(path, c.section).ok();
  }
  return false;
}

// Lines that are not edited keep their bytes. A written line is key=value with no blanks, spelling
// the key as the caller did, and it keeps the line end of the line it replaces. A new key goes
// right after the section's last key line, before the blank lines and remarks that come ahead of
// the next header. A new section goes at the end, and a line added after a last line without an
// end gets \r\n first.
TEST_F(IniProfileTest, EditsKeepEveryOtherByte) {
  // A delete removes only the first matching key or section. A section goes from its header
  // through its last key line, remarks inside it included, while blank lines and remarks ahead of
  // the next header stay. Deleting what is missing succeeds and changes nothing.
  const EditCase cases[] = {
      {"replace in place", "; top\r\n[S]\r\nk=1\r\nj=2\r\n", Edit::kWrite, "S", "k", "9",
       "; top\r\n[S]\r\nk=9\r\nj=2\r\n"},
      {"replace keeps an LF line end", "[S]\nk=1\nj=2\n", Edit::kWrite, "S", "k", "9", "[S]\nk=9\nj=2\n"},
      {"replace matches without case and blanks", "[s]\r\n  K = 1 \r\n", Edit::kWrite, "S", "k", "v",
       "[s]\r\nk=v\r\n"},
      {"replace the first of duplicates", "[S]\r\nk=1\r\nk=2\r\n[S]\r\nk=3\r\n", Edit::kWrite, "S", "k", "4",
       "[S]\r\nk=4\r\nk=2\r\n[S]\r\nk=3\r\n"},
      {"append after the section's last key", "[A]\r\na=1\r\n\r\n; about B\r\n[B]\r\nb=1\r\n", Edit::kWrite, "A",
       "c", "3", "[A]\r\na=1\r\nc=3\r\n\r\n; about B\r\n[B]\r\nb=1\r\n"},
      {"append to an empty section", "[A]\r\n[B]\r\n", Edit::kWrite, "a", "x", "1", "[A]\r\nx=1\r\n[B]\r\n"},
      {"append at a file end without line end", "[A]\r\na=1", Edit::kWrite, "A", "b", "2",
       "[A]\r\na=1\r\nb=2\r\n"},
      {"new section at the end", "[A]\r\na=1\r\n", Edit::kWrite, "B", "b", "2", "[A]\r\na=1\r\n[B]\r\nb=2\r\n"},
      {"new section after a last line without end", "[A]\n; end", Edit::kWrite, "B", "b", "2",
       "[A]\n; end\r\n[B]\r\nb=2\r\n"},
      {"new section in an empty file", "", Edit::kWrite, "MimeTypes", "html", "text/html",
       "[MimeTypes]\r\nhtml=text/html\r\n"},
      {"byte-order mark kept", "\xEF\xBB\xBF[S]\r\nk=1\r\n", Edit::kWrite, "S", "k", "2",
       "\xEF\xBB\xBF[S]\r\nk=2\r\n"},
      {"byte-order mark alone", "\xEF\xBB\xBF", Edit::kWrite, "S", "k", "1", "\xEF\xBB\xBF[S]\r\nk=1\r\n"},
      {"value written as given", "[S]\r\n", Edit::kWrite, "S", "k", " \"a b\" ", "[S]\r\nk= \"a b\" \r\n"},
      {"delete a key", "[S]\r\na=1\r\nb=2\r\nc=3\r\n", Edit::kDeleteKey, "S", "B", "", "[S]\r\na=1\r\nc=3\r\n"},
      {"delete the last line without end", "[S]\r\na=1\r\nb=2", Edit::kDeleteKey, "S", "b", "", "[S]\r\na=1\r\n"},
      {"delete only the first duplicate", "[S]\r\nk=1\r\nk=2\r\n", Edit::kDeleteKey, "S", "k", "",
       "[S]\r\nk=2\r\n"},
      {"delete a key that is missing", "[S]\r\na=1\r\n[T]\r\nb=1\r\n", Edit::kDeleteKey, "S", "b", "",
       "[S]\r\na=1\r\n[T]\r\nb=1\r\n"},
      {"delete a section", "[A]\r\na=1\r\n; c\r\nb=2\r\n\r\n; about B\r\n[B]\r\nb=1\r\n", Edit::kDeleteSection,
       "a", "", "", "\r\n; about B\r\n[B]\r\nb=1\r\n"},
      {"delete a middle section", "[A]\r\na=1\r\n[B]\r\nb=1\r\n[C]\r\nc=1", Edit::kDeleteSection, "B", "", "",
       "[A]\r\na=1\r\n[C]\r\nc=1"},
      {"delete the first of duplicate sections", "[S]\r\na=1\r\n[S]\r\nb=1\r\n", Edit::kDeleteSection, "S", "",
       "", "[S]\r\nb=1\r\n"},
      {"delete a section that is missing", "[A]\r\na=1\r\n", Edit::kDeleteSection, "B", "", "", "[A]\r\na=1\r\n"},
  };
  for (const EditCase& c : cases) {
    Put(c.before);
    EXPECT_TRUE(Apply(path_, c)) << c.name;
    EXPECT_EQ(Get(), c.after) << c.name;
  }
}

TEST_F(IniProfileTest, EditOfARichFileTouchesOnlyItsLine) {
  // Mixed line ends, remarks, odd spacing, UTF-8 text, a blank line with a tab and no final line end.
  const std::string head =
      "; \xE8\xAE\xBE\xE7\xBD\xAE file\r\n[Settings]\r\nMaxConn = 30000 \n\tLimitBodySize=8192\r\n";
  const std::string tail =
      "WriteAccessLog=\"True\"\r\n \t\r\n;[Handler]\r\n[Handler]\nreg_ext=php,,cgi,\r\nphp=kvFCGI";
  Put(head + "ServerAdmin=webmaster\r\n" + tail);
  // Names given in lower case still match, and the replaced line takes the key as given here,
  // serveradmin.
  ASSERT_TRUE(WriteProfileString(path_, "settings", "serveradmin", "root@example.org").ok());
  EXPECT_EQ(Get(), head + "serveradmin=root@example.org\r\n" + tail);
  ASSERT_TRUE(DeleteProfileKey(path_, "Settings", "ServerAdmin").ok());
  // The delete matches the lower-case key written above and removes its line, line end included.
  EXPECT_EQ(Get(), head + tail);
}

TEST_F(IniProfileTest, WriteCreatesAMissingFileButNoFolder) {
  // A missing file is made, holding only the new section.
  EXPECT_TRUE(WriteProfileString(folder_ + "/MyWeb.ini", "VirtualHost", "doc_root", "/srv/www").ok());
  EXPECT_EQ(Get(folder_ + "/MyWeb.ini"), "[VirtualHost]\r\ndoc_root=/srv/www\r\n");

  const std::string missing_folder = folder_ + "/Hosts";
  // A missing folder fails the write and is not made.
  EXPECT_FALSE(WriteProfileString(missing_folder + "/MyWeb.ini", "VirtualHost", "doc_root", "/srv/www").ok());
  EXPECT_FALSE(fs::exists(missing_folder));
  // Nothing to delete where there is no file: the file is as asked.
  EXPECT_TRUE(DeleteProfileKey(missing_folder + "/MyWeb.ini", "VirtualHost", "doc_root").ok());
  EXPECT_TRUE(DeleteProfileSection(folder_ + "/none.ini", "VirtualHost").ok());
  EXPECT_FALSE(fs::exists(missing_folder));
  // The deletes with nothing to do made no file either.
  EXPECT_FALSE(fs::exists(folder_ + "/none.ini"));
}

TEST_F(IniProfileTest, RefusedNamesAndValuesWriteNothing) {
  struct Case {
    std::string_view section;
    std::string_view key;
    std::string_view value;
  };
  // A line break or NUL anywhere is refused, as are ']' in a section name, '=' in a key, and a key
  // that is empty, all blanks, or starts with ';' or '['. Each of these would change how the file
  // reads back.
  const Case cases[] = {
      {"S\r\nX", "k", "v"},
      {"S\n", "k", "v"},
      {"S]", "k", "v"},
      {std::string_view("S\0", 2), "k", "v"},
      {"S", "k\r", "v"},
      {"S", "a\nb", "v"},
      {"S", "k=x", "v"},
      {"S", "", "v"},
      {"S", "  ", "v"},
      {"S", ";k", "v"},  // would turn into a remark
      {"S", "[k", "v"},  // would turn into a section header
      {"S", std::string_view("k\0", 2), "v"},
      {"S", "k", "v\r\n[Evil]\r\nx=1"},
      {"S", "k", "\n"},
      {"S", "k", std::string_view("v\0w", 3)},
  };
  const std::string before = "[S]\r\nk=1\r\n";
  Put(before);
  for (const Case& c : cases) {
    EXPECT_FALSE(WriteProfileString(path_, c.section, c.key, c.value).ok()) << c.section << "/" << c.key;
    // The same holds for a file that is not there yet: no file is made.
    EXPECT_FALSE(WriteProfileString(folder_ + "/new.ini", c.section, c.key, c.value).ok()) << c.key;
  }
  EXPECT_EQ(Get(), before);
  EXPECT_FALSE(fs::exists(folder_ + "/new.ini"));
}

TEST_F(IniProfileTest, UnreadableFileIsNeverReplaced) {
  // A folder with content stands at the ini path. It can be neither read nor replaced, so both
  // edits fail and it stays whole.
  fs::create_directory(path_);
  fs::create_directory(path_ + "/inside");
  EXPECT_FALSE(WriteProfileString(path_, "S", "k", "v").ok());
  EXPECT_FALSE(DeleteProfileSection(path_, "S").ok());
  EXPECT_TRUE(fs::is_directory(path_ + "/inside"));
}

// Whether a key is replaced, appended or deleted, the file keeps mode 0640 and no temporary is
// left beside it.
TEST_F(IniProfileTest, WriteLeavesNoTemporaryFileAndKeepsTheMode) {
  Put("[S]\r\nk=1\r\n");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(WriteProfileString(path_, "S", "k", "2").ok());
  ASSERT_TRUE(WriteProfileString(path_, "T", "k", "3").ok());
  ASSERT_TRUE(DeleteProfileKey(path_, "S", "k").ok());
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Kovra.ini"});
  struct stat status {};
  ASSERT_EQ(stat(path_.c_str(), &status), 0);
  // 07777 keeps the permission, set-id and sticky bits and drops the file type.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(IniProfileTest, WriteThroughASymbolicLinkKeepsTheLink) {
  Put("[S]\r\nk=1\r\n");
  const std::string link = folder_ + "/link.ini";
  // The relative target resolves inside folder_, to Kovra.ini.
  fs::create_symlink("Kovra.ini", link);
  ASSERT_TRUE(WriteProfileString(link, "S", "k", "2").ok());
  // The link is still a link afterwards, and the edit landed in the file it leads to.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Get(), "[S]\r\nk=2\r\n");
}

// Numbered("key", 3, 7) gives key3_7; with no second number, Numbered("S", 1) gives S1.
std::string Numbered(std::string_view prefix, int first, int second = -1) {
  std::string name(prefix);
  name.append(std::to_string(first));
  if (second >= 0) name.append("_").append(std::to_string(second));
  return name;
}

// Eight threads write 20 keys each to the one file, even threads into S0 and odd ones into S1.
// Every key must read back afterwards, so no edit may be lost to another writer changing the same
// file at the same time.
TEST_F(IniProfileTest, ConcurrentWritersLoseNoKey) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 20;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int k = 0; k < kKeysPerThread; ++k) {
        EXPECT_TRUE(WriteProfileString(path_, Numbered("S", t % 2), Numbered("key", t, k), std::to_string(k)).ok());
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysPerThread; ++k) {
      // Values run up to 19, well within 64; lost marks a key that is not there.
      EXPECT_EQ(ReadProfileString(path_, Numbered("S", t % 2), Numbered("key", t, k), "lost", 64),
                std::to_string(k));
    }
  }
}

}  // namespace
}  // namespace kovra::platform
