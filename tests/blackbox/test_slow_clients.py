"""Clients that do not read a large PHP answer, through the real worker and php-fpm with two children:
the answer waits for them in the worker (memory, then a file in UploadTemp), never in the back end,
so other requests are answered at once; a client that reads late gets every byte in order, and one
that goes away leaves no file behind."""

import hashlib
import os
import select
import socket
import subprocess
import time
import unittest

from kovra_harness import (Installation, RawClient, free_port, open_answer_files, php_fpm_command, php_fpm_program,
                           wait_for_port, wait_until)

BLOCK = 65536

# n blocks of 64 KiB, each led by its number, so bytes out of order or lost show in the hash.
BLOCKS_PAGE = rb"""<?php
$n = (int)($_GET['n'] ?? 0);
header('Content-Type: application/octet-stream');
header('Content-Length: ' . $n * 65536);
$pad = str_repeat('x', 65536 - 8);
for ($i = 0; $i < $n; $i++) echo sprintf('%08d', $i), $pad;
"""


def blocks_sha256(n):
    digest = hashlib.sha256()
    pad = b"x" * (BLOCK - 8)
    for i in range(n):
        digest.update(b"%08d" % i + pad)
    return digest.hexdigest()


@unittest.skipUnless(php_fpm_program(), "php-fpm is not installed")
class SlowClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        fpm_port = free_port()
        cls.inst.write("site/blocks.php", BLOCKS_PAGE)
        cls.inst.write("site/hello.php", b"<?php echo 'hello';")
        cls.inst.write_settings(LoadedPlugins="kvFCGI.so", sections="[Handler]\nreg_ext=php\nphp=FastCGI\n")
        cls.inst.write_site("php.ini", "php.test", cls.port, doc_root=cls.inst.path("site"), run_level="exec",
                            extra=f"[FastCGI]\nIP=127.0.0.1\nPort={fpm_port}\n")
        # Stopped with the worker by cleanup().
        cls.fpm = subprocess.Popen(php_fpm_command(cls.inst, fpm_port, 2),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        cls.inst.processes.append(cls.fpm)
        try:
            wait_for_port(fpm_port, 15, cls.fpm)
            cls.worker = cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log(), timeout=30)
        except BaseException:
            cls.inst.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def answer_files(self):
        return open_answer_files(self.worker.pid)

    def silent_client(self, blocks):
        """Asks for the blocks page and reads nothing."""
        s = socket.socket()
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(60)
        s.connect(("127.0.0.1", self.port))
        s.sendall(f"GET /blocks.php?n={blocks} HTTP/1.1\r\nHost: php.test:{self.port}\r\n\r\n".encode())
        return s

    def test_clients_that_do_not_read_hold_no_back_end(self):
        blocks = 320  # 20 MiB each
        silent = [self.silent_client(blocks) for _ in range(4)]  # twice as many as php-fpm's children

        def answered():  # the answers begun: their requests have reached the back end
            return sum(1 for s in silent if select.select([s], [], [], 0)[0])

        self.assertTrue(wait_until(lambda: answered() >= 2, timeout=30))
        started = time.monotonic()
        c = RawClient(self.port, timeout=90)
        self.addCleanup(c.close)
        r = c.request("GET", "/hello.php", f"php.test:{self.port}")
        self.assertEqual((r.status, r.body), (200, b"hello"))
        # Held back ends would keep it waiting for the FastCGI deadline (60 s); the bound leaves room for a
        # loaded machine writing 80 MiB to files in the sanitizer build.
        self.assertLess(time.monotonic() - started, 30)
        # Every answer has left the back end for a file of the worker.
        self.assertTrue(wait_until(lambda: len(set(self.answer_files())) == len(silent), timeout=30),
                        self.answer_files())

        # A client that reads late gets every byte, in order.
        reader = silent.pop()
        data = b""
        while b"\r\n\r\n" not in data:
            data += reader.recv(65536)
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        digest = hashlib.sha256(body)
        received = len(body)
        while received < blocks * BLOCK:
            chunk = reader.recv(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            received += len(chunk)
        self.assertEqual((received, digest.hexdigest()), (blocks * BLOCK, blocks_sha256(blocks)))
        # Its file goes once it is sent; those of the clients that go away mid-answer go at once.
        for s in silent:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # a reset, as a client that dies
            s.close()
        self.assertTrue(wait_until(lambda: not self.answer_files(), timeout=10), self.answer_files())
        self.assertEqual(os.listdir(self.inst.path("UploadTemp")), [])


if __name__ == "__main__":
    unittest.main()
