// The plug-ins page: descriptors read without loading plug-ins into the program, failure rows and
// boxes, install, disable and the information window.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include "manager/core/loaded_plugins.h"
#include "manager/ui/main_window.h"
#include "manager/ui/plugins_page.h"
#include "manager/ui/tests/temporary_installation.h"
#include "manager/ui/window_builder.h"

using namespace kovra::manager;
using kovra::manager::testing::DistFolder;
using kovra::manager::testing::TemporaryInstallation;
using kovra::manager::testing::TestPlugin;

namespace {
constexpr int kPluginsPage = 5;

QTreeWidget* PluginList(MainWindow& window) { return Control<QTreeWidget>(&window, "插件列表"); }

QStringList Row(QTreeWidget* list, int index) {
  QTreeWidgetItem* item = list->topLevelItem(index);
  return {item->text(0), item->text(1), item->text(2), item->text(3)};
}

QString LoadedPluginsOf(const TemporaryInstallation& installation) {
  return QString::fromStdString(ReadLoadedPlugins(installation.context.config_path.toStdString()));
}

// QVERIFY in a void helper only returns from the helper on failure, so the calling test runs on;
// QFile::copy does not overwrite, so the target name must not exist yet.
void Install(TemporaryInstallation& installation, const QString& file, const QString& as) {
  QVERIFY(QFile::copy(file, installation.Path("Plugins/" + as)));
}

// Sets both the current item and the selection, so the row counts as chosen whichever of the two
// the page reads; the index must be in range, since topLevelItem gives null otherwise.
void Select(QTreeWidget* list, int index) {
  list->setCurrentItem(list->topLevelItem(index));
  list->topLevelItem(index)->setSelected(true);
}
}  // namespace

