#include "server/config/process_globals.h"

namespace kovra {

ProcessGlobals g_process;

}  // namespace kovra
