#include "manager/ui/certificates_page.h"

namespace kovra::manager {

std::vector<ControlSpec> CertificatesPageControls() { return {}; }

std::unique_ptr<ManagerPage> CreateCertificatesPage(ManagerContext&, QWidget*) {
  return std::make_unique<ManagerPage>();
}

}  // namespace kovra::manager
