// The certificates page: the add sequence with its refusals, the default certificate through the
// menu "SSL", and deleting a certificate that a site uses.
#include <sys/stat.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <deque>

#include "manager/ui/certificates_page.h"
#include "manager/ui/window_builder.h"
#include "manager_page_fixture.h"

using namespace kovra::manager;

namespace {

// Answers the add sequence's dialogs from queues and records their titles.
struct ScriptedDialogs {
  // Paths handed out one per file dialog, in order; once the queue is empty the dialog returns an
  // empty QString, which the page takes as a cancel.
  std::deque<QString> files;
  // Each text dialog the page opens must find an entry here, since the handler takes the front
  // without checking for an empty queue.
  std::deque<std::pair<QString, bool>> texts;  // text, accepted
  // File dialogs add "title pattern" joined by one space and text dialogs add the bare title, so
  // the tests can compare the exact order of prompts.
  QStringList asked;
  // Only the prompt titled 私钥密码 sets this, from that dialog's password flag; other text prompts
  // leave it unchanged.
  bool pass_phrase_masked = false;

  // Both callbacks capture this, so the object must outlive every dialog the page opens; the
  // destructor puts back an empty set for that reason.
  void Install() {
    SetCertificateDialogs({
        [this](QWidget*, const QString& title, const QString&, const QString& pattern) {
          // The title is recorded before the queue is checked, so a dialog that finds no file
          // still counts: the cancelled run below asks twice.
          asked << title + " " + pattern;
          if (files.empty()) return QString();
          QString file = files.front();
          files.pop_front();
          return file;
        },
        [this](QWidget*, const QString& title, const QString&, bool password, bool* accepted) {
          asked << title;
          // A true flag means the pass phrase is typed masked, which the first test checks after
          // the add.
          if (title == "私钥密码") pass_phrase_masked = password;
          auto [text, ok] = texts.front();
          texts.pop_front();
          *accepted = ok;
          return text;
        },
    });
  }
  ~ScriptedDialogs() { SetCertificateDialogs({}); }
};

QWidget* Page(PageFixture& fixture) { return Control<QWidget>(fixture.window_.get(), "CertificatesPage"); }
CertificatesPage& Certificates(PageFixture& fixture) {
  // Relies on page 3 of the window being the certificates page; the reference is taken from the
  // window's own page, not looked up by name.
  return *dynamic_cast<CertificatesPage*>(fixture.window_->Page(3));
}

// Joins each top-level row's columns with "|" so a whole row compares as one string, e.g.
// "main|/etc/a.crt|/etc/ca.crt|/etc/a.key|******".
QStringList Rows(QTreeWidget* list) {
  QStringList rows;
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QStringList columns;
    for (int column = 0; column < list->columnCount(); ++column) columns << list->topLevelItem(i)->text(column);
    rows << columns.join("|");
  }
  return rows;
}

QAction* SslItem(PageFixture& fixture, const char* item) { return Control<QAction>(fixture.window_->Menu("SSL"), item); }

}  // namespace

