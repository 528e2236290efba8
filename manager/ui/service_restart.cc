/*
 * Formats a failed service action's reason as an extra line for logs and boxes.
 */
#include "manager/ui/service_restart.h"

namespace kovra::manager {

QString ServiceFailureReasonLine(const platform::Status& failed) {
  return failed.what().empty() ? QString() : "\r\n原因：" + QString::fromStdString(std::string(failed.what()));
}

}  // namespace kovra::manager
