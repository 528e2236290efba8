/*
 * Tests the directory listing page against real folders made in a temporary directory. Rows are
 * cut out of the page between the fixed back row and the page end, and each row is matched by
 * substring against an expected fragment, in an expected order. Further tests check the page frame
 * and title, how the request path and its query shape link targets, the inlined icon styles, the
 * table from names to icon classes, byte size text, and the UTC time text with its fallbacks for
 * missing paths.
 */
#include "server/http/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "server/http/ansi_text.h"
#include "server/http/listing_icons.h"
#include "server/http/tests/temp_folder.h"

namespace kovra {
namespace {

constexpr char kRowStart[] = "<tr ondblclick=cka(this)><td class='";
constexpr char kBackRow[] =
    "<tr ondblclick=cka(this)><td class='bkrtn'><a href='../'>..返回上一级</a></td><td></td><td></td></tr>";
constexpr char kPageEnd[] = "</tbody></table></body></html>";

// The whole expected row: icon class, link target, shown name, size text and time text, in the
// page's own markup.
std::string Row(const std::string& icon, const std::string& link, const std::string& name, const std::string& size,
                const std::string& time) {
  return kRowStart + icon + "'><a href='" + link + "'>" + name + "</a><td>" + size + "</td><td>" + time + "</td></tr>";
}

// The rows of a page after the fixed back row, each from its start to its "</tr>".
std::vector<std::string> RowsOf(const std::string& page) {
  std::vector<std::string> rows;
  size_t at = page.find(kBackRow);
  if (at == std::string::npos) return rows;
  // sizeof counts the terminating zero, hence the minus one to step exactly past the back row's
  // text.
  at += sizeof kBackRow - 1;
  // Rows are taken only while the next text starts a row; whatever follows the last one must be
  // exactly the page end.
  while (page.compare(at, sizeof kRowStart - 1, kRowStart) == 0) {
    // Each row is expected to have a "</tr>"; adding 5 keeps that closing tag inside the row.
    const size_t end = page.find("</tr>", at) + 5;
    rows.push_back(page.substr(at, end - at));
    at = end;
  }
  EXPECT_EQ(page.substr(at), kPageEnd);
  return rows;
}

void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // The flag acts on a link itself rather than on its target; for the plain files and folders set
  // here it makes no difference.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DirectoryListing, FixtureFolderRowsOrderCountsAndEscaping) {
  test_support::TempFolder folder;
  // Every one of these characters must be HTML-escaped in the shown name and percent-encoded in
  // the link, as its expected row shows.
  const std::string hostile = "<b>&\"x'.txt";
  std::filesystem::create_directory(folder / "b");
  std::filesystem::create_directory(folder / "a");
  // The link target "a" is relative to the link's own folder, so "ln" points at the sibling
  // directory "a".
  ASSERT_EQ(symlink("a", (folder / "ln").c_str()), 0);  // a link to a directory lists as one
  folder.Write("z.txt", std::string(1536, 'z'));
  folder.Write("y.css", "p{}");
  folder.Write("README", "");
  folder.Write("index.HTML", "");
  folder.Write(hostile, "x");
  folder.Write("a%d.txt", "");
  // A lone 0xFF byte is not valid UTF-8: the shown name gets "?" while the link keeps the byte
  // percent-encoded.
  folder.Write("\xff.bin", "");
  folder.Write("_x.txt", "");           // "_" sorts after the capitals, as in an upper-casing file system
  folder.Write("\xc3\x84" "b.txt", "");    // "Äb.txt": letter case is left aside beyond ASCII too
  folder.Write("\xc3\xa4" "a.txt", "");    // "äa.txt"
  // Only these three get a fixed time, 784111777 seconds, which the page shows as 1994-11-06
  // 08:49:37; the other rows are matched without their time.
  for (const char* name : {"b", "a", "z.txt"}) SetModified(folder / name, 784111777);

  // Dereferencing assumes the listing succeeds for the folder just filled; a failure would give
  // nullopt.
  const std::string page = *BuildDirectoryListingPage(folder.path(), "/docs/");
  const std::vector<std::string> rows = RowsOf(page);

