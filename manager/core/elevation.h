// Whether the program runs with administrator rights, and how it asks for them: root is elevated;
// anyone else may run the program again through pkexec.
//
// KOVRA_MANAGER_ELEVATION decides the question instead (for tests): "elevated" counts as elevated;
// "refused" as not elevated with every request for rights refused; "ask:<program>" as not elevated,
// with <program> run in place of pkexec (with the same arguments) to ask.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::manager {

enum class ElevationOverride { kNone, kElevated, kRefused, kAsk };

ElevationOverride ElevationOverrideFromEnvironment();

bool IsProcessElevated();

// The variable that tells an elevated copy where the copy that asked for rights waits to hear that
// it runs (a local socket's path).
inline constexpr char kElevatedStartNoticeVariable[] = "KOVRA_MANAGER_STARTED_NOTICE";

// The argument vector that runs executable_path again with rights: pkexec, then "env" with the
// display variables the new instance needs to reach this desktop (and kElevatedStartNoticeVariable
// when start_notice is not empty), then the program. Empty optional when the request is impossible
// (pkexec missing) or refused by the override.
std::optional<std::vector<std::string>> ElevatedRelaunchCommand(const std::string& executable_path,
                                                                const std::string& start_notice = "");

// pkexec ends with 126 when the request was dismissed or not authorised and 127 when authentication
// failed; any other status is the elevated program's own.
bool ElevatedRelaunchAccepted(int pkexec_exit_status);

}  // namespace kovra::manager
