/*
 * Checks the MimeTypes file editor on temporary files: how ReadMimeFile sorts a file and splits
 * its lines into pairs, which extensions and types CheckMimePair refuses, and how SaveMimePair and
 * DeleteMimePair rewrite the file. Each test writes raw bytes with Put, calls the function under
 * test and compares the bytes read back with Get, so line ends and kept lines are checked exactly.
 * The path comes from MimeTypesPath in the fixture's folder, where no such file exists at first.
 */
#include "manager/core/mime_map_file.h"

#include "manager_files_fixture.h"

#include <filesystem>

namespace kovra::manager {
namespace {

using namespace std::string_literals;

class MimeMapFileTest : public ManagerFilesTest {
 protected:
  void SetUp() override {
    ManagerFilesTest::SetUp();
    path_ = MimeTypesPath(folder_);
  }
  std::string path_;
};

// Flattens the pairs to extension|type strings, so a whole list, with its order and empty parts,
// compares in one EXPECT.
std::vector<std::string> Texts(const MimeFile& file) {
  std::vector<std::string> texts;
  for (const MimePair& pair : file.pairs) texts.push_back(pair.extension + "|" + pair.content_type);
  return texts;
}

TEST_F(MimeMapFileTest, ReadsLinesAsTheServerDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    MimeFileKind kind;
    std::vector<std::string> pairs;
  };
  // The cases set out the rules. The header must be [MimeTypes] in exactly these letters. LF and
  // CRLF both end a line, and a NUL ends the line it is in. A pair needs a non-empty type, but an
  // empty extension is kept. A line with a second '=' is kept only when nothing follows it. Lines
  // without '=' are skipped, and a repeated extension stays as a second pair.
  const Case cases[] = {
      {"empty file", "", MimeFileKind::kNoLines, {}},
      {"header only", "[MimeTypes]\r\n", MimeFileKind::kMimeMap, {}},
      {"lower-case header", "[mimetypes]\r\nhtml=text/html", MimeFileKind::kNotMimeMap, {}},
      {"LF and mixed line ends", "[MimeTypes]\nhtml=text/html\r\ncss=text/css\n", MimeFileKind::kMimeMap,
       {"html|text/html", "css|text/css"}},
      {"line ends at NUL", "[MimeTypes]\0x\r\nhtm=a\0=b\r\n"s, MimeFileKind::kMimeMap, {"htm|a"}},
      {"the split rules",
       "[MimeTypes]\r\nhtml=text/html\r\ncss=\r\n=only/type\r\na=b=c\r\nx=y=\r\n\r\nnoequals\r\nhtml=second",
       MimeFileKind::kMimeMap,
       {"html|text/html", "|only/type", "x|y", "html|second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(path_, c.bytes);
    const MimeFile file = ReadMimeFile(path_);
    EXPECT_EQ(file.kind, c.kind);
    EXPECT_EQ(Texts(file), c.pairs);
  }
  // A file that does not exist reads the same as an empty one.
  std::filesystem::remove(path_);
  EXPECT_EQ(ReadMimeFile(path_).kind, MimeFileKind::kNoLines);
}

TEST_F(MimeMapFileTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    const char* extension;
    const char* type;
    MimePairRefusal refusal;
  };
  // A '=', a line break, or a leading ';' or '[' in the extension is refused. So is a type with a
  // parameter or a line end. A dot, a space and a comma pass.
  const Case cases[] = {
      {"", "text/plain", MimePairRefusal::kEmpty},
      {"txt", "", MimePairRefusal::kEmpty},
      {"t=xt", "text/plain", MimePairRefusal::kUnwritableExtension},
      {"t\nxt", "text/plain", MimePairRefusal::kUnwritableExtension},
      {";txt", "text/plain", MimePairRefusal::kUnwritableExtension},
      {"[txt", "text/plain", MimePairRefusal::kUnwritableExtension},
      {"txt", "text/plain; charset=utf-8", MimePairRefusal::kUnwritableType},
      {"txt", "text/plain\r\n", MimePairRefusal::kUnwritableType},
      {".t xt", "text/plain, x", MimePairRefusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " " + c.type);
    EXPECT_EQ(CheckMimePair(c.extension, c.type), c.refusal);
  }
}

TEST_F(MimeMapFileTest, FirstPairWritesTheWholeFileOnlyWhenItHasNoLines) {
  // Missing file: created with the header and the pair, no line end after it.
  EXPECT_EQ(SaveMimePair(path_, "txt", "text/plain", false), MimeSaveResult::kWroteWholeFile);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\ntxt=text/plain");
  // Empty file: the same.
  Put(path_, "");
  EXPECT_EQ(SaveMimePair(path_, "css", "text/css", false), MimeSaveResult::kWroteWholeFile);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\ncss=text/css");
  // A file that failed to parse is never truncated.
  const std::string broken = "[mimetypes]\r\nhtml=text/html\r\n";
  Put(path_, broken);
  // The lower-case header makes the file unreadable as a map, so the call reports it and leaves
  // every byte as it was.
  EXPECT_EQ(SaveMimePair(path_, "txt", "text/plain", false), MimeSaveResult::kNotMimeMap);
  EXPECT_EQ(Get(path_), broken);
  // A header without pairs keeps its other lines; the key is added into the section.
  Put(path_, "[MimeTypes]\r\n; served types\r\nbroken line\r\n");
  // With the header present the file is edited, not replaced: the remark and the line without '='
  // survive, and the new key goes last with its own CRLF.
  EXPECT_EQ(SaveMimePair(path_, "txt", "text/plain", false), MimeSaveResult::kWroteKey);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\n; served types\r\nbroken line\r\ntxt=text/plain\r\n");
}

TEST_F(MimeMapFileTest, AddEditAndDeleteKeepTheOtherLines) {
  Put(path_, "[MimeTypes]\r\nhtml=text/html");
  // The old last line, which had no line end, gets a CRLF before the new pair.
  EXPECT_EQ(SaveMimePair(path_, "png", "image/png", false), MimeSaveResult::kWroteKey);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\nhtml=text/html\r\npng=image/png\r\n");
  // A listed extension in other letters overwrites the listed pair under its own spelling.
  EXPECT_EQ(SaveMimePair(path_, "HTML", "text/x-html", false), MimeSaveResult::kWroteKey);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\nhtml=text/x-html\r\npng=image/png\r\n");
  EXPECT_EQ(SaveMimePair(path_, "png", "image/apng", true), MimeSaveResult::kWroteKey);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\nhtml=text/x-html\r\npng=image/apng\r\n");
  EXPECT_TRUE(DeleteMimePair(path_, "html").ok());
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\npng=image/apng\r\n");
  EXPECT_EQ(Texts(ReadMimeFile(path_)), std::vector<std::string>{"png|image/apng"});
}

TEST_F(MimeMapFileTest, DeletingAPairThatStaysIsAFailure) {
  // The server reads ";x" as an extension; to the profile functions the line is a remark.
  const std::string bytes = "[MimeTypes]\r\n;x=text/plain\r\nHTML=text/html\r\nhtml=text/x-html\r\n";
  Put(path_, bytes);
  // The line is read as a pair but is no key to the profile functions, so it cannot be removed;
  // the call fails and nothing is written.
  EXPECT_FALSE(DeleteMimePair(path_, ";x").ok());
  EXPECT_EQ(Get(path_), bytes);
  // The first key in any letter case goes.
  EXPECT_TRUE(DeleteMimePair(path_, "html").ok());
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\n;x=text/plain\r\nhtml=text/x-html\r\n");
}

TEST_F(MimeMapFileTest, FailedWritesAreReported) {
  const std::string missing_folder = folder_ + "/NoSuchFolder/MimeTypes.ini";
  EXPECT_EQ(SaveMimePair(missing_folder, "txt", "text/plain", false), MimeSaveResult::kWriteFailed);
  Put(path_, "[MimeTypes]\r\nhtml=text/html\r\n");
  // A type holding a line break comes back as a failed write, and the existing file is left
  // unchanged.
  EXPECT_EQ(SaveMimePair(path_, "txt", "a\nb", true), MimeSaveResult::kWriteFailed);
  EXPECT_EQ(Get(path_), "[MimeTypes]\r\nhtml=text/html\r\n");
}

}  // namespace
}  // namespace kovra::manager
