// The pages of the new-site wizard. Each page owns its part of the wizard's window table, binds its
// controls from that part, and brings its own checks and messages; the wizard only moves between
// them (new_site_wizard.h).
#pragma once

#include <QString>

#include <vector>

#include "manager/core/site_wizard.h"
#include "manager/ui/window_table.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace kovra::manager {

struct ManagerContext;
class ControlBinder;

// The parts of the window's table, in the order they are built (a later part lies above an earlier
// one where they overlap).
std::vector<ControlEntry> WizardWelcomeControls();
std::vector<ControlEntry> WizardHeaderControls();  // the main frame: header over the input pages
std::vector<ControlEntry> WizardFinishControls();
std::vector<ControlEntry> WizardButtonControls();

// The controls each part's code uses, bound once after the window is built.
struct WizardWelcomeHandles {
  QLabel* page = nullptr;
  QLabel* picture = nullptr;
  QLabel* title = nullptr;
  QLabel* text = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardHeaderHandles {
  QLabel* frame = nullptr;
  QLabel* header = nullptr;
  QLabel* title = nullptr;
  QLabel* description = nullptr;
  QLabel* picture = nullptr;
  QLabel* line = nullptr;
  void Bind(ControlBinder& bind);
};

// What sets one input page apart from the others; the pages share everything else (one class,
// WizardInputPage). A page's boxes fill fields of NewSiteFields; the first box (or else the check
// box) takes the focus.
struct WizardTextBox {
  const char* control;
  std::string NewSiteFields::*field;
};
struct WizardInputPageEntry {
  const char* page;  // the page itself, moved under the header when shown
  int page_left;     // where it stands in the table
  const char* title;  // the header's texts
  const char* description;
  // The page's controls, placed on the page: the prompt above, the inputs, the explanation below.
  ControlEntry prompt;
  std::vector<ControlEntry> inputs;
  ControlEntry explanation;
  std::vector<WizardTextBox> boxes;
  const char* check_box = nullptr;          // fills allow_plugins
  const char* browse = nullptr;             // a button that puts a chosen folder into the first box
  WizardFieldCheck check = nullptr;         // refuses going forward; none: the page never refuses
};

// The five input pages in the wizard's order (steps 1 to 5).
const std::vector<WizardInputPageEntry>& WizardInputPages();
// An input page's part of the window's table.
std::vector<ControlEntry> WizardInputControls(const WizardInputPageEntry& entry);

// An input page's controls as its entry names them.
struct WizardInputHandles {
  const WizardInputPageEntry* entry = nullptr;
  QWidget* page = nullptr;
  std::vector<QLineEdit*> boxes;  // in the entry's order
  QCheckBox* check_box = nullptr;
  QPushButton* browse = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardFinishHandles {
  QLabel* page = nullptr;
  QLabel* picture = nullptr;
  QLabel* title = nullptr;
  QPlainTextEdit* summary = nullptr;
  QLabel* hint = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardButtonHandles {
  QLabel* line = nullptr;
  QPushButton* back = nullptr;
  QPushButton* forward = nullptr;
  QPushButton* cancel = nullptr;
  void Bind(ControlBinder& bind);
};

// One page of the wizard, built already as part of the wizard's window (whose widget is `wizard`).
class NewSitePage {
 public:
  virtual ~NewSitePage() = default;

  // Shows the page over `fields` (the boxes as typed); the wizard has hidden the other pages.
  // move_focus: give the input focus to the page's input.
  virtual void Show(const NewSiteFields& fields, bool move_focus) = 0;
  virtual void Hide() = 0;
  // Puts the page's boxes into fields.
  virtual void ReadFields(NewSiteFields& /*fields*/) const {}
  // Runs when the operator goes forward from the page: false, after a message box owned by the
  // wizard, keeps the page and what was typed.
  virtual bool ValidatePage(const NewSiteFields& /*fields*/) { return true; }
  // The page's input takes the focus.
  virtual void FocusInput() {}
};

// The header above the input pages; it lies in the main frame, which also holds the input pages.
class WizardHeader {
 public:
  explicit WizardHeader(QWidget* wizard);
  // The main frame at the window's corner.
  void Show();
  void Hide();
  void SetStep(const char* title, const char* description);

 private:
  WizardHeaderHandles controls_;
};

class WizardWelcomePage : public NewSitePage {
 public:
  WizardWelcomePage(QWidget* wizard, WizardHeader& header);
  void Show(const NewSiteFields& fields, bool move_focus) override;
  void Hide() override;

 private:
  WizardHeader& header_;
  WizardWelcomeHandles controls_;
};

// One input page, configured by its entry: it is moved to the main frame's left edge under the
// header, reads its boxes into the fields and refuses with its own check's message.
class WizardInputPage : public NewSitePage {
 public:
  // program_folder: where the browse button starts.
  WizardInputPage(QWidget* wizard, WizardHeader& header, double dpi_factor, const WizardInputPageEntry& entry,
                  const QString& program_folder);
  void Show(const NewSiteFields& fields, bool move_focus) override;
  void Hide() override;
  void ReadFields(NewSiteFields& fields) const override;
  bool ValidatePage(const NewSiteFields& fields) override;
  void FocusInput() override;

 private:
  void ChooseFolder();

  QWidget* wizard_;  // owns the page's boxes and its message boxes
  WizardHeader& header_;
  double dpi_factor_;
  const WizardInputPageEntry& entry_;
  QString program_folder_;
  WizardInputHandles controls_;
};

// The summary; going forward from it writes the site file and restarts the service.
class WizardFinishPage : public NewSitePage {
 public:
  WizardFinishPage(QWidget* wizard, WizardHeader& header, ManagerContext& context);
  void Show(const NewSiteFields& fields, bool move_focus) override;
  void Hide() override;
  bool ValidatePage(const NewSiteFields& fields) override;

 private:
  QWidget* wizard_;
  WizardHeader& header_;
  ManagerContext& context_;
  WizardFinishHandles controls_;
};

}  // namespace kovra::manager