  // Full rows where the time is fixed, fragments elsewhere, since the other entries carry the
  // moment the test wrote them.
  std::map<std::string, std::string> expected = {
      {"b", Row("bkdir", "b/", "b", "&lt;DIR&gt;", "1994-11-06 08:49:37")},
      {"a", Row("bkdir", "a/", "a", "&lt;DIR&gt;", "1994-11-06 08:49:37")},
      {"z.txt", Row("bkfile", "z.txt", "z.txt", "1.50 KB", "1994-11-06 08:49:37")},
      {"y.css", "bkcss'><a href='y.css'>y.css</a><td>3 bytes</td>"},
      {"README", "bkhtml'><a href='README'>README</a><td>0 bytes</td>"},
      {"index.HTML", "bkfile'><a href='index.HTML'>index.HTML</a>"},
      {hostile, "bkfile'><a href='%3Cb%3E%26%22x%27.txt'>&lt;b&gt;&amp;&quot;x&#39;.txt</a><td>1 bytes</td>"},
      {"a%d.txt", "bkfile'><a href='a%25d.txt'>a%d.txt</a><td>0 bytes</td>"},  // placeholders in names stay text
      {"\xff.bin", "bkbinary'><a href='%FF.bin'>?.bin</a>"},
      {"ln", "bkdir'><a href='ln/'>ln</a><td>&lt;DIR&gt;</td>"},
      {"_x.txt", "'><a href='_x.txt'>_x.txt</a>"},
      {"\xc3\x84" "b.txt", "'><a href='%C3%84b.txt'>\xc3\x84" "b.txt</a>"},
      {"\xc3\xa4" "a.txt", "'><a href='%C3%A4a.txt'>\xc3\xa4" "a.txt</a>"},
  };
  // Directories first, then files, each group in name order without regard to letter case; a byte
  // that starts no character comes last.
  const std::vector<std::string> order = {
      "a", "b", "ln", hostile, "a%d.txt", "index.HTML", "README", "y.css", "z.txt", "_x.txt",
      "\xc3\xa4" "a.txt", "\xc3\x84" "b.txt", "\xff.bin"};
  // Thirteen entries: two folders, one link and ten files, matching the total of objects checked
  // below.
  ASSERT_EQ(rows.size(), order.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& wanted = expected.at(order[i]);
    // A substring match, so a fragment may start anywhere in its row; the order vector decides
    // which row must hold it.
    EXPECT_NE(rows[i].find(wanted), std::string::npos) << rows[i] << "\nwanted: " << wanted;
  }
  EXPECT_NE(page.find("总共: 13 个对象"), std::string::npos);
  // No raw "<b>" from the hostile name survives anywhere on the page.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(Utf8ToAnsi(page), page);  // the page is well-formed UTF-8 whatever the names
}

TEST(DirectoryListing, PageFrameTitleAndLinkPrefix) {
  test_support::TempFolder folder;
  folder.Write("f.txt", "");

  // The folder path here ends with "/"; the link still comes out as the bare name.
  const std::string page = *BuildDirectoryListingPage(folder.path() + "/", "/docs/");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE HTML>"));
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"generator\" content=\"Kovra Web Server\">"), std::string::npos);
  EXPECT_NE(page.find("<title>/docs/</title>"), std::string::npos);
  EXPECT_NE(page.find("<h3>/docs/</h3>"), std::string::npos);
  EXPECT_NE(page.find("<td>&nbsp;&nbsp;名称</td><td>大小</td><td>日期 (UTC)</td>"), std::string::npos);
  EXPECT_NE(page.find("Kovra Web Server</span>"), std::string::npos);
  EXPECT_NE(page.find("<a href='f.txt'>f.txt</a>"), std::string::npos);

  // A query is shown in the title but never enters a link ("/dir/?q=x/name" was broken).
  const std::string with_query = *BuildDirectoryListingPage(folder.path(), "/d<x>/?a='1'");
  // The title is HTML-escaped: "<", ">" and "'" become entities.
  EXPECT_NE(with_query.find("<title>/d&lt;x&gt;/?a=&#39;1&#39;</title>"), std::string::npos);
  EXPECT_NE(with_query.find("<a href='f.txt'>"), std::string::npos);
  // A request path that does not end with "/" prefixes the links, escaped like the title.
  const std::string no_slash = *BuildDirectoryListingPage(folder.path(), "/d<x>?a=1");
  // Without a final slash, links carry the request path before its query plus "/", so they still
  // point inside the listed folder.
  EXPECT_NE(no_slash.find("<a href='/d&lt;x&gt;/f.txt'>"), std::string::npos);
  // Placeholders in the request path are not filled.
  EXPECT_NE(BuildDirectoryListingPage(folder.path(), "/%sn%fs/")->find("<h3>/%sn%fs/</h3>"), std::string::npos);
}

