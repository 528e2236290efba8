/*
 * Turns a pool launch into a generic program launch: the listening socket becomes standard input,
 * /dev/null becomes standard output, and the caller's error descriptor or /dev/null becomes
 * standard error.
 */
#include "plugins/fastcgi-pool/pool_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace kovra::plugins::pool {

platform::Status StartPoolProgram(const PoolProgramLaunch& launch, ProgramProcess& started) {
  // Whatever started still holds is ended first.
  started.KillAndReap();
  const platform::UniqueFd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return platform::Status::FromErrno("open /dev/null");
  ProgramLaunch program_launch;
  program_launch.arguments = launch.arguments;
  program_launch.environment = launch.environment;
  program_launch.working_directory = launch.working_directory;
  program_launch.standard_input = launch.listen_socket;
  program_launch.standard_output = null_device.get();
  // A negative error_output, as from a relay without a pipe, discards error output too.
  program_launch.standard_error = launch.error_output >= 0 ? launch.error_output : null_device.get();
  program_launch.account = launch.account;
  program_launch.dies_with_starting_thread = true;
  return started.Start(program_launch);
}

}  // namespace kovra::plugins::pool
