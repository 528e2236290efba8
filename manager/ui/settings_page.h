// The settings page: the server-wide [Settings] values, checked and saved by "应用", and the
// buttons that open three plug-ins' own files.
#pragma once

#include "manager/ui/page.h"
