// The shared object as the worker and the administration program load it.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/plugin-interface/kovra_plugin.h"

namespace {

// Loads the built plug-in as the host does and reads its description before any Kovra_InitPlugin
// call.
TEST(CgiPluginObjectTest, DescriptorNeedsNoInitialisation) {
  const char* dist = std::getenv("KOVRA_DIST_DIR");
  // Skipped, not failed, when no build directory is given.
  if (dist == nullptr) GTEST_SKIP() << "KOVRA_DIST_DIR is not set";
  // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's text.
  void* library = dlopen((std::string(dist) + "/Plugins/kvCGI.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto describe = reinterpret_cast<Kovra_GetPluginDescProc>(dlsym(library, "Kovra_GetPluginDesc"));
  ASSERT_NE(describe, nullptr);
  EXPECT_NE(dlsym(library, "Kovra_InitPlugin"), nullptr);
  EXPECT_NE(dlsym(library, "Kovra_PluginProc"), nullptr);
  // Zeroed, so an out-parameter left unset fails EXPECT_STREQ as null.
  const char* texts[4] = {};
  describe(&texts[0], &texts[1], &texts[2], &texts[3]);
  EXPECT_STREQ(texts[0], "CGI");
  EXPECT_STREQ(texts[1], "2.3");
  EXPECT_STREQ(texts[2], "Zentor");
  EXPECT_STREQ(texts[3], "通用网关接口(CGI)的处理插件，用于支持使用CGI协议的应用程序。");
  dlclose(library);
}

}  // namespace
