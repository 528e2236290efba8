#include "platform/system_account.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/process_account.h"
#include "platform/process_supervision.h"

namespace kovra::platform {
namespace {

constexpr char kAdduser[] = "/usr/sbin/adduser";
constexpr char kUseradd[] = "/usr/sbin/useradd";
constexpr char kUsermod[] = "/usr/sbin/usermod";

// The account database is locked while another process changes it: the tool fails, and a later
// try succeeds.
constexpr int kTries = 5;
constexpr std::chrono::milliseconds kPauseBetweenTries{300};

bool Exists(const char* program) { return access(program, X_OK) == 0; }

// Runs the tool (no shell, its standard handles on /dev/null) with the system folders as its PATH,
// and waits for its end.
Status RunTool(const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  ChildExit ended;
  if (Status ran = RunProgram(arguments, options, &ended); !ran.ok()) return ran;
  if (ended.process_status == 0) return Status();
  return Status::Failed(0, arguments[0] + " ended with status " + std::to_string(ended.process_status));
}

// Runs the tool until done says the change is there, or the tries are spent.
template <typename Done>
Status RunUntil(const std::vector<std::string>& arguments, Done done) {
  Status ran;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPauseBetweenTries);
    ran = RunTool(arguments);
    if (done()) return Status();
  }
  return ran.ok() ? Status::Failed(0, arguments[0] + " ended well, but the change is not to be seen") : ran;
}

}  // namespace

Status MakeSystemAccount(const std::string& name) {
  const auto made = [&] { return FindAccount(name).has_value(); };
  if (made()) return Status();
  if (Exists(kAdduser)) {
    return RunUntil({kAdduser, "--system", "--group", "--no-create-home", "--home", "/nonexistent", "--shell",
                     "/usr/sbin/nologin", name},
                    made);
  }
  if (Exists(kUseradd)) {
    return RunUntil({kUseradd, "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                     "--shell", "/usr/sbin/nologin", name},
                    made);
  }
  return Status::Failed(ENOENT, std::string("find ") + kAdduser + " or " + kUseradd);
}

Status AddAccountToGroup(const std::string& name, const std::string& group) {
  const auto added = [&] {
    const std::optional<Account> account = FindAccount(name);
    const std::optional<gid_t> group_id = FindGroupId(group);
    return account && group_id && BelongsToGroup(*account, *group_id);
  };
  if (added()) return Status();
  if (Exists(kAdduser)) return RunUntil({kAdduser, name, group}, added);
  if (Exists(kUsermod)) return RunUntil({kUsermod, "--append", "--groups", group, name}, added);
  return Status::Failed(ENOENT, std::string("find ") + kAdduser + " or " + kUsermod);
}

}  // namespace kovra::platform
