// The mappings page: one full path through each editor (fill, save, read the file back), the
// refusals that keep the editor open, and deletes from the list and its pop-up menu.
#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include "manager/ui/mapping_panel.h"
#include "manager/ui/mappings_page.h"
#include "manager/ui/plugin_choice_source.h"
#include "manager/ui/plugins_page.h"
#include "manager/ui/window_builder.h"
#include "manager_page_fixture.h"

using namespace kovra::manager;

namespace {

// The mappings page widget inside the fixture's window, looked up by object name.
QWidget* Page(PageFixture& fixture) { return Control<QWidget>(fixture.window_.get(), "MappingsPage"); }

// Typed access to the window's page at index 4, used for Fill() and for its editors.
MappingsPage& Mappings(PageFixture& fixture) { return *dynamic_cast<MappingsPage*>(fixture.window_->Page(4)); }

// Each row becomes "column0|column1", so an html row with type text/html gives "html|text/html"
// and a whole list compares as one QStringList.
QStringList Rows(QTreeWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    rows << list->topLevelItem(i)->text(0) + "|" + list->topLevelItem(i)->text(1);
  return rows;
}

void Select(QTreeWidget* list, int row) { list->setCurrentItem(list->topLevelItem(row)); }

// Clicks a page button and returns the dialog it opened, looked up under the main window by class
// name.
QDialog* OpenEditor(PageFixture& fixture, const char* button, const char* class_name) {
  QTest::mouseClick(Control<QPushButton>(Page(fixture), button), Qt::LeftButton);
  auto* editor = Control<QDialog>(fixture.window_.get(), class_name);
  return editor;
}

// Clears the edit first, so the typed keys replace its current text instead of adding to it.
void Fill(QDialog* editor, const char* name, const QString& text) {
  auto* edit = Control<QLineEdit>(editor, name);
  edit->clear();
  QTest::keyClicks(edit, text);
}

void Save(QDialog* editor) { QTest::mouseClick(Control<QPushButton>(editor, "SaveButton"), Qt::LeftButton); }

}  // namespace

