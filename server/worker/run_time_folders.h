// The folders of the installation the worker writes in: WebLogs (root's; the access logs are opened
// there before the worker leaves root and kept), WebCache and UploadTemp (the worker's account's).
//
// What runs as root never creates, opens, chowns or removes a path inside a folder an unprivileged
// account may write, and never follows a link there: every step below starts from the installation
// folder, which must be out of those accounts' reach, and opens its folders without following a link.
#pragma once

#include "platform/process_account.h"
#include "platform/unique_fd.h"

namespace kovra {

// WebLogs, open as a folder (none, after a line in error.log, when it cannot be had). Under root a
// WebLogs that an unprivileged account may write (an earlier worker gave it away) is made root's
// again first, so no one but root can put a name in it.
platform::UniqueFd OpenLogFolder();

// Makes account the owner of WebCache and UploadTemp, each with mode 0700; WebCache is made when
// missing, as the gzip cache would make it again at run time. Needs root.
void GiveRunTimeFolders(const platform::Account& account);

}  // namespace kovra
