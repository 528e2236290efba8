/*
 * Tests the Handler section: reading the reg_ext list and each extension's handler key, the
 * editor's checks in their order, and how saving and deleting rewrite the section. The fixture
 * supplies the config file to write. Texts flattens mappings into extension|handler strings, so
 * whole lists compare in one expectation.
 */
#include "manager/core/handler_mappings.h"

#include "manager_files_fixture.h"

namespace kovra::manager {
namespace {

class HandlerMappingsTest : public ManagerFilesTest {};

std::vector<std::string> Texts(const HandlerMappingList& list) {
  std::vector<std::string> texts;
  for (const HandlerMapping& mapping : list.mappings) texts.push_back(mapping.extension + "|" + mapping.handler);
  return texts;
}

TEST_F(HandlerMappingsTest, ReadsTheListAndReportsMissingHandlers) {
  // php and PHP both find the PHP key, so handler keys match without regard to case. The inner
  // empty piece and cgi have no handler and are reported, while the trailing empty piece is not.
  Put(config_, "[Handler]\r\nreg_ext=php,,cgi,PHP,\r\nPHP=kvFCGI\r\n");
  const HandlerMappingList list = ReadHandlerMappings(config_);
  EXPECT_TRUE(list.listed_any);
  EXPECT_EQ(Texts(list), (std::vector<std::string>{"php|kvFCGI", "PHP|kvFCGI"}));
  EXPECT_EQ(list.missing_handlers, (std::vector<std::string>{"", "cgi"}));

  // An empty reg_ext counts as listing nothing.
  Put(config_, "[Handler]\r\nreg_ext=\r\n");
  EXPECT_FALSE(ReadHandlerMappings(config_).listed_any);
}

TEST_F(HandlerMappingsTest, ChecksInTheEditorsOrder) {
  const std::vector<HandlerMapping> mapped = {{"php", "kvFCGI"}};
  struct Case {
    const char* extension;
    const char* handler;
    bool edit_mode;
    HandlerMappingRefusal refusal;
  };
  // With both boxes empty the handler is refused before the extension. Commas, equals signs, a
  // carriage return, a leading semicolon and the list key's own name are unwritable. php in any
  // case is a duplicate except in edit mode, and a leading blank and dot are accepted.
  const Case cases[] = {
      {"", "", false, HandlerMappingRefusal::kNoHandler},
      {"", "kvCGI", false, HandlerMappingRefusal::kEmptyExtension},
      {"c,gi", "kvCGI", false, HandlerMappingRefusal::kUnwritableExtension},
      {"c=gi", "kvCGI", false, HandlerMappingRefusal::kUnwritableExtension},
      {"cgi\r", "kvCGI", false, HandlerMappingRefusal::kUnwritableExtension},
      {";cgi", "kvCGI", false, HandlerMappingRefusal::kUnwritableExtension},
      {"REG_EXT", "kvCGI", false, HandlerMappingRefusal::kUnwritableExtension},
      {"cgi", "kv\nCGI", false, HandlerMappingRefusal::kUnwritableHandler},
      {"php", "kvCGI", false, HandlerMappingRefusal::kDuplicate},
      {"PHP", "kvCGI", false, HandlerMappingRefusal::kDuplicate},
      {"php", "kvCGI", true, HandlerMappingRefusal::kNone},
      {" .cgi", "kvCGI", false, HandlerMappingRefusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(CheckHandlerMapping(c.extension, c.handler, c.edit_mode, mapped), c.refusal);
  }
}

TEST_F(HandlerMappingsTest, AddEditAndDeleteWriteTheSection) {
  Put(config_, "[Settings]\r\nMaxConn=100\r\n");
  ASSERT_TRUE(SaveHandlerMapping(config_, "php", "kvFCGI", false).ok());
  // Saving into a file without the section appends it, with the list key before the new handler
  // key.
  EXPECT_EQ(Get(config_), "[Settings]\r\nMaxConn=100\r\n[Handler]\r\nreg_ext=php\r\nphp=kvFCGI\r\n");
  ASSERT_TRUE(SaveHandlerMapping(config_, "cgi", "kvCGI", false).ok());
  // Edit mode rewrites php's handler in place without adding php to the list a second time.
  ASSERT_TRUE(SaveHandlerMapping(config_, "php", "Kovra_FPM", true).ok());
  EXPECT_EQ(Get(config_),
            "[Settings]\r\nMaxConn=100\r\n[Handler]\r\nreg_ext=php,cgi\r\nphp=Kovra_FPM\r\ncgi=kvCGI\r\n");

  EXPECT_EQ(DeleteHandlerMapping(config_, "php"), HandlerDeleteResult::kDeleted);
  EXPECT_EQ(Get(config_), "[Settings]\r\nMaxConn=100\r\n[Handler]\r\nreg_ext=cgi\r\ncgi=kvCGI\r\n");
  // Deleting the only mapping leaves the list key, empty.
  EXPECT_EQ(DeleteHandlerMapping(config_, "cgi"), HandlerDeleteResult::kDeleted);
  EXPECT_EQ(Get(config_), "[Settings]\r\nMaxConn=100\r\n[Handler]\r\nreg_ext=\r\n");
  // Once the list is empty, a further delete reports kListEmpty.
  EXPECT_EQ(DeleteHandlerMapping(config_, "cgi"), HandlerDeleteResult::kListEmpty);
}

TEST_F(HandlerMappingsTest, DeleteRemovesEveryPieceThatReadsTheKey) {
  // Leading empty pieces fall away when the list is rebuilt; inner ones stay.
  Put(config_, "[Handler]\r\nreg_ext=,php,asp,PHP,,cgi,php\r\nphp=kvFCGI\r\nasp=x\r\ncgi=kvCGI\r\n");
  EXPECT_EQ(DeleteHandlerMapping(config_, "php"), HandlerDeleteResult::kDeleted);
  // All three pieces that read php in any case go, along with the php key, while asp, cgi and the
  // inner empty piece stay.
  EXPECT_EQ(Get(config_), "[Handler]\r\nreg_ext=asp,,cgi\r\nasp=x\r\ncgi=kvCGI\r\n");
}

TEST_F(HandlerMappingsTest, AddingAnExtensionListedWithoutHandlerWritesOnlyItsKey) {
  Put(config_, "[Handler]\r\nreg_ext=php,CGI\r\nphp=kvFCGI\r\n");
  // cgi matches the listed CGI without regard to case, so the list is left as it is and only the
  // handler key is added; reading then pairs CGI with it.
  ASSERT_TRUE(SaveHandlerMapping(config_, "cgi", "kvCGI", false).ok());
  EXPECT_EQ(Get(config_), "[Handler]\r\nreg_ext=php,CGI\r\nphp=kvFCGI\r\ncgi=kvCGI\r\n");
  EXPECT_EQ(Texts(ReadHandlerMappings(config_)), (std::vector<std::string>{"php|kvFCGI", "CGI|kvCGI"}));
}

TEST_F(HandlerMappingsTest, FailedWritesAreReported) {
  // A config path inside a folder that does not exist cannot be written, so the save is not ok.
  EXPECT_FALSE(SaveHandlerMapping(folder_ + "/NoSuchFolder/Kovra.ini", "php", "kvFCGI", false).ok());
}

}  // namespace
}  // namespace kovra::manager
