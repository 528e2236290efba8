"""A worker started as root starts its CGI programs through its program launcher: a root process of its
own, child of the worker, whose children the programs are. The programs run with every id the
programs' account's; a program the plug-in ends, and every program once the worker ends, is gone with
what it started."""

import os
import pwd
import socket
import unittest

from kovra_harness import Installation, RawClient, free_port, program_launcher, wait_until

SLEEPING_CGI = "#!/bin/sh\necho $$ > {pids}/$QUERY_STRING.pid\nsleep 600\n"
# Answers, closes its output and goes on: the plug-in ends it once the answer is out.
CLOSING_CGI = ("#!/bin/sh\necho $$ > {pids}/$QUERY_STRING.pid\nprintf 'Content-Type: text/plain\\r\\n\\r\\ndone'\n"
               "exec >&- 2>&-\nsleep 600\n")


def status_fields(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return [int(field) for field in line.split()[1:]]
    return None


def gone(pid):
    """No such process, or a zombie its new parent has yet to reap."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def group_members(group):
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[0] != "Z" and int(fields[2]) == group:
                members.append(int(entry))
    return members


class ProgramLauncherTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the worker keeps a launcher only when it starts as root")
        try:
            self.account = pwd.getpwnam("www-data")
        except KeyError:
            self.skipTest("no www-data here")
        self.inst = Installation(sites=False)
        self.addCleanup(self.inst.cleanup)
        self.port = free_port()
        self.pids = self.inst.path("pids")
        os.makedirs(self.pids)
        os.chmod(self.pids, 0o777)
        self.inst.write("site/sleep.cgi", SLEEPING_CGI.format(pids=self.pids).encode(), mode=0o755)
        self.inst.write("site/closing.cgi", CLOSING_CGI.format(pids=self.pids).encode(), mode=0o755)
        self.inst.write_settings(LoadedPlugins="kvCGI.so", sections="[Handler]\nreg_ext=cgi\ncgi=CGI\n")
        self.inst.write_site("site.ini", "127.0.0.1", self.port, doc_root=self.inst.path("site"), run_level="Exec",
                             extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        self.worker = self.inst.start_worker(self.port)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed." in self.inst.error_log(), 30))

    def noted_pid(self, name):
        def read():
            try:
                with open(os.path.join(self.pids, f"{name}.pid")) as f:
                    return int(f.read())
            except (FileNotFoundError, ValueError):
                return None
        self.assertTrue(wait_until(lambda: read() is not None, 30), os.listdir(self.pids))
        return read()

    def sleeping_program(self, name):
        """A CGI program that waits, with a child of its own in its group."""
        client = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        self.addCleanup(client.close)
        client.sendall(f"GET /sleep.cgi?{name} HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n\r\n".encode())
        pid = self.noted_pid(name)
        self.assertTrue(wait_until(lambda: len(group_members(pid)) == 2), group_members(pid))
        return pid

    def test_programs_run_as_the_account_under_the_launcher_and_go_with_the_worker(self):
        launcher = program_launcher(self.worker.pid)
        self.assertIsNotNone(launcher, self.inst.error_log())
        self.assertEqual(status_fields(launcher, "Uid"), [0] * 4)
        self.assertNotIn("program launcher", self.inst.error_log())

        programs = [self.sleeping_program(name) for name in ("a", "b")]
        members = [member for pid in programs for member in group_members(pid)]
        for pid in programs:
            self.assertEqual(status_fields(pid, "Uid"), [self.account.pw_uid] * 4)
            self.assertEqual(status_fields(pid, "Gid"), [self.account.pw_gid] * 4)
            self.assertNotIn(0, status_fields(pid, "Groups"))
            self.assertEqual(status_fields(pid, "PPid"), [launcher])  # not the worker
            self.assertEqual(os.getpgid(pid), pid)

        self.worker.kill()  # the worker alone, not its session
        self.worker.wait(10)
        self.assertTrue(wait_until(lambda: all(gone(pid) for pid in [launcher, *members]), 10),
                        [pid for pid in [launcher, *members] if not gone(pid)])

    def test_a_program_that_outlives_its_answer_is_ended_with_its_group(self):
        client = RawClient(self.port, timeout=30)
        self.addCleanup(client.close)
        r = client.request("GET", "/closing.cgi?c", f"127.0.0.1:{self.port}")
        self.assertEqual((r.status, r.body), (200, b"done"))
        pid = self.noted_pid("c")
        self.assertTrue(wait_until(lambda: gone(pid) and not group_members(pid)), group_members(pid))
        # The launcher goes on serving the worker.
        self.sleeping_program("d")
        self.assertIsNone(self.worker.poll())


if __name__ == "__main__":
    unittest.main()
