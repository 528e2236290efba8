#include "manager/core/loaded_plugins.h"

#include <gtest/gtest.h>

namespace kovra::manager {
namespace {

TEST(LoadedPluginsTest, AddPutsTheNewPluginFirst) {
  EXPECT_EQ(AddLoadedPlugin("", "a.so"), "a.so");
  EXPECT_EQ(AddLoadedPlugin("b.so,c.so", "a.so"), "a.so,b.so,c.so");
  EXPECT_EQ(AddLoadedPlugin("a.so", "a.so"), "a.so,a.so");  // a listed name is added again
}

TEST(LoadedPluginsTest, RemoveTakesOnlyTheFirstEqualPiece) {
  const struct {
    const char* value;
    const char* file_name;
    const char* rebuilt;
  } cases[] = {
      {"a.so", "a.so", ""},
      {"a.so,b.so,a.so", "a.so", "b.so,a.so"},
      {"b.so,a.so,a.so", "a.so", "b.so,a.so"},
      {"b.so,c.so", "a.so", "b.so,c.so"},  // not listed: unchanged
      {"x.so,,b.so", "x.so", "b.so"},      // leading empty pieces are dropped
      {"a.so,,b.so", "b.so", "a.so,"},     // inner ones stay; the server drops the empty last piece
      {"a.so,", "a.so", ""},
      {"", "a.so", ""},
      {"A.so,a.so", "a.so", "A.so"},       // names compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveLoadedPlugin(c.value, c.file_name), c.rebuilt) << c.value << " - " << c.file_name;
  }
}

}  // namespace
}  // namespace kovra::manager
