// MappingsPage ("映射"): the MIME list on the left (group box `分组框1`), the handler mappings on
// the right (group box `分组框2`).
#pragma once

#include "manager/ui/page.h"

namespace kovra::manager {

class MimeMappings;
class HandlerMappingsPanel;

class MappingsPage : public ManagerPage {
 public:
  MappingsPage(ManagerContext& context, QWidget* page);
  // LoadHandlerMappingList, then LoadMimeList, as the start-up fills them.
  void Fill() override;

  MimeMappings& mime() { return *mime_; }
  HandlerMappingsPanel& handlers() { return *handlers_; }

 private:
  MimeMappings* mime_;              // owned by the page widget
  HandlerMappingsPanel* handlers_;  // owned by the page widget
};

}  // namespace kovra::manager
