// What an account may do with a path, asked of the kernel as that account would ask: modes, access
// control lists and security modules all count, as they will when the account opens the path.
#pragma once

#include <string>

#include "platform/process_account.h"
#include "platform/status.h"

namespace kovra::platform {

// The account the calling process runs as: its effective user and group ids and its groups, named
// as the account database names the user id (the id in decimal when it has no entry). Any thread.
Account CurrentAccount();

// Whether account may access path with mode (access(2)'s R_OK, W_OK, X_OK or F_OK, combined): ok,
// or failed with the system's error number (EACCES when a folder on the way or the path itself
// refuses it, ENOENT when it is missing). A caller with user id 0 asks in a short-lived child that
// takes the account's groups and ids; any other caller can only ask for itself, and does, whatever
// account says. Failed with EPERM, "take the account's ids", when the child could not take them.
//
// Forks: for start-up, not for a request. Any thread; the child allocates nothing: it changes its
// ids, asks, and ends with _exit.
Status CheckAccountAccess(const Account& account, const std::string& path, int mode);

}  // namespace kovra::platform
