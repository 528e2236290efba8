"""The service: install and remove with their texts and exit codes, and the core ("Kovra /service")
supervising the real worker, with the local service back end in a temporary state folder."""

import os
import re
import shutil
import signal
import socket
import time
import unittest

from kovra_harness import Installation, answers_200, free_port, wait_for_port, wait_until

FIRST_START = re.compile(r"\[ Core \] Initializing worker process\.\.\. PID: (\d+)\r\n")


def service_env(inst):
    env = dict(os.environ)
    env.update(KOVRA_SERVICE_BACKEND="local", KOVRA_SERVICE_STATE_DIR=inst.path("state"))
    env.pop("NOTIFY_SOCKET", None)
    return env


def messages(log):
    """The log's lines without their time stamps."""
    return [line[24:] if line[19:24] == " - - " else line for line in log.split("\r\n")[:-1]]


def process_ended(pid):
    """Gone, or a zombie that nobody reaps (an init that does not reap, in a container)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, IndexError):
        return True


def port_is_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False




class ServiceCommandsTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.cleanup)
        self.env = service_env(self.inst)

    def test_install_and_remove_twice(self):
        # (arguments, stdout, exit status: 10003 and 10004 as Linux keeps them)
        cases = [
            ("/install", b"Service installed.", 0),
            ("/install", b"[ Core ] Unable to install service. " + os.strerror(17).encode() + b"\r\n\r\n", 19),
            ("/remove", b"Service removed.", 0),
            ("/remove", b"[ Core ] Unable to remove service. " + os.strerror(2).encode() + b"\r\n\r\n", 20),
        ]
        for argument, stdout, status in cases:
            result = self.inst.run(argument, env=self.env)
            self.assertEqual(result.stdout, stdout, argument)
            self.assertEqual(result.returncode, status, argument)
        log = self.inst.error_log()
        self.assertIn(" - - [ Core ] Unable to install service. File exists\r\n\r\n\r\n", log)
        self.assertIn(" - - [ Core ] Unable to remove service. No such file or directory\r\n\r\n\r\n", log)

    def test_an_unknown_backend_is_refused(self):
        self.env["KOVRA_SERVICE_BACKEND"] = "windows"
        result = self.inst.run("/install", env=self.env)
        self.assertEqual(result.returncode, 19)
        self.assertEqual(result.stdout, b"[ Core ] Unable to install service. " + os.strerror(22).encode() + b"\r\n\r\n")


class CoreTest(unittest.TestCase):
    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.cleanup)
        # The installed command line must work from a folder whose path holds blanks.
        spaced = self.inst.root + " with blanks"
        os.rename(self.inst.root, spaced)
        self.inst.root = spaced
        self.port = free_port()
        self.inst.write_site("MyWeb.ini", "127.0.0.1", self.port)
        self.env = service_env(self.inst)
        self.assertEqual(self.inst.run("/install", env=self.env).returncode, 0)

    def start_core(self):
        return self.inst.start("/service", env=self.env)

    def worker_pids(self):
        return [int(pid) for pid in re.findall(r"PID: (\d+)\r\n", self.inst.error_log())]

    def stop_core(self, core, signal_number):
        core.send_signal(signal_number)
        self.assertEqual(core.wait(30), 0)
        self.assertEqual(messages(self.inst.error_log())[-2:],
                         ["[ Core ] Received SERVICE_CONTROL_STOP, shutting down...", "[ Core ] Shutting down..."])

    def test_the_core_serves_restarts_a_killed_worker_and_stops(self):
        core = self.start_core()
        wait_for_port(self.port, 30, core)
        self.assertTrue(wait_until(lambda: answers_200(self.port), 30))
        first = int(FIRST_START.search(self.inst.error_log()).group(1))
        self.assertEqual(messages(self.inst.error_log())[:3],
                         ["[ Core ] Kovra/0.4.6", "[ Core ] Initializing service...",
                          f"[ Core ] Initializing worker process... PID: {first}"])

        os.kill(first, signal.SIGKILL)
        restarted = re.compile(r"\[ Core \] Worker crashed\(0x89\)\. Restarting worker process\.\.\. PID: (\d+)\r\n")
        self.assertTrue(wait_until(lambda: restarted.search(self.inst.error_log()), 30), self.inst.error_log())
        second = int(restarted.search(self.inst.error_log()).group(1))
        self.assertNotEqual(second, first)
        self.assertTrue(wait_until(lambda: answers_200(self.port), 30), self.inst.error_log())

        self.stop_core(core, signal.SIGTERM)
        self.assertTrue(wait_until(lambda: process_ended(second), 10))
        self.assertTrue(wait_until(lambda: port_is_free(self.port), 10))
        self.assertEqual(self.inst.error_log().count("Worker crashed"), 1)

    def test_ctrl_c_stops_the_core_and_its_worker(self):
        core = self.start_core()
        wait_for_port(self.port, 30, core)
        worker = self.worker_pids()[0]
        self.stop_core(core, signal.SIGINT)
        self.assertTrue(wait_until(lambda: process_ended(worker), 10))
        self.assertTrue(wait_until(lambda: port_is_free(self.port), 10))

    def test_removing_a_running_service_stops_it(self):
        core = self.start_core()
        wait_for_port(self.port, 30, core)
        worker = self.worker_pids()[0]
        result = self.inst.run("/remove", env=self.env)
        self.assertEqual((result.stdout, result.returncode), (b"Service removed.", 0))
        self.assertEqual(core.wait(30), 0)
        self.assertEqual(messages(self.inst.error_log())[-2:],
                         ["[ Core ] Received SERVICE_CONTROL_STOP, shutting down...", "[ Core ] Shutting down..."])
        self.assertTrue(wait_until(lambda: process_ended(worker), 10))

    def test_a_second_core_gives_up_at_once(self):
        core = self.start_core()
        wait_for_port(self.port, 30, core)
        second = self.inst.run("/service", env=self.env)
        self.assertEqual(second.returncode, 0)
        self.assertIn(b"Kovra: the service cannot run in this process: another process runs it\n", second.stderr)
        self.assertIsNone(core.poll())
        self.assertTrue(answers_200(self.port))
        self.assertEqual(len(self.worker_pids()), 1)
        self.stop_core(core, signal.SIGTERM)

    def test_a_killed_core_takes_its_worker_along(self):
        core = self.start_core()
        wait_for_port(self.port, 30, core)
        worker = self.worker_pids()[0]
        core.kill()
        core.wait(10)
        self.assertTrue(wait_until(lambda: process_ended(worker), 10))


PLUGIN_DIR = os.environ.get("KOVRA_TEST_PLUGIN_DIR", "")


@unittest.skipUnless(PLUGIN_DIR, "needs the test plug-ins")
class WorkerFailingAtStartTest(unittest.TestCase):
    def test_restarts_are_spaced_out_and_a_stop_ends_the_pause(self):
        # A plug-in that crashes the worker while it loads: every worker ends during its start-up.
        inst = Installation()
        self.addCleanup(inst.cleanup)
        shutil.copy(os.path.join(PLUGIN_DIR, "test_crash_on_load.so"), inst.path("Plugins"))
        inst.write_settings(LoadedPlugins="test_crash_on_load.so")
        inst.write_site("MyWeb.ini", "127.0.0.1", free_port())
        env = service_env(inst)
        self.assertEqual(inst.run("/install", env=env).returncode, 0)
        core = inst.start("/service", env=env)

        pause = "[ Core ] Worker ended during start-up. Restarting worker process in "
        self.assertTrue(wait_until(lambda: pause + "8 s..." in inst.error_log(), 60), inst.error_log())
        lines = [re.sub(r"\(0x[0-9A-F]+\)|PID: \d+", "", line) for line in messages(inst.error_log())
                 if line.startswith(("[ Core ] Init", "[ Core ] Worker"))]
        restarted = "[ Core ] Worker crashed. Restarting worker process... "
        self.assertEqual(lines, ["[ Core ] Initializing service...", "[ Core ] Initializing worker process... ",
                                 pause + "1 s...", restarted, pause + "2 s...", restarted, pause + "4 s...",
                                 restarted, pause + "8 s..."])

        stopped_at = time.monotonic()
        core.send_signal(signal.SIGTERM)
        self.assertEqual(core.wait(30), 0)
        self.assertLess(time.monotonic() - stopped_at, 6, "the stop waited out the pause")
        self.assertEqual(messages(inst.error_log())[-2:],
                         ["[ Core ] Received SERVICE_CONTROL_STOP, shutting down...", "[ Core ] Shutting down..."])
        self.assertEqual(inst.error_log().count("Worker crashed"), 3)


class NoSiteTest(unittest.TestCase):
    def test_a_worker_without_sites_ends_the_service_with_10007(self):
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        core = inst.start("/service", env=service_env(inst))
        self.assertEqual(core.wait(60), 0)
        log = inst.error_log()
        self.assertEqual(log.count("Code: 10007"), 1, log)
        self.assertTrue(log.endswith(" - - [ Core ] Unable to restart worker. Terminated. Code: 10007\r\n"), log)
        self.assertEqual(len(FIRST_START.findall(log)), 1)
        self.assertNotIn("Worker crashed", log)


if __name__ == "__main__":
    unittest.main()
