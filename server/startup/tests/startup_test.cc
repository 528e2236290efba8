/*
 * Tests FindModeSwitch against a table of argument lists, each paired with the switch it should
 * find, and PrintUsage against its full expected text. The table fixes the search order,
 * ASCII-only case folding, matches inside longer arguments, and that arguments are joined with a
 * blank before the search. Separate cases show that joined arguments of 512 bytes or more give no
 * mode.
 */
#include "server/startup/startup.h"

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kovra {
namespace {

// One row: the arguments after the program path, and the switch expected ("" when none).
struct SwitchCase {
  std::vector<std::string> arguments;
  const char* mode;
};

TEST(FindModeSwitchTest, SearchOrderCaseAndSubstringRules) {
  const SwitchCase cases[] = {
      {{}, ""},
      {{"install"}, ""},
      {{"/install", "/v"}, "/v"},
      {{"/v", "/?"}, "/?"},
      {{"/install"}, "/install"},
      {{"/INSTALL"}, "/install"},
      {{"/Worker"}, "/worker"},
      {{"/WORKER"}, "/worker"},
      {{"/workers"}, "/worker"},
      {{"/removeall"}, "/remove"},
      {{"/verbose"}, "/v"},
      {{"/V"}, "/v"},
      {{"/remove", "/service"}, "/service"},
      {{"/service/worker"}, "/service"},
      {{"/srv/vhosts"}, "/v"},  // a path argument holding a folder that begins with v
      {{"x/install"}, "/install"},
      {{"/work", "er"}, ""},  // arguments are joined with a blank
      {{"/", "v"}, ""},
      {{"\xE4\xB8\xAD/worker"}, "/worker"},
      {{"/ｖ", "/ＩＮＳＴＡＬＬ"}, ""},  // full-width letters are not ASCII
  };
  for (const SwitchCase& c : cases) {
    std::string joined;
    // Brackets mark where each argument starts and ends in a failure message, which shows empty or
    // split arguments.
    for (const std::string& argument : c.arguments) joined += "[" + argument + "]";
    EXPECT_EQ(FindModeSwitch(c.arguments), c.mode) << joined;
  }
}

TEST(FindModeSwitchTest, ArgumentsOf512BytesOrMoreGiveNoMode) {
  EXPECT_EQ(FindModeSwitch({std::string(509, 'a') + "/v"}), "/v");  // 511 bytes
  EXPECT_EQ(FindModeSwitch({std::string(510, 'a') + "/v"}), "");   // 512 bytes
  // 255 bytes, a blank, 254 bytes and "/v" join to 512 bytes, so the switch is not found.
  EXPECT_EQ(FindModeSwitch({std::string(255, 'a'), std::string(254, 'b') + "/v"}), "");  // 512 with the blank
  // The switch comes first, but the join is 2 + 1 + 600 = 603 bytes, so nothing is found.
  EXPECT_EQ(FindModeSwitch({"/v", std::string(600, 'a')}), "");
}

TEST(PrintUsageTest, FillsTheTemplateByteForByte) {
  // The build line holds the linked OpenSSL's version text, so the expected text follows the
  // library in use.
  const std::string expected = std::string("Kovra/0.4.6\r\n") + "Build: 170522-2206 (with " +
                               OpenSSL_version(OPENSSL_VERSION) + ")\r\n" +
                               "Also: /service runs the core as the service does; /worker runs one worker in the foreground.\r\n"
                               "\r\n"
                               "\tUsage:  Kovra [options]\r\n"
                               "\r\n"
                               "\t\t/?\t\t\tShow this screen.\r\n"
                               "\t\t/install\t\tInstall Kovra as a service.\r\n"
                               "\t\t/remove\t\t\tRemove Kovra service.\r\n"
                               "\t\t/v\t\t\tShow Kovra version.\r\n";
  EXPECT_EQ(PrintUsage("Kovra"), expected);
}

TEST(PrintUsageTest, FileNameIsFilledAfterTheIdentityAndBuildLines) {
  // The file name's own percent sequences come through unchanged, so the name is placed as plain
  // text and not read as a format.
  const std::string usage = PrintUsage("my%s%cserver");
  EXPECT_NE(usage.find("\tUsage:  my%s%cserver [options]\r\n"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("%f"), std::string::npos);
}

}  // namespace
}  // namespace kovra
