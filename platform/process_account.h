// The account a process runs under: finding the unprivileged account that the worker serves under and
// that the plug-ins' programs run under, and moving a root process to it for good.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace kovra::platform {

// An account of the system as the account database gives it.
struct Account {
  std::string name;
  uid_t user_id = 0;
  gid_t group_id = 0;
  // Every group the account belongs to, its own group included.
  std::vector<gid_t> supplementary_groups;
};

// The account named name; nullopt when the account database has none. Start-up only, as below.
std::optional<Account> FindAccount(const std::string& name);

// The id of the group named name; nullopt when the group database has none.
std::optional<gid_t> FindGroupId(const std::string& name);

// Whether account belongs to the group with that id (as its own group or another).
bool BelongsToGroup(const Account& account, gid_t group_id);

// The worker's own account, which none of the programs it starts runs under.
inline constexpr const char* kWorkerAccountName = "kovra";

// The account of the programs that plug-ins start: "www-data", else "nobody"; nullopt when neither
// exists. The worker serves under it too when its own account cannot be had. Reads the account
// database (which may ask a name service), so it belongs to start-up, not to a request. Any thread.
std::optional<Account> FindServiceAccount();

// The name of that account for a line that says none was found.
inline constexpr const char* kServiceAccountNamesText = "www-data or nobody";

// Whether account may write in the folder that info describes: it owns it (and so may give itself the
// right), its groups have the right, or everyone has.
bool AccountMayWrite(const Account& account, const struct stat& info);

// Whether any account this system runs unprivileged code under (the worker's, the programs') may
// write in the folder that info describes. What runs as root never creates, opens, chowns or removes
// a path inside such a folder.
bool UnprivilegedAccountMayWrite(const struct stat& info);

// Whether the calling thread's real, effective and saved user and group ids are all the account's.
bool RunsAs(const Account& account);

// Moves the whole process, every thread of it, to account for good: the supplementary groups
// first, then the real, effective and saved group ids, then the user ids; then it checks that user id
// 0 cannot be taken back. Needs root (effective user id 0). Afterwards the process is not dumpable:
// no core file, and programs running under the same account cannot attach to it or read its memory.
//
// A parent-death signal the process had is armed again afterwards, whether or not the change
// succeeded (any change of credentials clears it); when the parent ended meanwhile, the signal is
// raised at once, as the parent's end would have raised it.
//
// Failed with the step that failed and the system's error number. A failure can leave the groups
// changed, but never a process that gave up user id 0 only in part: either every user id is the
// account's and 0 cannot be regained, or the process still holds user id 0 (a failed check can put
// it back) and the status is failed.
//
// Call it when no other thread of the process changes credentials or the parent-death signal.
Status SwitchProcessAccount(const Account& account);

}  // namespace kovra::platform
