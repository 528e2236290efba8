#include "server/startup/process_globals.h"

namespace kovra {

ProcessGlobals g_process;

}  // namespace kovra