// Every slot makes its own temporary installation and main window, and calls CountRestarts only
// after the window exists.
class PluginsPageTest : public QObject {
  Q_OBJECT
 private slots:
  void ShowsTheRealPluginsOfTheBuild() {
    // The build's real plug-ins, sorted by name and listed in the config in that order, so the
    // first row loaded must match names[0].
    const QStringList names = QDir(DistFolder() + "/Plugins").entryList({"*.so"}, QDir::Files, QDir::Name);
    QVERIFY(names.size() >= 6);
    TemporaryInstallation installation("[Settings]\r\nLoadedPlugins=" + names.join(',').toUtf8() + "\r\n");
    // Pointing program_folder at the build's folder is what lets the page find the files named in
    // LoadedPlugins.
    installation.context.program_folder = DistFolder();
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kPluginsPage)->Fill();
    QCOMPARE(installation.BoxTexts(), QStringList());
    QTreeWidget* list = PluginList(window);
    QCOMPARE(list->topLevelItemCount(), names.size());
    QStringList shown;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
      const QStringList row = Row(list, i);
      // Every column of every row must be filled, and none may hold the "-" that failure rows
      // show.
      for (const QString& text : row) QVERIFY2(!text.isEmpty() && text != "-", qPrintable(row.join('|')));
      shown << row[0];
    }
    QVERIFY(shown.contains("URL Rewrite"));
    QVERIFY(shown.contains("FastCGI"));
    // One entry per listed file, the first being the file that comes first by name.
    QCOMPARE(int(LastLoadedPlugins().size()), names.size());
    QCOMPARE(QString::fromStdString(LastLoadedPlugins()[0].file_name), names[0]);
  }

  void BrokenPluginsGiveBoxesAndRowsWhileTheProgramStaysUp() {
    // crash.so crashes when loaded and text.so is not a shared library; both fail, each with its
    // own box, while the window lives on because descriptors are read outside the program.
    TemporaryInstallation installation("[Settings]\r\nLoadedPlugins=crash.so,text.so\r\n");
    Install(installation, TestPlugin("test_crash_on_load.so"), "crash.so");
    installation.WriteFile("Plugins/text.so", "just text\n");
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kPluginsPage)->Fill();
    QCOMPARE(installation.boxes.size(), 2);
    // The crash box only starts with the path and a CRLF, since a reason follows; the text file's
    // box is the bare path.
    QVERIFY(installation.boxes[0].text.startsWith("无法加载插件：" + installation.Path("Plugins/crash.so") + "\r\n"));
    QCOMPARE(installation.boxes[1].text, "无法加载插件：" + installation.Path("Plugins/text.so"));
    QCOMPARE(installation.boxes[1].title, QString("Error"));
    QCOMPARE(installation.boxes[1].style, unsigned(MB_ICONERROR));
    QTreeWidget* list = PluginList(window);
    QCOMPARE(list->topLevelItemCount(), 2);
    // Failure rows put the file name after the failure prefix and fill the other three columns
    // with "-".
    QCOMPARE(Row(list, 0), QStringList({"无法加载 - crash.so", "-", "-", "-"}));
    QCOMPARE(Row(list, 1), QStringList({"无法加载 - text.so", "-", "-", "-"}));

    // A failure row cannot be disabled.
    installation.boxes.clear();
    // IDYES would confirm any question, so the not-found box shows that a failure row is refused
    // before anything is written, leaving the config as it was.
    installation.answer = IDYES;
    Select(list, 1);
    Control<QPushButton>(&window, "禁用插件")->click();
    QCOMPARE(installation.BoxTexts().last(), QString("出现了未知错误。\r\n未找到插件。"));
    QCOMPARE(LoadedPluginsOf(installation), QString("crash.so,text.so"));

    // Beside a good plug-in, only the good one is listed; one without a descriptor has its own box.
    Install(installation, TestPlugin("test_full.so"), "good.so");
    Install(installation, TestPlugin("test_no_descriptor.so"), "bare.so");
    // Rewriting the config and triggering the refresh action reads it again: crash.so still gives
    // the first box, bare.so the second, and only good.so gets a row.
    installation.WriteFile("Config/Kovra.ini", "[Settings]\r\nLoadedPlugins=crash.so,good.so,bare.so\r\n");
    installation.boxes.clear();
    window.Menu("插件管理(&P)")->findChild<QAction*>("刷新插件...(&R)")->trigger();
    QCOMPARE(installation.boxes.size(), 2);
    QCOMPARE(installation.boxes[1].text, "无法获取插件信息：" + installation.Path("Plugins/bare.so"));
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(Row(list, 0), QStringList({"TestPlugin", "1.0", "tests", "exercises the host functions"}));
  }

  void InstallsOnlyLoadablePluginsFirstInTheList() {
    TemporaryInstallation installation("[Settings]\r\nLoadedPlugins=old.so\r\n");
    Install(installation, TestPlugin("test_full.so"), "old.so");
    MainWindow window(installation.context);
    installation.CountRestarts();
    QString chosen;
    // The file dialog is replaced by a lambda returning whatever chosen holds at each click; it is
    // cleared again at the end.
    SetPluginFileChooser([&] { return chosen; });
    auto* install = Control<QPushButton>(&window, "添加插件");

    QTemporaryDir elsewhere;
    QFile text(elsewhere.path() + "/notes.so");
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a plug-in\n");
    text.close();
    chosen = text.fileName();
    // A file that is not a shared library is refused in a box titled like the button, nothing is
    // copied and the config keeps old.so alone.
    install->click();
    QCOMPARE(installation.boxes.size(), 1);
    QCOMPARE(installation.boxes[0].text, "所选文件不是本机可以加载的插件（共享库）：\r\n" + chosen);
    QCOMPARE(installation.boxes[0].title, QString("添加插件"));
    chosen = TestPlugin("test_crash_on_load.so");
    // A library that crashes on load is refused the same way, and neither refused file reaches the
    // Plugins folder.
    install->click();
    QVERIFY(installation.boxes[1].text.startsWith("无法加载插件：" + chosen));
    QCOMPARE(LoadedPluginsOf(installation), QString("old.so"));
    QVERIFY(!QFile::exists(installation.Path("Plugins/notes.so")));
    QVERIFY(!QFile::exists(installation.Path("Plugins/test_crash_on_load.so")));

    installation.boxes.clear();
    chosen = TestPlugin("test_full.so");
    install->click();
    // A good plug-in is copied, its name goes in front of the list, one restart is asked for and
    // the list shows both rows.
    QCOMPARE(installation.BoxTexts(), QStringList({"添加插件成功。"}));
    QCOMPARE(installation.restarts, 1);
    QCOMPARE(LoadedPluginsOf(installation), QString("test_full.so,old.so"));
    QVERIFY(QFile::exists(installation.Path("Plugins/test_full.so")));
    QCOMPARE(PluginList(window)->topLevelItemCount(), 2);
    // Chosen from the plug-in folder itself: its name goes in front again.
    chosen = installation.Path("Plugins/test_full.so");
    // The name is put in front again without any check for duplicates, so the list holds
    // test_full.so twice.
    install->click();
    QCOMPARE(LoadedPluginsOf(installation), QString("test_full.so,test_full.so,old.so"));
    SetPluginFileChooser(nullptr);
  }

  void DisablesTheChosenRowsFileAndShowsInformation() {
    // a.so and b.so are copies of the same plug-in, so all three rows show the same name; a.so is
    // listed twice.
    TemporaryInstallation installation("[Settings]\r\nLoadedPlugins=a.so,b.so,a.so\r\n");
    Install(installation, TestPlugin("test_full.so"), "a.so");
    Install(installation, TestPlugin("test_full.so"), "b.so");
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kPluginsPage)->Fill();
    QTreeWidget* list = PluginList(window);
    QCOMPARE(list->topLevelItemCount(), 3);
    auto* disable = Control<QPushButton>(&window, "禁用插件");

    // With no row selected the button only shows a box and changes nothing.
    disable->click();
    QCOMPARE(installation.BoxTexts(), QStringList({"请选择一个插件再进行操作。"}));
    // Both rows are named "TestPlugin": the second row's own file goes, not the first row's.
    Select(list, 1);
    // Answering no to the confirmation leaves the config untouched.
    installation.answer = IDNO;
    disable->click();
    QCOMPARE(LoadedPluginsOf(installation), QString("a.so,b.so,a.so"));
    installation.answer = IDYES;
    installation.boxes.clear();
    disable->click();
    QCOMPARE(installation.boxes[0].text, QString("你确定要禁用插件：TestPlugin 吗？\r\n注意：插件本身不会被删除。"));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_YESNO | MB_ICONWARNING));
    QCOMPARE(installation.boxes[1].text, QString("插件已经禁用。"));
    // Only b.so goes, and both a.so entries stay, so removal follows the selected row's own file
    // rather than its name; one restart is counted and one row fewer is shown.
    QCOMPARE(LoadedPluginsOf(installation), QString("a.so,a.so"));
    QCOMPARE(installation.restarts, 1);
    QCOMPARE(list->topLevelItemCount(), 2);

    // The information window shows the selected row.
    Select(list, 0);
    window.Menu("插件管理(&P)")->findChild<QAction*>("插件属性...(&P)")->trigger();
    QDialog* info = nullptr;
    // The information window is not handed back by the page, so it is found among the visible
    // top-level widgets by its object name.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == "PluginInfoWindow" && widget->isVisible()) info = qobject_cast<QDialog*>(widget);
    }
    QVERIFY(info);
    QCOMPARE(info->windowTitle(), QString("插件信息"));
    QCOMPARE(Control<QLabel>(info, "插件名称")->text(), QString("TestPlugin"));
    QCOMPARE(Control<QLabel>(info, "插件版本")->text(), QString("版本: 1.0"));
    QCOMPARE(Control<QLabel>(info, "插件作者")->text(), QString("作者: tests"));
    QCOMPARE(Control<QPlainTextEdit>(info, "插件简介")->toPlainText(), QString("exercises the host functions"));
    Control<QPushButton>(info, "确定")->click();
    // Waits until the window is no longer shown after the OK button.
    QTRY_VERIFY(info == nullptr || !info->isVisible());

    // Everything disabled: the placeholder row, which cannot be disabled either.
    installation.WriteFile("Config/Kovra.ini", "[Settings]\r\nLoadedPlugins=\r\n");
    window.Page(kPluginsPage)->Fill();
    QCOMPARE(Row(list, 0), QStringList({"无任何插件", "0.4.6", "www.kovra.example", "柯瓦网站服务器"}));
    Select(list, 0);
    installation.boxes.clear();
    disable->click();
    QCOMPARE(installation.BoxTexts(), QStringList({"当前没有任何启用的插件。"}));
  }
};

QTEST_MAIN(PluginsPageTest)
#include "plugins_page_test.moc"
