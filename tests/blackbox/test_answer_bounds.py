"""PHP answers that clients take slowly, through php-fpm: what waits for the client is bounded on
UploadTemp's file system (a tmpfs of 64 MiB here), no answer is cut and no upload refused because of
it, and one large answer does not hold up the other PHP pages. Answers that cannot have their file at
all (UploadTemp gone) end with one log line a minute, however many they are."""

import hashlib
import os
import socket
import threading
import time
import unittest

from kovra_harness import (Installation, RawClient, free_port, mount_small_disk, php_fpm_command, start_peer,
                            stop_peer, unmount_after_processes, wait_until)

# n bytes of a fixed pattern behind their length, written a 64 KiB piece at a time.
STREAM_PAGE = rb"""<?php
$n = (int)($_GET['n'] ?? 0);
header('Content-Length: ' . $n);
$piece = str_repeat('0123456789abcdef', 4096);
for ($left = $n; $left > 0; $left -= strlen($piece)) echo $left >= strlen($piece) ? $piece : substr($piece, 0, $left);
"""

HASH_PAGE = rb"""<?php
echo hash('sha256', file_get_contents('php://input'));
"""

SMALL_PAGE = rb"""<?php
echo 'small';
"""


def pattern(n):
    return (b"0123456789abcdef" * (n // 16 + 1))[:n]


def slow_reader(port, target, host):
    """A connection that asks for target and reads nothing yet; its receive buffer is small."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    s.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    return s


def read_answer(s):
    """The head and body of one answer with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lengths = [line.split(b":", 1)[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:")]
    length = int(lengths[0])
    parts = [body]
    received = len(body)
    while received < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        parts.append(chunk)
        received += len(chunk)
    return head, b"".join(parts)


class PhpSiteTest(unittest.TestCase):
    """One worker with kvFCGI and one site on php-fpm with children copies; with small_disk, UploadTemp
    is a tmpfs of 64 MiB."""
    children = 4
    small_disk = False

    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        os.chmod(cls.inst.root, 0o755)
        cls.upload = cls.inst.path("UploadTemp")
        cls.fpm = None
        refusal = mount_small_disk(cls.upload, "size=64m") if cls.small_disk else None
        if refusal:
            cls.inst.cleanup()
            raise unittest.SkipTest(refusal)
        try:
            cls.start_site()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_site(cls):
        inst = cls.inst
        cls.port = free_port()
        cls.host = f"php.test:{cls.port}"
        fpm_port = free_port()
        for name, page in (("stream.php", STREAM_PAGE), ("hash.php", HASH_PAGE), ("small.php", SMALL_PAGE)):
            inst.write("site/" + name, page)
        inst.write_settings(LoadedPlugins="kvFCGI.so", sections="[Handler]\nreg_ext=php\nphp=FastCGI\n")
        inst.write_site("php.ini", "php.test", cls.port, doc_root=inst.path("site"), run_level="Exec",
                        extra=f"[FastCGI]\nIP=127.0.0.1\nPort={fpm_port}\n")
        cls.fpm = start_peer(php_fpm_command(inst, fpm_port, cls.children), fpm_port)
        inst.start_worker(cls.port)
        assert wait_until(lambda: "Initialization Sequence Completed" in inst.error_log(), timeout=30)

    @classmethod
    def tearDownClass(cls):
        if cls.fpm:
            stop_peer(cls.fpm)
        if cls.small_disk:
            unmount_after_processes(cls.inst, cls.upload)
        cls.inst.cleanup()


class AnswersOnASmallDiskTest(PhpSiteTest):
    children = 5
    small_disk = True

    def test_answers_wait_for_their_clients_within_the_disk_and_come_whole(self):
        size = 40 << 20
        readers = [slow_reader(self.port, f"/stream.php?n={size}", self.host) for _ in range(3)]
        for s in readers:
            self.addCleanup(s.close)
        upload = os.urandom(1 << 20)
        upload_answer = []

        def post_upload():
            c = RawClient(self.port, timeout=60)
            try:
                upload_answer.append(c.request("POST", "/hash.php", self.host,
                                               [("Content-Type", "application/octet-stream")], upload))
            finally:
                c.close()

        # Wait until the answers have filled what they may of the disk: the free space has come
        # below a quarter and stayed put for a second. How long that takes depends on the machine's
        # load, so it is a condition, not a time.
        least_free, total = None, None
        settled_since = time.monotonic()
        deadline = time.monotonic() + 45
        while time.monotonic() < deadline:
            info = os.statvfs(self.upload)
            total = info.f_blocks * info.f_frsize
            free = info.f_bavail * info.f_frsize
            if least_free is None or free < least_free:
                least_free, settled_since = free, time.monotonic()
            if least_free < total // 4 and time.monotonic() - settled_since > 1:
                break
            time.sleep(0.05)
        # The answers filled what they may of the disk, and no more: a tenth stays for request bodies
        # (pieces of the three answers may pass the check at the same moment).
        self.assertLess(least_free, total // 4)
        self.assertGreaterEqual(least_free, total // 10 - 3 * (64 << 10))
        uploader = threading.Thread(target=post_upload)
        uploader.start()
        uploader.join(60)
        self.assertEqual(len(upload_answer), 1)
        self.assertEqual((upload_answer[0].status, upload_answer[0].body),
                         (200, hashlib.sha256(upload).hexdigest().encode()))
        for s in readers:
            head, body = read_answer(s)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
            self.assertEqual(len(body), size)
            self.assertTrue(body == pattern(size), "the answer's bytes differ")
        self.assertNotIn("answer file", self.inst.error_log())
        self.assertTrue(wait_until(lambda: not os.listdir(self.upload)), os.listdir(self.upload))


class OneLargeAnswerTest(PhpSiteTest):
    def test_small_pages_are_not_held_up_by_a_large_answer_read_slowly(self):
        large = slow_reader(self.port, f"/stream.php?n={1 << 30}", self.host)
        self.addCleanup(large.close)
        stop = threading.Event()
        taken = [0]

        def read_slowly():  # about 6 MB/s, far below what php-fpm writes
            while not stop.is_set():
                chunk = large.recv(65536)
                if not chunk:
                    return
                taken[0] += len(chunk)
                time.sleep(0.01)

        reader = threading.Thread(target=read_slowly)
        reader.start()
        self.addCleanup(reader.join)
        self.addCleanup(stop.set)
        self.assertTrue(wait_until(lambda: taken[0] > (1 << 20), timeout=30))
        c = RawClient(self.port, timeout=30)
        self.addCleanup(c.close)
        times = []
        for _ in range(40):
            started = time.monotonic()
            r = c.request("GET", "/small.php", self.host)
            times.append(time.monotonic() - started)
            self.assertEqual((r.status, r.body), (200, b"small"))
            time.sleep(0.1)
        # A loop held by the large answer delays nearly every page; on a loaded machine a page or two
        # may still wait for the scheduler, so the ninth tenth is what counts.
        self.assertLess(sorted(times)[35], 0.5, times)
        self.assertGreater(taken[0], 0)


# An answer of QUERY_STRING bytes behind its length.
SIZED_CGI = rb"""#!/bin/sh
printf 'Content-Length: %s\r\n\r\n' "$QUERY_STRING"
head -c "$QUERY_STRING" /dev/zero
"""


class AnswerFilesWithoutAFolderTest(unittest.TestCase):
    def test_answers_that_cannot_have_a_file_share_one_line(self):
        inst = Installation(sites=False)
        self.addCleanup(inst.cleanup)
        os.chmod(inst.root, 0o755)  # the program runs as www-data when the worker runs as root
        port = free_port()
        inst.write("site/sized.cgi", SIZED_CGI, mode=0o755)
        inst.write_settings(LoadedPlugins="kvCGI.so", sections="[Handler]\nreg_ext=cgi\ncgi=CGI\n")
        inst.write_site("Site.ini", "site.test", port, doc_root=inst.path("site"), run_level="exec",
                        extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        inst.start_worker(port)
        self.assertTrue(wait_until(lambda: "Initialization Sequence Completed" in inst.error_log(), timeout=30))
        os.rmdir(inst.path("UploadTemp"))
        # Far past what the sockets take, so that every answer needs its file.
        readers = [slow_reader(port, f"/sized.cgi?{64 << 20}", f"site.test:{port}") for _ in range(4)]
        for s in readers:
            self.addCleanup(s.close)

        ended = set()  # the connections of the answers that ended
        deadline = time.monotonic() + 30
        while len(ended) < len(readers) and time.monotonic() < deadline:
            for s in readers:
                if s in ended:
                    continue
                s.settimeout(0.2)
                try:
                    while s.recv(1 << 20):
                        pass
                    ended.add(s)
                except (socket.timeout, TimeoutError):
                    pass
                except ConnectionResetError:
                    ended.add(s)
        self.assertEqual(len(ended), len(readers))
        lines = [line for line in inst.error_log().splitlines() if "answer file" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"answer file \S+UploadTemp/Kovra_\S+ could not be created: No such file or directory")


if __name__ == "__main__":
    unittest.main()
