// Making a system account the way Debian packages make theirs, with the system's own tools.
#pragma once

#include <string>

#include "platform/status.h"

namespace kovra::platform {

// Makes the system account name with a group of the same name, no home folder (/nonexistent) and no
// shell (/usr/sbin/nologin), through adduser (else useradd). Needs root. An account that exists
// already, made meanwhile by another process too, is left as it is and counts as made. Failed with
// the tool and how it ended; what the tool printed is not kept.
Status MakeSystemAccount(const std::string& name);

// Adds the account name to the group group (adduser, else usermod). Needs root.
Status AddAccountToGroup(const std::string& name, const std::string& group);

}  // namespace kovra::platform