TEST(DirectoryListing, EmptyDirectoryHasOnlyTheBackRowAndUnreadableOneNoPage) {
  test_support::TempFolder folder;
  const std::string page = *BuildDirectoryListingPage(folder.path(), "/");
  EXPECT_TRUE(page.ends_with(std::string(kBackRow) + kPageEnd));
  EXPECT_NE(page.find("总共: 0 个对象"), std::string::npos);
  // A folder that cannot be opened gives no page at all rather than an empty one.
  EXPECT_EQ(BuildDirectoryListingPage(folder / "missing", "/"), std::nullopt);
}

TEST(DirectoryListing, EveryIconClassHasAn16By16PngInItsStyle) {
  test_support::TempFolder folder;
  const std::string page = *BuildDirectoryListingPage(folder.path(), "/");
  // The base64 of a PNG signature and of an IHDR chunk for 16 x 16 pixels.
  constexpr char kPng16By16[] = "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQ";
  // Each icon of the table must appear as its own CSS rule, with its image inlined as a base64
  // data URI.
  for (const auto& icon : kListingIcons) {
    EXPECT_TRUE(std::string(icon.png_base64).starts_with(kPng16By16)) << icon.css_class;
    const std::string style = std::string(".") + icon.css_class +
                              "{text-indent:30px;background:#fff url(data:image/png;base64," + icon.png_base64 +
                              ") no-repeat 10px center}";
    EXPECT_NE(page.find(style), std::string::npos) << icon.css_class;
  }
}

TEST(IconClassForExtension, Table) {
  const struct {
    std::string name, icon;
  } cases[] = {
      {"y.css", "bkcss"},     {"a.html", "bkhtml"},    {"a.shtml", "bkhtml"},   {"a.htm", "bkfile"},
      {"README", "bkhtml"},   {"index.HTML", "bkfile"}, {"A.java", "bkjava"},   {"r.docx", "bkoffice"},
      {"p.ppt", "bkoffice"},  {"i.php", "bkphp"},       {"a.tar.gz", "bkbinary"}, {"x.7z", "bkbinary"},
      {"s.js", "bkscript"},   {"s.vbs", "bkscript"},    {"m.mkv", "bkmovie"},   {"m.3gp", "bkmovie"},
      {"s.flac", "bkmusic"},  {"p.jpeg", "bkimage"},    {"p.svg", "bkimage"},   {"z.txt", "bkfile"},
      {"dot.", "bkfile"},
  };
  // Matching is case-sensitive, so "index.HTML" and "a.htm" fall to bkfile; a name with no dot
  // gets bkhtml, while one ending in a dot gets bkfile.
  for (const auto& c : cases) EXPECT_EQ(IconClassForExtension(c.name), c.icon) << c.name;
}

// Three significant digits, cut rather than rounded: 1340 / 1024 = 1.3086 shows as 1.30, and 23506
// / 1024 = 22.955 as 22.9, not 23.0.
TEST(FormatByteSize, ThreeTruncatedDigits) {
  const struct {
    int64_t size;
    std::string text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1340, "1.30 KB"},
      {1536, "1.50 KB"},
      {23506, "22.9 KB"},
      {123456, "120 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.00 MB"},
      {2400016, "2.28 MB"},
      {2400000000, "2.23 GB"},
      {int64_t{5} << 40, "5.00 TB"},
      {int64_t{3} << 50, "3.00 PB"},
      {std::numeric_limits<int64_t>::max(), "7.99 EB"},
      {-5, "0 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteSize(c.size), c.text) << c.size;
    // The int64 maximum, just under 8 EB, shows as 7.99 EB and a negative size as 0 bytes; no case
    // here is longer than 19 characters.
    EXPECT_LE(FormatByteSize(c.size).size(), 19u);
  }
}

TEST(ListingTimes, UtcTimeTextAndTheFallbackOfUnreadablePaths) {
  test_support::TempFolder folder;
  const std::string file = folder.Write("t.txt", "abc");
  // 951782399 seconds is the last second before the leap day of 2000, so the date text must not
  // skip or repeat a day.
  SetModified(file, 951782399);
  EXPECT_EQ(ListingTimeText(LastWriteTimeOfPath(file)), "2000-02-28 23:59:59");
  // A path that cannot be read shows the year-1601 time rather than an error, and its size as 0
  // bytes.
  EXPECT_EQ(ListingTimeText(LastWriteTimeOfPath(folder / "missing")), "1601-01-01 00:00:00");
  EXPECT_EQ(SizeTextOfPath(file), "3 bytes");
  EXPECT_EQ(SizeTextOfPath(folder / "missing"), "0 bytes");
}

}  // namespace
}  // namespace kovra
