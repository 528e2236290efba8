// A transparent label used as a hyperlink: normal colour, a pressed colour while the left button is
// down on it, and `clicked()` when the button is released over it.
#pragma once

#include <QColor>
#include <QLabel>

namespace kovra::manager {

class LinkLabel : public QLabel {
  Q_OBJECT
 public:
  explicit LinkLabel(QWidget* parent = nullptr);

  void SetNormalColour(const QColor& colour);
  QColor TextColour() const { return current_; }
  // Back to the normal colour, as after a release anywhere else on the window.
  void ResetColour();

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Paint(const QColor& colour);

  QColor normal_{0, 0, 255};
  QColor current_{0, 0, 255};
};

// The pressed colour of every link.
inline const QColor kLinkPressedColour{0, 136, 255};

}  // namespace kovra::manager
