// On a Chinese system the toolkit's own texts speak Chinese: the standard buttons of the program's
// message boxes and the file dialogs. The test runs as under LANG=zh_CN.UTF-8.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <cstdlib>
#include <functional>

#include "manager/ui/message_box.h"
#include "manager/ui/toolkit_translation.h"

using namespace kovra::manager;

namespace {

// The buttons' texts without their mnemonics.
QStringList ButtonTexts(QWidget* dialog) {
  QStringList texts;
  for (QAbstractButton* button : dialog->findChildren<QDialogButtonBox*>().value(0)->buttons()) {
    texts << button->text().remove('&');
  }
  texts.sort();
  return texts;
}

// Runs probe on the modal dialog that show opens, then closes it.
void WithModal(const std::function<void()>& show, const std::function<void(QWidget*)>& probe) {
  bool probed = false;
  QTimer::singleShot(0, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    QVERIFY(modal);
    probe(modal);
    probed = true;
    modal->close();
  });
  show();
  QVERIFY(probed);
}

}  // namespace

class ToolkitTranslationTest : public QObject {
  Q_OBJECT

 private slots:
  void MessageBoxButtonsSpeakTheSystemsLanguage_data() {
    QTest::addColumn<unsigned>("style");
    QTest::addColumn<QStringList>("buttons");
    QTest::newRow("OK") << unsigned(MB_OK | MB_ICONERROR) << QStringList({"确定"});
    QTest::newRow("Yes/No") << unsigned(MB_YESNO | MB_ICONWARNING) << QStringList({"否(N)", "是(Y)"});
    QTest::newRow("OK/Cancel") << unsigned(MB_OKCANCEL) << QStringList({"确定", "取消"});
  }
  void MessageBoxButtonsSpeakTheSystemsLanguage() {
    QFETCH(unsigned, style);
    QFETCH(QStringList, buttons);
    buttons.sort();
    WithModal([&] { ShowMessage("你确定要删除网站：a 吗？", style, "站点管理"); },
              [&](QWidget* box) {
                QCOMPARE(box->windowTitle(), QString("站点管理"));  // the program's own texts stay
                QCOMPARE(ButtonTexts(box), buttons);
              });
  }

  void FileDialogsSpeakTheSystemsLanguage() {
    QFileDialog dialog(nullptr, "选择文件");
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    WithModal([&] { dialog.exec(); }, [&](QWidget*) { QCOMPARE(ButtonTexts(&dialog), QStringList({"取消", "打开(O)"})); });
  }
};

int main(int argc, char** argv) {
  // The system's language as the program finds it.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  unsetenv("LANGUAGE");
  setenv("LANG", "zh_CN.UTF-8", 1);
  QApplication app(argc, argv);
  LoadToolkitTranslation();
  ToolkitTranslationTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "toolkit_translation_test.moc"
