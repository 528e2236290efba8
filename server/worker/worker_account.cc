/*
 * Makes or finds the worker's own account, puts it in the programs' group, and falls back to the
 * programs' account when the result is missing, root's or the programs' own. IsUsable is checked
 * after the account is made and again after the group change, since the account is looked up anew
 * each time.
 */
#include "server/worker/worker_account.h"

#include <string>

#include "platform/system_account.h"
#include "server/log/error_log.h"

namespace kovra {
namespace {

constexpr char kProgramsGroup[] = "www-data";

// The worker's account must be one that no program runs under, and no root's.
bool IsUsable(const std::optional<platform::Account>& account) {
  const std::optional<platform::Account> programs = platform::FindServiceAccount();
  // Rejects a missing account, user id 0, or the programs' account's user id; when no programs'
  // account exists, only the first two apply.
  return account && account->user_id != 0 && (!programs || programs->user_id != account->user_id);
}

}  // namespace

std::optional<platform::Account> FindOrMakeWorkerAccount() {
  const std::string name = platform::kWorkerAccountName;
  // The result only shapes the log line: an account that already exists passes even when making it
  // fails.
  const platform::Status made = platform::MakeSystemAccount(name);
  std::optional<platform::Account> account = platform::FindAccount(name);
  if (!IsUsable(account)) {
    const std::optional<platform::Account> programs = platform::FindServiceAccount();
    WriteErrorLog("[Worker] Unable to make the account " + name + " (" +
                  (made.ok() ? "it is root's or the programs' account" : made.ToString()) + "): the worker " +
                  (programs ? "serves as " + programs->name + ", as its programs do." : "has no account of its own."));
    return programs;
  }
  const std::optional<gid_t> programs_group = platform::FindGroupId(kProgramsGroup);
  if (programs_group && !platform::BelongsToGroup(*account, *programs_group)) {
    if (const platform::Status added = platform::AddAccountToGroup(name, kProgramsGroup); !added.ok()) {
      WriteErrorLog("[Worker] Unable to add the account " + name + " to the group " + kProgramsGroup + " (" +
                    added.ToString() + "): files that the programs made readable to their group only are refused.");
    }
    // Looked up anew after the group change; if that lookup is no longer usable, the programs'
    // account stands in without a log line.
    account = platform::FindAccount(name);
    if (!IsUsable(account)) return platform::FindServiceAccount();
  }
  return account;
}

}  // namespace kovra
