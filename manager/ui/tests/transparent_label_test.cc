// Transparent labels: only texts, check boxes and radio buttons change, and a second call restyles.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "manager/ui/transparent_label.h"

using namespace kovra::manager;

// With the default style, each control below must become translucent, stop filling its own
// background, and take a 12-pixel font and black text.
class TransparentLabelTest : public QObject {
  Q_OBJECT
 private slots:
  void LeavesOtherControlsAlone() {
    QWidget page;
    QPushButton button("应用", &page);
    QGroupBox group("分组", &page);
    QComboBox combo(&page);
    for (QWidget* control : std::initializer_list<QWidget*>{&button, &group, &combo}) {
      const QFont font = control->font();
      const QPalette palette = control->palette();
      // Each of the push button, group box and combo box gets a full style here, and must come
      // back with its font, palette and translucency attribute as they were.
      MakeControlTransparent(control, {.text_colour = Qt::red, .font_height = 30, .bold = true});
      QCOMPARE(control->font(), font);
      QCOMPARE(control->palette(), palette);
      QVERIFY(!control->testAttribute(Qt::WA_TranslucentBackground));
    }
    // A null control must pass without a crash, with the default style as the only argument.
    MakeControlTransparent(nullptr);
  }

  void StylesTextsAndMarksAndRestylesOnASecondCall() {
    QWidget page;
    QCheckBox check("目录列表", &page);
    QRadioButton radio("选项", &page);
    QLabel label("说明", &page);
    for (QWidget* control : std::initializer_list<QWidget*>{&check, &radio, &label}) {
      MakeControlTransparent(control);
      QVERIFY(control->testAttribute(Qt::WA_TranslucentBackground));
      QVERIFY(!control->autoFillBackground());
      QCOMPARE(control->font().pixelSize(), 12);
      QCOMPARE(control->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    }
    // A first call with the defaults leaves the label aligned top-left and unwrapped.
    QCOMPARE(label.alignment(), Qt::AlignLeft | Qt::AlignTop);
    QVERIFY(!label.wordWrap());

    // A second call on the same label replaces the earlier style: horizontal 2 and vertical 1 come
    // out as right and vertical centre, and the blue colour and underline take effect.
    MakeControlTransparent(&label, {.horizontal_alignment = 2, .vertical_alignment = 1, .word_wrap = true,
                                    .text_colour = QColor(0, 0, 255), .font_height = 0, .underline = true});
    QCOMPARE(label.alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QVERIFY(label.wordWrap());
    QCOMPARE(label.palette().color(QPalette::WindowText), QColor(0, 0, 255));
    QCOMPARE(label.font().pixelSize(), 12);  // 0 counts as 12
    QVERIFY(label.font().underline());
  }
};

QTEST_MAIN(TransparentLabelTest)
#include "transparent_label_test.moc"
