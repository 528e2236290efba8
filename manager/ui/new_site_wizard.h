// NewSiteWizard: creates a site in five input steps, a summary and the site file it writes.
#pragma once

#include <QDialog>

#include <memory>
#include <vector>

#include "manager/core/site_wizard.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/new_site_wizard_pages.h"
#include "manager/ui/window_table.h"

class QCloseEvent;

namespace kovra::manager {

// The whole window: its pages' parts of the table in the order they are built.
const WindowTable& NewSiteWizardTable();

// A stack of pages under one row of buttons, as the window's table places them: the forward button
// asks the page shown to validate itself before the next one shows (or, on the last page, before
// the wizard closes).
class NewSiteWizard : public QDialog {
  Q_OBJECT

 public:
  NewSiteWizard(ManagerContext& context, QWidget* owner);
  ~NewSiteWizard() override;

  // `WizardStep`: the page shown; 0 welcome, 1 to 5 the input pages, 6 the finish page.
  int step() const { return step_; }

  // Escape and the window's close box ask first; the wizard closes only through a confirmed cancel
  // or a successful finish.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void WizardForward();
  void WizardBack();
  void CancelWizard();
  void ShowStep(int target, bool move_focus);
  NewSiteFields Fields() const;

  ManagerContext& context_;
  std::unique_ptr<WizardHeader> header_;
  std::vector<std::unique_ptr<NewSitePage>> pages_;  // by step
  WizardButtonHandles buttons_;
  int step_ = 0;
};

}  // namespace kovra::manager
