// INI reading and writing: any file reads without fault, and a value written is read back.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz_input.h"
#include "platform/ini_profile.h"

using namespace kovra;

namespace {

const std::string& ScratchFile() {
  static const std::string path = [] {
    char folder[] = "/tmp/kovra-ini-fuzz-XXXXXX";
    return std::string(mkdtemp(folder)) + "/fuzz.ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = fuzz::Pieces(data, size, 4);
  const std::string& path = ScratchFile();
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(pieces[3].data(), 1, pieces[3].size(), file);
    std::fclose(file);
  }
  const std::string section(pieces[0]), key(pieces[1]), value(pieces[2]);
  platform::IniFile::Read(path).SectionNames();
  const std::string before = platform::ReadProfileString(path, section, key, "default", 4096);
  KOVRA_FUZZ_CHECK(before.size() < 4096);
  if (platform::WriteProfileString(path, section, key, value).ok()) {
    // Values are trimmed and lose one pair of enclosing quotes when read; compare only plain ones.
    const bool plain = value.size() < 4000 && value.find_first_of("\"' \t") == std::string::npos;
    if (plain) KOVRA_FUZZ_CHECK(platform::ReadProfileString(path, section, key, "", 4096) == value);
    KOVRA_FUZZ_CHECK(platform::DeleteProfileKey(path, section, key).ok());
  }
  // Only that the delete never crashes is checked: the section may be missing or refused.
  platform::IgnoreFailure(platform::DeleteProfileSection(path, section));
  return 0;
}
