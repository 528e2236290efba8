/*
 * Checks the static-file helpers on their own: picking the extension from a request path, looking
 * up a MIME type in a given map, and directory tests on a real temporary folder that TempFolder
 * removes afterwards.
 */
#include "server/http/static_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/http/tests/temp_folder.h"

namespace kovra {
namespace {

TEST(ExtensionOfPath, Table) {
  const struct {
    std::string path, extension;
  } cases[] = {
      {"/index.html", "html"}, {"/index.HTML", "HTML"}, {"/README", "html"},  {"/script.php.", ""},
      {"/a.b/c", "b/c"},       {"/x.tar.gz", "gz"},     {"", "html"},         {"/docs./", "/"},
  };
  // The extension is whatever follows the last dot, even across a slash ("/a.b/c" gives "b/c"). A
  // path without a dot, the empty path included, gets "html", and a trailing dot gives the empty
  // extension.
  for (const auto& c : cases) EXPECT_EQ(ExtensionOfPath(c.path), c.extension) << c.path;
}

TEST(MimeTypeForExtension, LookupRules) {
  const std::vector<MimeEntry> map = {
      {"html", "text/html"}, {"css", "text/css"}, {"css", "text/other"}, {"JPG", "image/never"}, {"jpg", "image/jpeg"},
  };
  const struct {
    std::string extension, type;
  } cases[] = {
      {"html", "text/html"},
      {"HTML", "text/html"},            // the request's extension is lowered
      {"css", "text/css"},              // first entry wins
      {"jpg", "image/jpeg"},            // the map's extension is compared as written
      {"JpG", "image/jpeg"},
      {"/", "text/html"},
      {"b/c", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"exe", "application/octet-stream"},
  };
  // Only the request's extension is lowered, so the map's "JPG" entry never matches. Unmatched
  // extensions, the empty one included, fall back to application/octet-stream.
  for (const auto& c : cases) EXPECT_EQ(MimeTypeForExtension(c.extension, map), c.type) << c.extension;
  EXPECT_EQ(MimeTypeForExtension("html", {}), "application/octet-stream");
}

TEST(IsDirectoryPath, DirectoriesFilesLinksAndMissingPaths) {
  test_support::TempFolder folder;
  std::filesystem::create_directory(folder / "sub");
  folder.Write("file.txt", "x");
  // ASSERT, so the link checks below never run without the link. The link case shows that symbolic
  // links are followed.
  ASSERT_EQ(symlink((folder / "sub").c_str(), (folder / "link").c_str()), 0);
  EXPECT_TRUE(IsDirectoryPath(folder.path()));
  EXPECT_TRUE(IsDirectoryPath(folder / "sub"));
  EXPECT_TRUE(IsDirectoryPath(folder / "sub/"));
  EXPECT_TRUE(IsDirectoryPath(folder / "link"));
  EXPECT_FALSE(IsDirectoryPath(folder / "file.txt"));
  EXPECT_FALSE(IsDirectoryPath(folder / "missing"));
  EXPECT_FALSE(IsDirectoryPath(""));
}

}  // namespace
}  // namespace kovra
