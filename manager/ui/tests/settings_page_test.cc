// The settings page: filled from Config/Kovra.ini, checked and written by "应用".
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "manager/ui/main_window.h"
#include "manager/ui/tests/temporary_installation.h"
#include "manager/ui/window_builder.h"

using namespace kovra::manager;
using kovra::manager::testing::TemporaryInstallation;

namespace {
constexpr int kSettingsPage = 1;

QWidget* SettingsPage(MainWindow& window) { return Control<QWidget>(&window, "SettingsPage"); }
QLineEdit* Edit(MainWindow& window, const char* name) { return Control<QLineEdit>(SettingsPage(window), name); }
QCheckBox* Check(MainWindow& window, const char* name) { return Control<QCheckBox>(SettingsPage(window), name); }
void Apply(MainWindow& window) { Control<QPushButton>(SettingsPage(window), "应用")->click(); }
}  // namespace

class SettingsPageTest : public QObject {
  Q_OBJECT
 private slots:
  void FillsFromTheFile() {
    TemporaryInstallation installation(
        "[Settings]\r\nConn=12abc\r\nLimitBodySize= 64\r\nWriteAccessLog=true\r\nEnableGZIP=1\r\n"
        "DirectoryListing=yes\r\nServerAdmin=ops@example.test\r\n");
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kSettingsPage)->Fill();
    QCOMPARE(Edit(window, "Connections")->text(), QString("12"));
    QCOMPARE(Edit(window, "MaxConn")->text(), QString("30000"));  // missing: the default
    QCOMPARE(Edit(window, "LimitPOST")->text(), QString("64"));
    QCOMPARE(Edit(window, "ServerAdmin")->text(), QString("ops@example.test"));
    QVERIFY(Check(window, "WriteAccessLog")->isChecked());
    QVERIFY(!Check(window, "EnableGZIP")->isChecked());
    QVERIFY(!Check(window, "DirectoryListing")->isChecked());
    QCOMPARE(Control<QLabel>(SettingsPage(window), "标签1")->text(), QString("Kovra Web Server 全局设置。"));
  }

  void AppliesCorrectedValuesThenRestartsAndSaysSaved() {
    TemporaryInstallation installation("[Settings]\r\nLoadedPlugins=kvCGI.so\r\n");
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kSettingsPage)->Fill();
    Edit(window, "Connections")->setText("40000");
    Edit(window, "MaxConn")->setText("２００");
    Edit(window, "LimitPOST")->setText("0");
    Edit(window, "ServerAdmin")->setText("admin@example.test");
    for (const char* name : {"WriteAccessLog", "EnableGZIP", "DirectoryListing"}) Check(window, name)->setChecked(false);
    Apply(window);

    QCOMPARE(installation.BoxTexts(), QStringList({"并发连接数不应该超过 30000。", "POST 限制大小不可为 0 或负值。",
                                                   "最新设置已保存生效。"}));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONWARNING));
    QCOMPARE(installation.boxes[0].title, QString("警告"));
    QCOMPARE(installation.boxes[2].style, unsigned(MB_ICONINFORMATION));
    QCOMPARE(installation.boxes[2].title, QString("柯瓦网站服务器"));
    QCOMPARE(installation.restarts, 1);
    QCOMPARE(installation.ReadFile("Config/Kovra.ini"),
             QByteArray("[Settings]\r\nLoadedPlugins=kvCGI.so\r\nConn=30000\r\nLimitBodySize=5000\r\n"
                        "WriteAccessLog=False\r\nEnableGZIP=False\r\nServerAdmin=admin@example.test\r\n"
                        "MaxConn=200\r\nDirectoryListing=False\r\n"));
    QCOMPARE(Edit(window, "Connections")->text(), QString("30000"));
    QCOMPARE(Edit(window, "MaxConn")->text(), QString("200"));
  }

  void RefusesWhatIsNoNumberAndReportsAFailedWrite() {
    TemporaryInstallation installation("[Settings]\r\nConn=10\r\n");
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kSettingsPage)->Fill();
    Edit(window, "Connections")->setText("lots");
    Apply(window);
    QCOMPARE(installation.BoxTexts(), QStringList({"并发连接数必须是整数。", "设置未保存，请改正后再应用。"}));
    QCOMPARE(installation.ReadFile("Config/Kovra.ini"), QByteArray("[Settings]\r\nConn=10\r\n"));
    QCOMPARE(installation.restarts, 0);

    // A value corrected in its box beside a refused one: both warnings, and the operator is told
    // that nothing was saved although one box now holds a valid value.
    installation.boxes.clear();
    Edit(window, "Connections")->setText("40000");
    Edit(window, "LimitPOST")->setText("many");
    Apply(window);
    QCOMPARE(installation.BoxTexts(), QStringList({"并发连接数不应该超过 30000。", "POST 限制大小必须是整数。",
                                                   "设置未保存，请改正后再应用。"}));
    QCOMPARE(installation.boxes.back().style, unsigned(MB_ICONWARNING));
    QCOMPARE(installation.boxes.back().title, QString("警告"));
    QCOMPARE(Edit(window, "Connections")->text(), QString("30000"));
    QCOMPARE(installation.ReadFile("Config/Kovra.ini"), QByteArray("[Settings]\r\nConn=10\r\n"));
    QCOMPARE(installation.restarts, 0);
    Edit(window, "LimitPOST")->setText("64");

    // The configuration cannot be written: an error box and nothing more.
    installation.boxes.clear();
    Edit(window, "Connections")->setText("10");
    installation.context.config_path = installation.Path("Missing/Kovra.ini");
    Apply(window);
    QCOMPARE(installation.boxes.size(), 1);
    QVERIFY(installation.boxes[0].text.startsWith("无法保存设置：" + installation.Path("Missing/Kovra.ini")));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONERROR));
    QCOMPARE(installation.restarts, 0);
  }

  // ServerAdmin written by an older tool in the legacy code page: shown as what it says, written back
  // byte for byte while untouched, written as UTF-8 once the operator types a new value.
  void KeepsAnUntouchedLegacyValueByteForByte() {
    const QByteArray gbk_admin = "\xB9\xDC\xC0\xED\xD4\xB1@\xD6\xD0\xCE\xC4.test";  // 管理员@中文.test
    TemporaryInstallation installation("[Settings]\r\nServerAdmin=" + gbk_admin + "\r\n");
    MainWindow window(installation.context);
    installation.CountRestarts();
    window.Page(kSettingsPage)->Fill();
    QCOMPARE(Edit(window, "ServerAdmin")->text(), QString("管理员@中文.test"));

    Apply(window);
    const QByteArray written = installation.ReadFile("Config/Kovra.ini");
    QVERIFY2(written.contains("\r\nServerAdmin=" + gbk_admin + "\r\n"), written.constData());
    QVERIFY(!written.contains("\xEF\xBF\xBD"));

    Edit(window, "ServerAdmin")->setText("管理员@例子.test");
    Apply(window);
    QVERIFY(installation.ReadFile("Config/Kovra.ini").contains("\r\nServerAdmin=管理员@例子.test\r\n"));
  }

  // Each way through "应用" tells whether the file was written: saved and restarted, or saved with
  // the word that the service must be restarted by hand (that warning alone).
  void SaysSavedAlsoInLimitedMode() {
    TemporaryInstallation installation;
    MainWindow window(installation.context);  // with the service page's own restart
    window.EnterLimitedMode();
    window.Page(kSettingsPage)->Fill();
    Apply(window);
    QCOMPARE(installation.BoxTexts(),
             QStringList({"柯瓦网站服务器 所需要的权限不足，因此只能保存设置。\r\n请手动重新启动服务，或给予 柯瓦网站服务器 足够权限。"}));
    QVERIFY(installation.ReadFile("Config/Kovra.ini").contains("\r\nServerAdmin=webmaster\r\n"));
  }

  // Each button opens its plug-in's file in the operator's editor ($VISUAL here, a stand-in that
  // notes what it was given), made first with its sample when missing; an editor that fails gives a
  // box that names the file.
  void OpensThePluginFilesInTheEditor() {
    TemporaryInstallation installation;
    MainWindow window(installation.context);
    installation.CountRestarts();
    const QString record = installation.Path("opened.txt");
    const QString stand_in = installation.Path("stand-in-editor");
    installation.WriteFile("stand-in-editor", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.toUtf8() + "'\n");
    QVERIFY(QFile::setPermissions(stand_in, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray visual_before = qgetenv("VISUAL");
    qputenv("VISUAL", (stand_in + " --wait").toUtf8());

    struct Case {
      const char* button;
      const char* file;
      const char* sample_start;
    } cases[] = {{"szISAPI", "Plugins/ISAPI.ini", "; ISAPI"},
                 {"szFPM", "Plugins/Kovra_FPM.ini", "; FastCGI"},
                 {"szURLRewrite", "Plugins/Kovra_Rewrite.xml", "<?xml"}};
    QString opened;
    for (const Case& c : cases) {
      QVERIFY(!QFile::exists(installation.Path(c.file)));
      Control<QPushButton>(SettingsPage(window), c.button)->click();
      opened += "--wait\n" + installation.Path(c.file) + "\n";
      QTRY_COMPARE(installation.ReadFile("opened.txt"), opened.toUtf8());
      QVERIFY(installation.ReadFile(c.file).startsWith(c.sample_start));
    }
    // An existing file is handed over as it is.
    installation.WriteFile("Plugins/ISAPI.ini", "[ISAPI]\r\nLoaded=\r\n");
    Control<QPushButton>(SettingsPage(window), "szISAPI")->click();
    opened += "--wait\n" + installation.Path("Plugins/ISAPI.ini") + "\n";
    QTRY_COMPARE(installation.ReadFile("opened.txt"), opened.toUtf8());
    QCOMPARE(installation.ReadFile("Plugins/ISAPI.ini"), QByteArray("[ISAPI]\r\nLoaded=\r\n"));
    QVERIFY(installation.boxes.isEmpty());

    qputenv("VISUAL", "/bin/false");
    Control<QPushButton>(SettingsPage(window), "szFPM")->click();
    QTRY_COMPARE(installation.BoxTexts(),
                 QStringList({"无法打开文件：" + installation.Path("Plugins/Kovra_FPM.ini") + "\r\n没有可以打开它的编辑程序。"}));
    QCOMPARE(installation.boxes[0].style, unsigned(MB_ICONERROR));

    if (visual_before.isNull()) {
      qunsetenv("VISUAL");
    } else {
      qputenv("VISUAL", visual_before);
    }
    QCOMPARE(installation.restarts, 0);
  }
};

QTEST_MAIN(SettingsPageTest)
#include "settings_page_test.moc"