class CertificatesPageTest : public QObject {
  Q_OBJECT
 private slots:
  void AddsCertificatesAndKeepsThePassPhraseHidden() {
    PageFixture fixture;
    fixture.Put("Config/Kovra.ini", "[Settings]\r\nMaxConn=100\r\n");
    // The file starts as 0644 so the check after the add shows that saving narrows it to 0600, as
    // the file now holds a pass phrase under Key.
    chmod(fixture.context_.config_path.toUtf8().constData(), 0644);
    Certificates(fixture).Fill();
    auto* list = Control<QTreeWidget>(Page(fixture), "CertificateList");
    // An empty list still shows one row: a placeholder name with "-" in the other four columns.
    QCOMPARE(Rows(list), QStringList{"无任何证书|-|-|-|-"});

    ScriptedDialogs dialogs;
    dialogs.Install();
    // The files queue follows the prompt order of certificate, CA and key; the texts queue holds
    // the pass phrase, then the name.
    dialogs.files = {"/etc/a.crt", "/etc/ca.crt", "/etc/a.key"};
    dialogs.texts = {{"s3cret", true}, {"main", true}};
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "添加证书"), Qt::LeftButton);
    QCOMPARE(dialogs.asked, (QStringList{"选择证书文件... *.crt;*.cer", "选择CA证书文件... *.crt;*.cer",
                                         "选择证书私钥文件... *.key", "私钥密码", "证书名称"}));
    QVERIFY(dialogs.pass_phrase_masked);
    // The default-certificate question comes first because the file had no [SSL] section; the
    // saved file below shows the fixture's answer made "main" the default.
    QCOMPARE(fixture.TakeBoxes(),
             (QStringList{"证书向导: 您还没有设置默认证书。\r\n没有设置默认证书可能导致服务器无法启动。"
                          "您想要将该证书设置为默认证书吗？",
                          "证书添加: 新证书添加完成。"}));
    QCOMPARE(fixture.restarts_, 1);
    // The new section goes after the existing [Settings] content, and [SSL] lists it under Cert
    // and Default.
    QCOMPARE(fixture.Get("Config/Kovra.ini"),
             QByteArray("[Settings]\r\nMaxConn=100\r\n"
                        "[main]\r\nFile=/etc/a.crt\r\nCA=/etc/ca.crt\r\nSecret=/etc/a.key\r\nKey=s3cret\r\n"
                        "[SSL]\r\nCert=main\r\nDefault=main\r\n"));
    struct stat status {};
    QCOMPARE(stat(fixture.context_.config_path.toUtf8().constData(), &status), 0);
    QCOMPARE(status.st_mode & 0777, 0600u);
    // A set pass phrase is shown as ****** rather than its text.
    QCOMPARE(Rows(list), QStringList{"main|/etc/a.crt|/etc/ca.crt|/etc/a.key|******"});
    QCOMPARE(Certificates(fixture).loaded().size(), size_t{1});

    // Names the server could not tell apart are refused before anything is written.
    const QByteArray before = fixture.Get("Config/Kovra.ini");
    // "MAIN" clashes with "main" despite the case, "ssl" clashes with the reserved SSL name, "a,b"
    // holds a comma, and the empty name comes with accepted set to false, so a cancelled name
    // prompt also reports the empty-name error.
    for (const QString& name : {QString("MAIN"), QString("ssl"), QString("a,b"), QString()}) {
      dialogs.files = {"/etc/b.crt", "/etc/ca.crt", "/etc/b.key"};
      dialogs.texts = {{"", false}, {name, !name.isEmpty()}};
      // The menu item runs the same sequence as the page's add button.
      Control<QAction>(fixture.window_->Menu("SSL"), "添加SSL证书(&N)...")->trigger();
    }
    QCOMPARE(fixture.TakeBoxes(),
             (QStringList{"Error: 已经存在同名的证书：MAIN",
                          "Error: 证书的友好名称不能是 Settings、Handler 或 SSL：服务器的配置文件已经使用这些名称。",
                          "Error: 证书的友好名称不能包含“,”“]”或换行。", "Error: 证书的友好名称不能为空！"}));
    QCOMPARE(fixture.Get("Config/Kovra.ini"), before);

    // A cancelled file dialog ends the sequence.
    dialogs.files = {"/etc/b.crt"};
    // Cleared so the count below covers this run only.
    dialogs.asked.clear();
    Control<QAction>(fixture.window_->Menu("SSL"), "添加SSL证书(&N)...")->trigger();
    // Two prompts: the certificate file and the CA file, which found the queue empty; no key, pass
    // phrase or name prompt follows and no box is shown.
    QCOMPARE(dialogs.asked.size(), 2);
    QVERIFY(fixture.TakeBoxes().isEmpty());

    // A second certificate without a pass phrase: the column stays empty.
    dialogs.files = {"/etc/b.crt", "/etc/ca.crt", "/etc/b.key"};
    // With no pass phrase the fifth column stays empty instead of showing ******.
    dialogs.texts = {{"", false}, {"second", true}};
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "添加证书"), Qt::LeftButton);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"证书添加: 新证书添加完成。"});
    QCOMPARE(Rows(list), (QStringList{"main|/etc/a.crt|/etc/ca.crt|/etc/a.key|******",
                                      "second|/etc/b.crt|/etc/ca.crt|/etc/b.key|"}));
  }

  void DefaultMarkAndDeletingACertificateInUse() {
    PageFixture fixture;
    fixture.Put("Config/Kovra.ini",
                "[SSL]\r\nCert=one,two\r\nDefault=one\r\n"
                "[one]\r\nFile=/1.crt\r\nCA=/ca.crt\r\nSecret=/1.key\r\nKey=\r\n"
                "[two]\r\nFile=/2.crt\r\nCA=/ca.crt\r\nSecret=/2.key\r\nKey=\r\n");
    // Both sites name "two" through ssl_section; the delete prompt later lists them as blog、shop
    // even though shop was written first.
    fixture.Put("Hosts/shop.ini", "[VirtualHost]\r\nhost=shop\r\nuse_ssl=1\r\nssl_section=two\r\n");
    fixture.Put("Hosts/blog.ini", "[VirtualHost]\r\nhost=blog\r\nuse_ssl=1\r\nssl_section=two\r\n");
    Certificates(fixture).Fill();
    QVERIFY(fixture.TakeBoxes().isEmpty());
    auto* list = Control<QTreeWidget>(Page(fixture), "CertificateList");

    // "two" is not the default: choosing the item makes it the default.
    list->setCurrentItem(list->topLevelItem(1));
    // Raising the context menu sets the default item's check from the current row, so it is raised
    // before each check and closed before the trigger.
    emit list->customContextMenuRequested(QPoint(5, 5));
    QMenu* menu = fixture.window_->Menu("SSL");
    QVERIFY(!SslItem(fixture, "设置为默认证书(&F)...")->isChecked());
    menu->close();
    SslItem(fixture, "设置为默认证书(&F)...")->trigger();
    QCOMPARE(fixture.TakeBoxes(), QStringList{"证书管理: 已经设置该证书为默认证书。"});
    QVERIFY(fixture.Get("Config/Kovra.ini").contains("Default=two\r\n"));

    // Its mark now shows; choosing it again clears the default, and the reload warns.
    list->setCurrentItem(list->topLevelItem(1));
    emit list->customContextMenuRequested(QPoint(5, 5));
    QVERIFY(SslItem(fixture, "设置为默认证书(&F)...")->isChecked());
    menu->close();
    // A second trigger on the default row clears Default, and the reload that follows adds the two
    // warnings ahead of the confirmation.
    SslItem(fixture, "设置为默认证书(&F)...")->trigger();
    QCOMPARE(fixture.TakeBoxes(), (QStringList{"警告: 尚未设置默认证书，这可能导致服务器无法正常启动。",
                                               "SSL Error: 未设置默认SSL证书。",
                                               "证书管理: 已经取消该证书为默认证书。"}));
    // Each change of the default counted one restart.
    QCOMPARE(fixture.restarts_, 2);

    // Deleting a certificate that sites use names them first; No keeps everything.
    const QByteArray before = fixture.Get("Config/Kovra.ini");
    list->setCurrentItem(list->topLevelItem(1));
    // IDNO is the reply to the delete confirmation, so nothing is written.
    fixture.answers_ = {IDNO};
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "删除证书"), Qt::LeftButton);
    QCOMPARE(fixture.TakeBoxes(), QStringList{"证书管理: 你确定要删除证书引用：two 吗？\r\n注意：证书本身不会被删除。"
                                              "\r\n以下网站正在使用该证书：blog、shop"});
    QCOMPARE(fixture.Get("Config/Kovra.ini"), before);

    // Row 0 is "one", which no site uses; its section and its Cert entry go, and Default stays
    // empty after the earlier clearing.
    list->setCurrentItem(list->topLevelItem(0));
    QTest::mouseClick(Control<QPushButton>(Page(fixture), "删除证书"), Qt::LeftButton);
    QCOMPARE(fixture.TakeBoxes().last(), QString("证书管理: 已经删除该证书引用。"));
    QCOMPARE(fixture.Get("Config/Kovra.ini"),
             QByteArray("[SSL]\r\nCert=two\r\nDefault=\r\n"
                        "[two]\r\nFile=/2.crt\r\nCA=/ca.crt\r\nSecret=/2.key\r\nKey=\r\n"));
    QCOMPARE(fixture.restarts_, 3);

    // Without a selection the menu hides the row items and the separator.
    list->clearSelection();
    emit list->customContextMenuRequested(QPoint(5, 5));
    // Only the add item stays visible; the row items and the separator are hidden.
    for (QAction* action : menu->actions())
      QCOMPARE(action->isVisible(), action->objectName() == "添加SSL证书(&N)...");
    menu->close();
  }
};

QTEST_MAIN(CertificatesPageTest)
#include "certificates_page_test.moc"
