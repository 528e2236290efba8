/*
 * Installing and removing always fail with errno ENOSYS, and the dispatcher does nothing.
 */
#include <cerrno>

#include "server/service/service.h"

namespace kovra {

bool InstallService() {
  errno = ENOSYS;
  return false;
}
bool RemoveService() {
  errno = ENOSYS;
  return false;
}
void RunServiceDispatcher() {}

}  // namespace kovra
