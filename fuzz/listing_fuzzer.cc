// The directory listing: no file name or request path can put markup into the page. A page listing
// the fuzzed name must hold exactly as many markup characters as one listing a plain name.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_input.h"
#include "server/http/directory_listing.h"

using namespace kovra;

namespace {

std::string NewFolder() {
  char folder[] = "/tmp/kovra-listing-fuzz-XXXXXX";
  return std::string(mkdtemp(folder)) + "/";
}

bool UsableName(std::string_view name) {
  return !name.empty() && name.size() < 200 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string PageWith(const std::string& folder, const std::string& name, std::string_view request_path) {
  if (FILE* file = std::fopen((folder + name).c_str(), "wb")) std::fclose(file);
  std::string page = BuildDirectoryListingPage(folder, request_path).value_or("");
  std::filesystem::remove(folder + name);
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = NewFolder();
  const auto pieces = fuzz::Pieces(data, size, 2);
  const std::string name = UsableName(pieces[0]) ? std::string(pieces[0]) : "y";
  const std::string page = PageWith(folder, name, pieces[1]);
  const std::string plain = PageWith(folder, "x", "/");
  for (char markup : {'<', '>', '"', '\''}) {
    KOVRA_FUZZ_CHECK(std::count(page.begin(), page.end(), markup) ==
                     std::count(plain.begin(), plain.end(), markup));
  }
  return 0;
}
