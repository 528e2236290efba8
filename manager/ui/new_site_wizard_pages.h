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
std::vector<ControlEntry> WizardNameControls();
std::vector<ControlEntry> WizardHostControls();
std::vector<ControlEntry> WizardFolderControls();
std::vector<ControlEntry> WizardDefaultPagesControls();
std::vector<ControlEntry> WizardPluginsControls();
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

struct WizardNameHandles {
  QLabel* page = nullptr;
  QLineEdit* name = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardHostHandles {
  QLabel* page = nullptr;
  QLineEdit* host = nullptr;
  QLineEdit* port = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardFolderHandles {
  QLabel* page = nullptr;
  QLineEdit* folder = nullptr;
  QPushButton* browse = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardDefaultPagesHandles {
  QLabel* page = nullptr;
  QLineEdit* default_pages = nullptr;
  void Bind(ControlBinder& bind);
};

struct WizardPluginsHandles {
  QLabel* page = nullptr;
  QCheckBox* allow_plugins = nullptr;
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

// What the five input pages share: the page is moved to the main frame's left edge under the
// header, and a page with a check refuses with its step's message.
class WizardInputPage : public NewSitePage {
 public:
  void Show(const NewSiteFields& fields, bool move_focus) override;
  void Hide() override;
  bool ValidatePage(const NewSiteFields& fields) override;
  void FocusInput() override;

 protected:
  struct Step {
    int number;  // the wizard's step, which picks the check of CheckWizardStep
    const char* title;
    const char* description;
  };
  WizardInputPage(QWidget* wizard, WizardHeader& header, double dpi_factor, Step step);
  // The wizard's window, which owns the page's boxes and its message boxes.
  QWidget* Wizard() const { return wizard_; }
  virtual QWidget* Page() const = 0;
  virtual QWidget* Input() const = 0;

 private:
  QWidget* wizard_;
  WizardHeader& header_;
  double dpi_factor_;
  Step step_;
};

class WizardNamePage : public WizardInputPage {
 public:
  WizardNamePage(QWidget* wizard, WizardHeader& header, double dpi_factor);
  void ReadFields(NewSiteFields& fields) const override;

 private:
  QWidget* Page() const override;
  QWidget* Input() const override;
  WizardNameHandles controls_;
};

class WizardHostPage : public WizardInputPage {
 public:
  WizardHostPage(QWidget* wizard, WizardHeader& header, double dpi_factor);
  void ReadFields(NewSiteFields& fields) const override;

 private:
  QWidget* Page() const override;
  QWidget* Input() const override;
  WizardHostHandles controls_;
};

class WizardFolderPage : public WizardInputPage {
 public:
  // The browse button starts at the installation folder.
  WizardFolderPage(QWidget* wizard, WizardHeader& header, double dpi_factor, const QString& program_folder);
  void ReadFields(NewSiteFields& fields) const override;

 private:
  QWidget* Page() const override;
  QWidget* Input() const override;
  void BrowseWizardFolder();

  QString program_folder_;
  WizardFolderHandles controls_;
};

class WizardDefaultPagesPage : public WizardInputPage {
 public:
  WizardDefaultPagesPage(QWidget* wizard, WizardHeader& header, double dpi_factor);
  void ReadFields(NewSiteFields& fields) const override;

 private:
  QWidget* Page() const override;
  QWidget* Input() const override;
  WizardDefaultPagesHandles controls_;
};

class WizardPluginsPage : public WizardInputPage {
 public:
  WizardPluginsPage(QWidget* wizard, WizardHeader& header, double dpi_factor);
  void ReadFields(NewSiteFields& fields) const override;

 private:
  QWidget* Page() const override;
  QWidget* Input() const override;
  WizardPluginsHandles controls_;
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
