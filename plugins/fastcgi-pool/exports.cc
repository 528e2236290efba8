// The entries of Kovra_FPM.so.
#include "plugins/common/plugin_exports.h"
#include "plugins/fastcgi-pool/process_pool.h"

// Exports the pool's describe, init and request functions as the library's plug-in entry points.
KOVRA_DEFINE_PLUGIN_EXPORTS(kovra::plugins::pool::GetFpmPluginDesc, kovra::plugins::pool::InitFpmPlugin,
                            kovra::plugins::pool::FpmPluginProc)
