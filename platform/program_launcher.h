// The program launcher: a small process that stays root while the worker gives root up, and starts
// the plug-ins' outside programs (CGI programs, FastCGI back ends) under the programs' account for
// it. The worker never gets the right to change its account or to signal another account's process;
// the launcher only ever starts its own children as that one account, signals them while they are
// its unreaped children, and reports how they ended.
//
// Who starts it: the worker, while it is still root and before it loads its plug-ins, with
// StartProgramLauncher. The launcher is the server program executed again with
// kProgramLauncherArgument (a clean, single-threaded process), its end of an anonymous socket pair as
// descriptor 3. It finds the programs' account itself at its start ("www-data", else "nobody"); no
// message can name another account, a user id or a file to open.
//
// How plug-ins find it: the worker's end of the socket pair stays open (close-on-exec) for the
// worker's life, and its number is published in the worker's environment variable
// kProgramLauncherVariable before any plug-in is loaded. Plug-ins are separate shared objects with
// copies of this layer of their own, so a global would not reach them; the environment does.
// ProgramLauncherSocket reads it. Programs never get the variable (LauncherProgram and the plug-ins'
// program starter leave it out of any environment they pass on).
//
// How it ends: with the worker. It gets SIGTERM when the thread that started it ends
// (PR_SET_PDEATHSIG) and notices the close of the worker's end; either way it kills the process group
// of every program it started and exits.
//
// The exchange, all over SOCK_SEQPACKET sockets (program_launcher_protocol.h): the worker sends one
// start message per program on the shared socket with four descriptors (standard input, output,
// error, and its own new channel for that program); the launcher answers on the channel with the
// process id or the error number, later writes the program's wait status there when it has reaped
// it. The worker writes "kill" on the channel to kill the program's group, or "release" to leave the
// program to the launcher; closing the channel kills the group and the launcher forgets the program.
// When a program ends, what is left of its group (processes it started and left running) is killed
// before the program is reaped, since the group's number may name another group afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/status.h"
#include "platform/unique_fd.h"

namespace kovra::platform {

// The argument that makes the server program run as the launcher, on the descriptor 3 it inherits.
// Neither a mode switch nor part of one.
inline constexpr const char kProgramLauncherArgument[] = "--program-launcher";
// The worker's environment variable that holds the number of its end of the launcher's socket.
inline constexpr const char kProgramLauncherVariable[] = "KOVRA_PROGRAM_LAUNCHER";

// Worker side, at start-up. Starts the launcher from this process's own executable and publishes its
// socket (kProgramLauncherVariable). Needs root; call it from a thread that lives as long as the
// process (the launcher ends with that thread), before plug-ins are loaded. Failed with the reason
// when no launcher runs (it could not be executed, or it found no programs' account or refused to
// serve); programs are then started directly.
Status StartProgramLauncher();

// The published launcher socket, or -1 when this process has none. Any thread.
int ProgramLauncherSocket();

// Whether an environment entry ("NAME=value") is the launcher's variable, which no program gets.
bool IsProgramLauncherEntry(const std::string& entry);

// What to start. path is absolute: the launcher searches nothing.
struct LauncherStart {
  std::string path;
  std::vector<std::string> arguments;    // arguments[0] included
  std::vector<std::string> environment;  // the program's whole environment, "NAME=value" entries
  std::string working_directory;         // absolute; empty keeps the launcher's ("/")
  // The caller's descriptors that become the program's 0, 1 and 2; the caller keeps and closes them.
  int standard_descriptors[3] = {-1, -1, -1};
};

// One program started through the launcher: a child of the launcher, not of the caller, so the
// caller neither signals nor reaps it itself. Move-only; destroying the object (or Close) closes the
// channel, and the launcher then kills the program's process group. One owner thread at a time.
class LauncherProgram {
 public:
  LauncherProgram() = default;
  ~LauncherProgram() = default;
  LauncherProgram(LauncherProgram&& other) noexcept
      : channel_(std::move(other.channel_)), process_id_(std::exchange(other.process_id_, 0)) {}
  LauncherProgram& operator=(LauncherProgram&& other) noexcept {
    if (this != &other) {
      channel_ = std::move(other.channel_);
      process_id_ = std::exchange(other.process_id_, 0);
    }
    return *this;
  }
  LauncherProgram(const LauncherProgram&) = delete;
  LauncherProgram& operator=(const LauncherProgram&) = delete;

  // Starts the program through the launcher at launcher_socket. Ok when it runs; otherwise failed
  // with the error number the launcher reports (missing or non-executable program, working
  // directory, the drop to the account), E2BIG for a start larger than the launcher takes, or EPIPE
  // when the launcher is gone; nothing runs then.
  Status Start(int launcher_socket, const LauncherStart& start);

  // The program's process id; 0 when there is none.
  pid_t Id() const { return process_id_; }
  // Readable when the launcher has written something (the program's end): poll it, then call
  // WaitForExit. -1 when there is no program.
  int EndDescriptor() const { return channel_.get(); }

  // SIGKILL to the program's process group, unless the launcher has reaped it already.
  void Kill();
  // Waits up to timeout for the launcher's report of the program's end: its wait status, or
  // nullopt when it still runs (or there is no program). A launcher that is gone took its programs
  // along: the status of a SIGKILL. Afterwards the object holds no program.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  // Leaves the program to the launcher, which lets it run until it ends or the worker ends, and
  // reaps it. Its process id (0 when there is none); the object holds no program.
  pid_t Release();
  // Closes the channel: the launcher kills the program's group (unless released) and forgets it.
  void Close();

 private:
  UniqueFd channel_;
  pid_t process_id_ = 0;
};

// Launcher side: the launcher process's whole life, serving the worker at worker_socket (a
// SOCK_SEQPACKET socket whose peer is this process's parent). Never returns: exits with 0 when the
// worker ended, 1 when it cannot serve (not root, no programs' account, a socket that is no such
// peer).
[[noreturn]] void RunProgramLauncher(int worker_socket);

}  // namespace kovra::platform
