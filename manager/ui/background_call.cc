/*
 * Waits a given time inside a local event loop that a single-shot timer quits.
 */
#include "manager/ui/background_call.h"

#include <QTimer>

namespace kovra::manager {

void WaitWithEvents(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace kovra::manager
