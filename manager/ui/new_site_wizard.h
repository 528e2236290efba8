// NewSiteWizard: creates a site in five input steps, a summary and the site file it writes.
#pragma once

#include <QDialog>

#include "manager/core/site_wizard.h"
#include "manager/ui/manager_context.h"
#include "manager/ui/window_table.h"

class QCloseEvent;

namespace kovra::manager {

const WindowTable& NewSiteWizardTable();

class NewSiteWizard : public QDialog {
  Q_OBJECT

 public:
  NewSiteWizard(ManagerContext& context, QWidget* owner);

  // `WizardStep`: 0 welcome, 1 to 5 the input pages, 6 the finish page.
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
  void BrowseWizardFolder();
  void ShowInputPage(int target, bool move_focus = true);
  void ShowFinishPage();
  void Finish();
  NewSiteFields Fields() const;

  ManagerContext& context_;
  int step_ = 0;
};

}  // namespace kovra::manager
