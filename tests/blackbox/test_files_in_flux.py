"""Static files that change while they are served: rewritten in place, shorter than their status
says, changed where no file notification sees it."""

import mmap
import os
import random
import re
import socket
import threading
import time
import unittest

from kovra_harness import Installation, RawClient, free_port, wait_until

# Attribute files of sysfs say 4096 bytes and hold a line: a file that always reads shorter than
# its status.
SYS_FOLDER = "/sys/kernel/mm/transparent_hugepage"
SYS_FILE = "hpage_pmd_size"
# A request that waits this long for its answer has been lost.
ANSWER_BOUND = 3


class FilesInFluxTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        cls.host = f"flux:{cls.port}"
        cls.sys_host = f"sys:{cls.port}"
        cls.inst.write_settings()
        cls.inst.write_site("Flux.ini", "flux", cls.port, doc_root=cls.inst.path("site"))
        cls.inst.write_site("Sys.ini", "sys", cls.port, doc_root=SYS_FOLDER)
        cls.mapped = cls.inst.write("site/mapped.txt", b"old bytes")
        cls.inst.start_worker(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def client(self):
        c = RawClient(self.port, timeout=ANSWER_BOUND)
        self.addCleanup(c.close)
        return c

    def access_log(self, name):
        return self.inst.read(f"WebLogs/{name}.log").decode()

    @unittest.skipUnless(os.path.isfile(os.path.join(SYS_FOLDER, SYS_FILE)), "no sysfs")
    def test_file_shorter_than_its_status_gets_500_at_once(self):
        c = self.client()
        for headers in ((), (("Accept-Encoding", "gzip"),)):
            with self.subTest(headers=headers):
                self.assertEqual(c.request("GET", f"/{SYS_FILE}", self.sys_host, headers).status, 500)
        # The same connection goes on; HEAD needs no byte of the file.
        self.assertEqual(c.request("HEAD", f"/{SYS_FILE}", self.sys_host).header("Content-Length"), "4096")
        self.assertTrue(wait_until(lambda: self.access_log("Sys").count(" 500 Internal Server Error\r\n") == 2))
        self.assertNotIn(f"GET /{SYS_FILE} 200", self.access_log("Sys"))

    def test_file_rewritten_while_served_is_never_lost(self):
        path = self.inst.write("site/flux.bin", b"x" * 1000)
        stop = threading.Event()

        def rewrite():
            # Sizes on both sides of the size that goes out in one write with its head.
            pieces = [os.urandom(4096) * n for n in (1, 4, 16, 40)]
            with open(path, "r+b", buffering=0) as f:
                while not stop.is_set():
                    os.ftruncate(f.fileno(), 0)
                    os.pwrite(f.fileno(), random.choice(pieces), 0)

        writer = threading.Thread(target=rewrite)
        writer.start()
        self.addCleanup(writer.join)
        self.addCleanup(stop.set)
        heads = {200: 0, 500: 0}
        lock = threading.Lock()
        lost = []

        def read(gzip):
            headers = (("Accept-Encoding", "gzip"),) if gzip else ()
            c, deadline = None, time.time() + 2
            while time.time() < deadline and not lost:
                c = c or RawClient(self.port, timeout=ANSWER_BOUND)
                try:
                    c.send(f"GET /flux.bin HTTP/1.1\r\nHost: {self.host}\r\n"
                           + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n")
                    while b"\r\n\r\n" not in c.buffer:
                        c._fill()
                    status = int(c.buffer.split(b" ", 2)[1])
                    with lock:
                        heads[status] += 1
                    c.read_response()
                except (socket.timeout, TimeoutError):
                    lost.append(f"no answer within {ANSWER_BOUND} s (gzip={gzip})")
                except (ConnectionError, OSError):
                    c.close()  # a close at once: the next request takes a new connection
                    c = None
            if c:
                c.close()

        readers = [threading.Thread(target=read, args=(n == 0,)) for n in range(3)]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        stop.set()
        self.assertEqual(lost, [])
        # Every head the log tells of went out, and no other.
        self.assertTrue(wait_until(lambda: [len(re.findall(rf"GET /flux\.bin {status} ", self.access_log("Flux")))
                                            for status in (200, 500)] == [heads[200], heads[500]]),
                        (heads, self.access_log("Flux")[-500:]))

    def test_unnotified_change_is_served_within_seconds(self):
        # Old enough, since setUpClass, for its bytes to be kept in memory between requests.
        self.assertTrue(wait_until(lambda: os.stat(self.mapped).st_ctime < time.time() - 3.5, timeout=5))
        before = self.client().request("GET", "/mapped.txt", self.host)
        self.assertEqual(self.client().request("GET", "/mapped.txt", self.host).body, b"old bytes")
        # A writer that keeps its shared mapping: no write, no close, so no file notification.
        with open(self.mapped, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped:
            mapped[:3] = b"new"

            def served():
                r = self.client().request("GET", "/mapped.txt", self.host)
                return r.header("ETag") != before.header("ETag") and r.body == b"new bytes"

            self.assertTrue(wait_until(served, timeout=5, interval=0.2))

if __name__ == "__main__":
    unittest.main()
