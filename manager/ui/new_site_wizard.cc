/*
 * Runs the new-site wizard as one modal dialog built from a single table. It holds a stack of
 * pages under a shared header and a row of Back, Forward and Cancel buttons. A page's position in
 * pages_ is its step number. Each move hides every other page and shows the target with the fields
 * gathered from all pages. Forward lets a page block the move by failing validation. Every way of
 * closing the wizard goes through CancelWizard's confirmation, except a finish.
 */
#include "manager/ui/new_site_wizard.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "manager/ui/message_box.h"
#include "manager/ui/window_builder.h"

namespace kovra::manager {
namespace {

constexpr char kForwardCaption[] = "下一步(&N) >";
constexpr char kFinishCaption[] = "完成(&F)";

}  // namespace

// The table is assembled once and appended in the order the pages are built: welcome, header, each
// input page, finish and then the buttons.
const WindowTable& NewSiteWizardTable() {
  static const WindowTable table = [] {
    WindowTable whole{"AFX_KOVRA_NEWSITE_WIZARD", "新建网站向导", 503, 375, {}};
    const auto add = [&whole](const std::vector<ControlEntry>& part) {
      whole.controls.insert(whole.controls.end(), part.begin(), part.end());
    };
    add(WizardWelcomeControls());
    add(WizardHeaderControls());
    for (const WizardInputPageEntry& page : WizardInputPages()) add(WizardInputControls(page));
    add(WizardFinishControls());
    add(WizardButtonControls());
    return whole;
  }();
  return table;
}

NewSiteWizard::NewSiteWizard(ManagerContext& context, QWidget* owner) : QDialog(owner), context_(context) {
  setModal(true);
  BuildWindow(this, NewSiteWizardTable(), context_.dpi_factor);
  // The wizard's working area is 498 x 350 at 96 dpi, a little less than its design frame.
  const QSize size(Scaled(498, context_.dpi_factor), Scaled(350, context_.dpi_factor));
  setFixedSize(size);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->geometry();
    // Only the primary screen's size is used. For example, a 498 x 350 window on a 1920 x 1080
    // screen lands at (711, 365).
    move((area.width() - size.width()) / 2, (area.height() - size.height()) / 2);
  }
  // Texts of the tables keep their CR LF; labels break lines at LF alone.
  for (QLabel* label : findChildren<QLabel*>()) {
    label->setText(label->text().replace("\r\n", "\n"));
    label->setWordWrap(true);
  }

  // The pages are pushed in step order, welcome first and finish last, so the index into pages_
  // equals the step number.
  header_ = std::make_unique<WizardHeader>(this);
  const double dpi = context_.dpi_factor;
  pages_.push_back(std::make_unique<WizardWelcomePage>(this, *header_));
  for (const WizardInputPageEntry& entry : WizardInputPages())
    pages_.push_back(std::make_unique<WizardInputPage>(this, *header_, dpi, entry, context_.program_folder));
  pages_.push_back(std::make_unique<WizardFinishPage>(this, *header_, context_));

  buttons_ = BindControls<WizardButtonHandles>(this, WizardButtonControls());
  buttons_.line->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  connect(buttons_.forward, &QPushButton::clicked, this, [this] { WizardForward(); });
  connect(buttons_.back, &QPushButton::clicked, this, [this] { WizardBack(); });
  connect(buttons_.cancel, &QPushButton::clicked, this, [this] { CancelWizard(); });
  buttons_.forward->setDefault(true);
  buttons_.forward->setFocus();
}

NewSiteWizard::~NewSiteWizard() = default;

NewSiteFields NewSiteWizard::Fields() const {
  NewSiteFields fields;
  for (const auto& page : pages_) page->ReadFields(fields);
  return fields;
}

// Every page other than the target is hidden before the target is shown, so only one page is
// visible at a time. The target receives Fields(), which is read from every page, including ones
// not yet visited.
void NewSiteWizard::ShowStep(int target, bool move_focus) {
  for (int step = 0; step < static_cast<int>(pages_.size()); ++step) {
    if (step != target) pages_[step]->Hide();
  }
  pages_[target]->Show(Fields(), move_focus);
  const bool welcome = target == 0;
  buttons_.back->setEnabled(!welcome);
  buttons_.back->setVisible(!welcome);
  if (welcome) {
    buttons_.back->setDefault(false);
    buttons_.forward->setDefault(true);
  }
  // Only the last page turns Forward into "完成(&F)".
  const bool last = target + 1 == static_cast<int>(pages_.size());
  buttons_.forward->setText(last ? kFinishCaption : kForwardCaption);
  step_ = target;
}

// Validation runs on the page shown; on the last page a passing check accepts the dialog instead
// of moving on.
void NewSiteWizard::WizardForward() {
  if (!pages_[step_]->ValidatePage(Fields())) return;
  if (step_ + 1 == static_cast<int>(pages_.size())) {
    accept();
  } else {
    ShowStep(step_ + 1, true);
  }
}

void NewSiteWizard::WizardBack() {
  if (step_ == 0) return;
  const int target = step_ - 1;
  // Back from the summary keeps the focus where it is.
  ShowStep(target, step_ + 1 != static_cast<int>(pages_.size()));
  // Back on the welcome page, the name box keeps the focus mark for the way forward again.
  if (target == 0) pages_[1]->FocusInput();
}

// QDialog::reject is called explicitly, because reject() here is overridden to call CancelWizard
// and would otherwise recurse.
void NewSiteWizard::CancelWizard() {
  if (ShowMessage("确定要取消向导吗？\r\n注意：您所做的更改不会被保存！", MB_YESNO | MB_ICONWARNING, kWizardTitle,
                  this) == IDYES) {
    QDialog::reject();
  }
}

void NewSiteWizard::reject() { CancelWizard(); }

// The event is always ignored. A confirmed cancel has already hidden the dialog through
// QDialog::reject, and an unconfirmed one keeps it open.
void NewSiteWizard::closeEvent(QCloseEvent* event) {
  CancelWizard();
  event->ignore();
}

}  // namespace kovra::manager
