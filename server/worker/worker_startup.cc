#include "server/worker/worker_startup.h"

namespace kovra {

void RunWorker() {}

}  // namespace kovra
