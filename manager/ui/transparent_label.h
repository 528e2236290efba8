// Labels, check boxes and radio buttons drawn over whatever their parent paints behind them, with no
// box of their own, in a chosen font, colour and alignment.
#pragma once

#include <QColor>

class QWidget;

namespace kovra::manager {

// What a control is, as far as transparency goes.
enum class LabelKind {
  kOther = 0,       // list views, combo boxes, edits, ...: left alone
  kStaticText = 1,  // QLabel
  kPushButton = 3,  // QPushButton, QToolButton: left alone
  kGroupBox = 4,    // left alone
  kCheckBox = 5,
  kRadioButton = 6,
};

LabelKind GetControlKind(const QWidget* control);

struct TransparentLabelStyle {
  int horizontal_alignment = 0;  // 0 left, 1 centre, 2 right
  int vertical_alignment = 0;    // 0 top, 1 centre, 2 bottom
  bool word_wrap = false;        // else a single line
  QColor text_colour{0, 0, 0};
  int font_height = 12;  // pixels; 0 counts as 12
  bool bold = false;
  bool underline = false;
  bool italic = false;
};

// Makes a static text, check box or radio button transparent over its parent and gives it the
// style's font, colour and alignment (check boxes and radio buttons keep their mark at the left and
// centre their single-line text vertically). Other controls, and a null pointer, are left as they
// are. Applying it again replaces the style. Window thread only.
void MakeControlTransparent(QWidget* control, const TransparentLabelStyle& style = {});

}  // namespace kovra::manager
