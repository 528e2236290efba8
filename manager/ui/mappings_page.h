// MappingsPage ("映射"): the MIME list on the left (group box `分组框1`), the handler mappings on
// the right (group box `分组框2`).
#pragma once

#include "manager/ui/page.h"

class QPushButton;
class QTreeWidget;

namespace kovra::manager {

class ControlBinder;
class MappingPanel;

// The page's controls that its code uses, bound once after the page is built.
struct MappingsPageHandles {
  QTreeWidget* mime_list = nullptr;
  QPushButton* mime_add = nullptr;
  QPushButton* mime_remove = nullptr;
  QTreeWidget* handler_list = nullptr;
  QPushButton* handler_add = nullptr;
  QPushButton* handler_remove = nullptr;

  void Bind(ControlBinder& bind);
};

class MappingsPage : public ManagerPage {
 public:
  explicit MappingsPage(const PageSetup& setup);
  // LoadHandlerMappingList, then LoadMimeList, as the start-up fills them.
  void Fill() override;

  MappingPanel& mime() { return *mime_; }
  MappingPanel& handlers() { return *handlers_; }

 private:
  MappingPanel* mime_;      // owned by the page widget
  MappingPanel* handlers_;  // owned by the page widget
};

}  // namespace kovra::manager
