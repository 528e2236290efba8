// Windows as data: every window of the program is a table of controls that one builder turns into
// widgets (window_builder.h). Geometry and font sizes are at 96 dpi; the builder scales them.
#pragma once

#include <vector>

namespace kovra::manager {

enum class ControlKind {
  Label,             // QLabel
  TransparentLabel,  // QLabel drawn over its parent's background
  LinkLabel,         // LinkLabel: a transparent label used as a hyperlink
  Picture,           // QLabel holding a pixmap
  PictureButton,     // QToolButton showing a picture
  Button,            // QPushButton
  Edit,              // QLineEdit
  PasswordEdit,      // QLineEdit in password mode
  MultiLineEdit,     // QPlainTextEdit
  CheckBox,          // QCheckBox
  RadioButton,       // QRadioButton
  ComboBox,          // QComboBox with `items`
  ListView,          // QTreeWidget, columns from `items` and `widths`
  GroupBox,          // QGroupBox
  TabControl,        // QTabWidget
  TabPage,           // QWidget added to the tab control named by `parent`, `text` as its caption
  StatusBar,         // docked at the bottom; QLabels "<name>.part0", "<name>.part1", ... at `widths` (last: the rest)
  Browser,           // QTextBrowser that loads no remote resources
  Timer,             // QTimer; interval 0 = stopped
};

struct ControlEntry {
  ControlKind kind;
  const char* name;    // objectName: the control's name in the program
  const char* parent;  // objectName of the containing control; "" = the window or host itself
  int left = 0, top = 0, width = 0, height = 0;
  const char* text = "";  // caption; a "#" in it is filled by the caller at run time
  int font_size = 0;      // points at 96 dpi; 0 = the program's default
  bool visible = true;
  bool enabled = true;
  int interval = 0;            // timers, in milliseconds
  std::vector<int> widths{};   // list-view column widths, status-bar part widths
  std::vector<const char*> items{};  // list-view column captions, combo-box entries
};

struct WindowTable {
  const char* class_name;  // becomes the window's objectName
  const char* caption;
  int width, height;       // design size at 96 dpi
  std::vector<ControlEntry> controls;
};

}  // namespace kovra::manager