class MappingsPageTest : public QObject {
  Q_OBJECT
 private slots:
  // Takes one MIME pair through add, a refused save, an accepted save, an edit from the pop-up
  // menu and both answers of the delete confirmation, checking the file bytes after each step.
  void MimeEditorAddsEditsAndDeletes() {
    PageFixture fixture;
    // There is no line end after the last pair, so the save below has to supply one before
    // appending.
    fixture.Put("Config/MimeTypes.ini", "[MimeTypes]\r\nhtml=text/html");
    Mappings(fixture).Fill();
    auto* list = Control<QTreeWidget>(Page(fixture), "MimeList");
    QCOMPARE(Rows(list), QStringList{"html|text/html"});

    QDialog* editor = OpenEditor(fixture, "MimeAddButton", "MimeMappingWindow");
    QCOMPARE(editor->windowTitle(), QString("新建MIME 映射"));
    QVERIFY(editor->isModal());
    Fill(editor, "ExtensionEdit", "txt");
    // The "=" inside the charset parameter is what gets this type refused.
    Fill(editor, "TypeEdit", "text/plain; charset=utf-8");
    Save(editor);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"MIME映射: MIME 类型不能包含“=”或换行。"});
    QVERIFY(editor->isVisible());  // refused: still open, nothing written
    // The refusal leaves the file byte for byte as it was written.
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), QByteArray("[MimeTypes]\r\nhtml=text/html"));

    Fill(editor, "TypeEdit", "text/plain");
    Save(editor);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"MIME映射: MIME映射修改成功。"});
    // A successful save into an existing file counts one restart; the first pair written into an
    // absent file counts none.
    QCOMPARE(fixture.restarts_, 1);
    PageFixture::DeleteClosedWindows();
    // After the deferred deletes run, the page holds no editor, so the closed dialog was
    // destroyed.
    QVERIFY(!Mappings(fixture).mime().editor());
    // "\r\n" is inserted after the old last line, then the new pair ends with its own "\r\n".
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), QByteArray("[MimeTypes]\r\nhtml=text/html\r\ntxt=text/plain\r\n"));
    QCOMPARE(Rows(list), (QStringList{"html|text/html", "txt|text/plain"}));

    // Edit through the pop-up menu: only the type can change.
    Select(list, 1);
    Control<QAction>(fixture.window_->Menu("MIME映射"), "编辑此映射(&E)...")->trigger();
    editor = Control<QDialog>(fixture.window_.get(), "MimeMappingWindow");
    QCOMPARE(editor->windowTitle(), QString("编辑MIME 映射"));
    // In edit mode the extension is fixed, so only TypeEdit is filled.
    QVERIFY(!Control<QLineEdit>(editor, "ExtensionEdit")->isEnabled());
    QCOMPARE(Control<QLineEdit>(editor, "TypeEdit")->text(), QString("text/plain"));
    Fill(editor, "TypeEdit", "text/x-log");
    Save(editor);
    QCOMPARE(fixture.restarts_, 2);
    PageFixture::DeleteClosedWindows();
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), QByteArray("[MimeTypes]\r\nhtml=text/html\r\ntxt=text/x-log\r\n"));
    fixture.TakeBoxes();

    // Delete: No keeps the pair, Yes removes it without a restart.
    Select(list, 0);
    // The first confirmation gets IDNO; the queue is then empty, so the second click's box
    // defaults to IDYES.
    fixture.answers_ = {IDNO};
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "MimeDeleteButton"), Qt::LeftButton);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"MIME管理: 你确定要删除MIME映射：html <-> text/html 吗？"});
    Select(list, 0);
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "MimeDeleteButton"), Qt::LeftButton);
    QCOMPARE(fixture.TakeBoxes(),
             (QStringList{"MIME管理: 你确定要删除MIME映射：html <-> text/html 吗？",
                          "MIME管理: 已经删除该映射。要使这些操作立即生效，你需要重新启动服务。"}));
    // Deleting leaves the restart count at 2 and only tells the user to restart.
    QCOMPARE(fixture.restarts_, 2);
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), QByteArray("[MimeTypes]\r\ntxt=text/x-log\r\n"));
    QCOMPARE(Rows(list), QStringList{"txt|text/x-log"});
  }

  // Covers three starting points: no file at all, a file with LF line ends, and a file whose
  // section header does not parse.
  void MimeFirstPairAndBrokenFiles() {
    PageFixture fixture;
    Mappings(fixture).Fill();  // no file: no rows, no box
    QVERIFY(fixture.TakeBoxes().isEmpty());
    QDialog* editor = OpenEditor(fixture, "MimeAddButton", "MimeMappingWindow");
    Fill(editor, "ExtensionEdit", "txt");
    Fill(editor, "TypeEdit", "text/plain");
    Save(editor);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"MIME映射: MIME映射添加成功。\r\n重新启动服务即可生效。"});
    // Creating the file counts no restart, and the new file has no trailing line end.
    QCOMPARE(fixture.restarts_, 0);
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), QByteArray("[MimeTypes]\r\ntxt=text/plain"));
    PageFixture::DeleteClosedWindows();

    // A file saved with LF line ends lists its pairs; a pair added to it gets its own line.
    fixture.Put("Config/MimeTypes.ini", "[MimeTypes]\nhtml=text/html\n");
    // Refresh from the pop-up menu rereads the file and shows no box when the file parses.
    Control<QAction>(fixture.window_->Menu("MIME映射"), "刷新...(&R)")->trigger();
    QVERIFY(fixture.TakeBoxes().isEmpty());
    auto* list = Control<QTreeWidget>(Page(fixture), "MimeList");
    QCOMPARE(Rows(list), QStringList{"html|text/html"});
    editor = OpenEditor(fixture, "MimeAddButton", "MimeMappingWindow");
    Fill(editor, "ExtensionEdit", "txt");
    Fill(editor, "TypeEdit", "text/plain");
    Save(editor);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"MIME映射: MIME映射修改成功。"});
    // The existing LF line ends stay as they are; only the appended pair ends with "\r\n".
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), QByteArray("[MimeTypes]\nhtml=text/html\ntxt=text/plain\r\n"));
    QCOMPARE(Rows(list), (QStringList{"html|text/html", "txt|text/plain"}));
    PageFixture::DeleteClosedWindows();

    // A file that does not parse is reported and never truncated by the next addition.
    const QByteArray broken = "[mimetypes]\r\nhtml=text/html\r\n";
    fixture.Put("Config/MimeTypes.ini", broken);
    Control<QAction>(fixture.window_->Menu("MIME映射"), "刷新...(&R)")->trigger();
    QCOMPARE(fixture.TakeBoxes(),
             QStringList{"Error: 无法加载MIME配置文件：" + fixture.Path("Config/MimeTypes.ini")});
    editor = OpenEditor(fixture, "MimeAddButton", "MimeMappingWindow");
    Fill(editor, "ExtensionEdit", "txt");
    Fill(editor, "TypeEdit", "text/plain");
    Save(editor);
    // Saving against an unparsed file shows an error, keeps the editor open and leaves the bytes
    // untouched.
    QCOMPARE(fixture.TakeBoxes(), QStringList{"MIME映射: 发生了未知错误，配置文件存在错误！"});
    QVERIFY(editor->isVisible());
    QCOMPARE(fixture.Get("Config/MimeTypes.ini"), broken);
    QTest::mouseClick(Control<QPushButton>(editor, "CancelButton"), Qt::LeftButton);
    PageFixture::DeleteClosedWindows();
    // Cancel also ends with the editor destroyed once the deferred deletes run.
    QVERIFY(!Mappings(fixture).mime().editor());
  }

  // Handler mappings live in Kovra.ini: reg_ext lists the extensions, and each extension has its
  // own key naming its plug-in.
  void HandlerEditorAddsEditsAndDeletes() {
    PageFixture fixture;
    // Replaces the plug-in list the editor offers, so index 0 is kvFCGI and index 1 is kvCGI. The
    // source is process-wide and is reset at the end of the test.
    SetPluginChoiceSource([] { return QStringList{"kvFCGI", "kvCGI"}; });
    fixture.Put("Config/Kovra.ini", "[Handler]\r\nreg_ext=php\r\nphp=kvFCGI\r\n");
    Mappings(fixture).Fill();
    auto* list = Control<QTreeWidget>(Page(fixture), "HandlerList");
    QCOMPARE(Rows(list), QStringList{"php|kvFCGI"});

    // The server reads keys without regard to case: "PHP" is the mapping that exists.
    QDialog* editor = OpenEditor(fixture, "HandlerAddButton", "HandlerMappingWindow");
    QCOMPARE(editor->windowTitle(), QString("新建模块映射"));
    Fill(editor, "ExtensionEdit", "PHP");
    Save(editor);
    // "PHP" clashes with the existing "php", so the editor stays open and nothing is written.
    QCOMPARE(fixture.TakeBoxes(), QStringList{"添加模块映射: 检测到重复项目：PHP"});
    QVERIFY(editor->isVisible());

    Fill(editor, "ExtensionEdit", "cgi");
    Control<QComboBox>(editor, "PluginCombo")->setCurrentIndex(1);
    Save(editor);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"添加模块映射: 添加模块映射成功。"});
    QCOMPARE(fixture.restarts_, 1);
    PageFixture::DeleteClosedWindows();
    // The new extension is appended to reg_ext after a comma, and it gets its own key line after
    // the existing keys.
    QCOMPARE(fixture.Get("Config/Kovra.ini"), QByteArray("[Handler]\r\nreg_ext=php,cgi\r\nphp=kvFCGI\r\ncgi=kvCGI\r\n"));
    QCOMPARE(Rows(list), (QStringList{"php|kvFCGI", "cgi|kvCGI"}));

    // Edit preselects the row's plug-in.
    Select(list, 1);
    // A double-click on a row opens the editor for that row in edit mode.
    emit list->itemDoubleClicked(list->topLevelItem(1), 0);
    editor = Control<QDialog>(fixture.window_.get(), "HandlerMappingWindow");
    QCOMPARE(Control<QComboBox>(editor, "PluginCombo")->currentText(), QString("kvCGI"));
    QVERIFY(!Control<QLineEdit>(editor, "ExtensionEdit")->isEnabled());
    Control<QComboBox>(editor, "PluginCombo")->setCurrentIndex(0);
    Save(editor);
    QCOMPARE(fixture.restarts_, 2);
    PageFixture::DeleteClosedWindows();
    QCOMPARE(fixture.Get("Config/Kovra.ini"), QByteArray("[Handler]\r\nreg_ext=php,cgi\r\nphp=kvFCGI\r\ncgi=kvFCGI\r\n"));
    fixture.TakeBoxes();

    Select(list, 0);
    // Unlike a MIME delete, a handler delete counts a restart. Both boxes come from one trigger
    // because the confirmation defaults to IDYES.
    Control<QAction>(fixture.window_->Menu("模块映射"), "删除此映射(&D)...")->trigger();
    QCOMPARE(fixture.TakeBoxes(), (QStringList{"模块映射管理: 你确定要删除映射：php <-> kvFCGI 吗？",
                                               "模块映射管理: 已经删除该映射。"}));
    QCOMPARE(fixture.restarts_, 3);
    // The extension leaves reg_ext, and its key line is removed.
    QCOMPARE(fixture.Get("Config/Kovra.ini"), QByteArray("[Handler]\r\nreg_ext=cgi\r\ncgi=kvFCGI\r\n"));
    QCOMPARE(Rows(list), QStringList{"cgi|kvFCGI"});
    // Clears the process-wide choice source before the next test runs.
    SetPluginChoiceSource({});
  }

  // With no choice source set, the editor lists the plug-ins the plugins page last loaded, in that
  // order.
  void HandlerEditorOffersThePluginsThePluginsPageLoaded() {
    PageFixture fixture;
    // KOVRA_DIST_DIR must name a built tree that holds the two plug-ins listed below.
    const QString plugins = qEnvironmentVariable("KOVRA_DIST_DIR") + "/Plugins";
    QVERIFY(QFile::link(plugins, fixture.Path("Plugins")));
    fixture.Put("Config/Kovra.ini", "[Settings]\r\nLoadedPlugins=kvCGI.so,kvFCGI.so\r\n");
    // Filling page 5 loads the plug-ins named in LoadedPlugins, which fills LastLoadedPlugins.
    fixture.window_->Page(5)->Fill();
    QCOMPARE(LastLoadedPlugins().size(), size_t{2});
    QDialog* editor = OpenEditor(fixture, "HandlerAddButton", "HandlerMappingWindow");
    auto* choices = Control<QComboBox>(editor, "PluginCombo");
    QCOMPARE(choices->count(), 2);
    QCOMPARE(choices->currentIndex(), 0);
    QCOMPARE(choices->itemText(0), QString::fromStdString(LastLoadedPlugins()[0].description.name));
    QCOMPARE(choices->itemText(1), QString::fromStdString(LastLoadedPlugins()[1].description.name));
    QVERIFY(!choices->itemText(0).isEmpty());
  }

  // With an empty plug-in list the editor refuses to save, and Kovra.ini stays absent.
  void HandlerEditorWithoutPlugins() {
    PageFixture fixture;
    SetPluginChoiceSource([] { return QStringList(); });
    Mappings(fixture).Fill();
    QDialog* editor = OpenEditor(fixture, "HandlerAddButton", "HandlerMappingWindow");
    QCOMPARE(Control<QComboBox>(editor, "PluginCombo")->count(), 0);
    Fill(editor, "ExtensionEdit", "php");
    Save(editor);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"添加模块映射: 请选择一个处理模块。"});
    QVERIFY(fixture.Get("Config/Kovra.ini").isEmpty());
    // Deleting needs a selection.
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "HandlerDeleteButton"), Qt::LeftButton);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"模块映射管理: 请选择一个模块映射再进行操作。"});
    SetPluginChoiceSource({});
  }
};

QTEST_MAIN(MappingsPageTest)
#include "mappings_page_test.moc"
