// The account a worker started as root serves under.
#pragma once

#include <optional>

#include "platform/process_account.h"

namespace kovra {

// The worker's own account "kovra", made as a system account when missing and put in the programs'
// group www-data, so that the worker serves what its programs made readable to their group. When it
// cannot be had, error.log says why and the programs' account (www-data, else nobody) stands in for
// it; nullopt when that one is missing too. Needs root; start-up only (it may run the account tools).
std::optional<platform::Account> FindOrMakeWorkerAccount();

}  // namespace kovra
