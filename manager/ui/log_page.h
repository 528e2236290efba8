// The log page: error.log as a list of time, source and text, reloaded every 30 seconds on a thread
// of its own and on demand, and emptied on request.
#pragma once

#include "manager/ui/page.h"
