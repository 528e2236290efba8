/*
 * Makes a QLabel act as a link. Paint sets the palette's WindowText colour and records it in
 * current_. A left press paints the pressed colour and a left release paints the normal colour
 * again. clicked is emitted only when the left release lands inside the label's own rectangle.
 */
#include "manager/ui/link_label.h"

#include <QMouseEvent>

namespace kovra::manager {

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_TranslucentBackground);
  Paint(normal_);
}

void LinkLabel::SetNormalColour(const QColor& colour) {
  normal_ = colour;
  Paint(normal_);
}

void LinkLabel::ResetColour() { Paint(normal_); }

void LinkLabel::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) Paint(kLinkPressedColour);
  QLabel::mousePressEvent(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  // Releases of other buttons go to QLabel unchanged and leave the colour as it is.
  if (event->button() != Qt::LeftButton) return QLabel::mouseReleaseEvent(event);
  Paint(normal_);
  // A press dragged off the link does not run it.
  if (rect().contains(event->position().toPoint())) emit clicked();
}

void LinkLabel::Paint(const QColor& colour) {
  current_ = colour;
  QPalette palette = this->palette();
  palette.setColor(QPalette::WindowText, colour);
  setPalette(palette);
}

}  // namespace kovra::manager
