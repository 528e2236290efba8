// UpdatePage: the program's version, the published version the update check found, and the links
// to the update window and the updater. Its fill step starts the check (once per run).
#pragma once

#include "manager/ui/page.h"
