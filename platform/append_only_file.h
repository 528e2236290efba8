// Opening a log for appending without being led elsewhere: what runs as root appends only to the
// regular file that is really there.
#pragma once

#include <fcntl.h>

#include <string>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::platform {

// Opens name (relative to folder, or AT_FDCWD and a path) for appending, creating it with mode 0644
// when missing. A symbolic link is never followed, and what was opened must be a regular file with
// one name only: a FIFO, a device, a folder or a second (hard) link to some other file is refused.
// Never waits (a FIFO is refused, not waited on). Failed with what was refused or could not be
// opened, name included.
StatusOr<UniqueFd> OpenAppendOnlyFile(int folder, const std::string& name);

}  // namespace kovra::platform
