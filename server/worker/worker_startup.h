// The worker process: loads the configuration, starts one server per listening port, loads the
// plug-ins, then serves on the network threads.
#pragma once

namespace kovra {

struct WorkerContext;

// Builds worker, which must outlive its servers. Returns when every server has started and the
// plug-ins are loaded, and, in a worker started as root, once the process serves as its own account
// (see worker_account.h); ends the process on failure.
void RunWorker(WorkerContext& worker);

}  // namespace kovra
