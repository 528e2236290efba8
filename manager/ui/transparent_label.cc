/*
 * Sorts a control by its Qt class and restyles only labels, check boxes and radio buttons so that
 * they paint no background of their own. MakeControlTransparent asks GetControlKind first, then
 * sets the background attributes, a pixel-sized font and the text colours. For labels alone it
 * also sets alignment and wrapping, with a file-local helper turning the style's two numeric
 * alignments into Qt flags.
 */
#include "manager/ui/transparent_label.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

namespace kovra::manager {
namespace {

// Any value other than 1 or 2 falls to the default: a horizontal 7 gives left, and a vertical -1
// gives top.
Qt::Alignment AlignmentOf(const TransparentLabelStyle& style) {
  Qt::Alignment alignment;
  switch (style.horizontal_alignment) {
    case 1: alignment |= Qt::AlignHCenter; break;
    case 2: alignment |= Qt::AlignRight; break;
    default: alignment |= Qt::AlignLeft;
  }
  switch (style.vertical_alignment) {
    case 1: alignment |= Qt::AlignVCenter; break;
    case 2: alignment |= Qt::AlignBottom; break;
    default: alignment |= Qt::AlignTop;
  }
  return alignment;
}

}  // namespace

LabelKind GetControlKind(const QWidget* control) {
  if (qobject_cast<const QLabel*>(control)) return LabelKind::kStaticText;
  if (qobject_cast<const QCheckBox*>(control)) return LabelKind::kCheckBox;
  if (qobject_cast<const QRadioButton*>(control)) return LabelKind::kRadioButton;
  // Tool buttons count as push buttons, so picture buttons are left alone as well.
  if (qobject_cast<const QPushButton*>(control) || qobject_cast<const QToolButton*>(control)) {
    return LabelKind::kPushButton;
  }
  if (qobject_cast<const QGroupBox*>(control)) return LabelKind::kGroupBox;
  return LabelKind::kOther;
}

void MakeControlTransparent(QWidget* control, const TransparentLabelStyle& style) {
  if (control == nullptr) return;
  const LabelKind kind = GetControlKind(control);
  if (kind != LabelKind::kStaticText && kind != LabelKind::kCheckBox && kind != LabelKind::kRadioButton) return;

  // No background of its own: the parent's pixels show through around the text and the mark.
  control->setAutoFillBackground(false);
  control->setAttribute(Qt::WA_TranslucentBackground);
  control->setAttribute(Qt::WA_NoSystemBackground);

  QFont font = control->font();
  font.setPixelSize(style.font_height > 0 ? style.font_height : 12);
  font.setBold(style.bold);
  font.setUnderline(style.underline);
  font.setItalic(style.italic);
  control->setFont(font);

  QPalette palette = control->palette();
  // Setting both roles covers whichever role the control's style paints its text with.
  palette.setColor(QPalette::WindowText, style.text_colour);
  palette.setColor(QPalette::ButtonText, style.text_colour);
  control->setPalette(palette);

  if (auto* label = qobject_cast<QLabel*>(control)) {
    label->setAlignment(AlignmentOf(style));
    label->setWordWrap(style.word_wrap);
  }
  control->update();
}

}  // namespace kovra::manager
