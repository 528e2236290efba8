"""Request bodies and answers on a small disk: UploadTemp is a tmpfs of 64 KiB. A body that does not fit
fails its request with 507 and leaves no partial file; refusals in a row share one log line per
interval. A body that nothing reads (a POST to a static file) is never stored, so its size does not
matter; an answer that a client does not read waits for it within the room that bodies leave, and
comes whole."""

import errno
import hashlib
import os
import re
import socket
import time
import unittest

from kovra_harness import (Installation, RawClient, free_port, mount_small_disk, unmount_after_processes,
                            wait_until)

HASH_SCRIPT = r"""#!/usr/bin/python3
import hashlib, sys
data = sys.stdin.buffer.read()
sys.stdout.buffer.write(b"Content-Type: text/plain\r\n\r\n" + hashlib.sha256(data).hexdigest().encode())
"""

# An answer of QUERY_STRING bytes behind its length.
SIZED_SCRIPT = r"""#!/usr/bin/python3
import os, sys
size = int(os.environ["QUERY_STRING"])
sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % size + b"y" * size)
"""

UPLOAD_ROOM = 64 * 1024
UPLOAD_FILES = 64  # inodes: few enough to run out of on purpose


class FullUploadDiskTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        os.chmod(cls.inst.root, 0o755)  # the program runs as www-data when the worker runs as root
        cls.upload = cls.inst.path("UploadTemp")
        refusal = mount_small_disk(cls.upload, f"size={UPLOAD_ROOM},nr_inodes={UPLOAD_FILES}")
        if refusal:
            cls.inst.cleanup()
            raise unittest.SkipTest(refusal)
        cls.port = free_port()
        cls.host = f"site.test:{cls.port}"
        cls.inst.write("site/hash.cgi", HASH_SCRIPT.encode(), mode=0o755)
        cls.inst.write("site/sized.cgi", SIZED_SCRIPT.encode(), mode=0o755)
        cls.inst.write("site/page.txt", b"static page")
        cls.inst.write_settings(LoadedPlugins="kvCGI.so", sections="[Handler]\nreg_ext=cgi\ncgi=CGI\n")
        cls.inst.write_site("Site.ini", "site.test", cls.port, doc_root=cls.inst.path("site"), run_level="exec",
                            extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n')
        try:
            cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed." in cls.inst.error_log(), timeout=30)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        unmount_after_processes(cls.inst, cls.upload)
        cls.inst.cleanup()

    def post(self, path, body, method="POST", host=None):
        c = RawClient(self.port, timeout=30)
        self.addCleanup(c.close)
        return c, c.request(method, path, host or self.host, [("Content-Type", "application/octet-stream")], body)

    def test_body_larger_than_the_disk_fails_the_request_and_leaves_nothing(self):
        body = os.urandom(4 * UPLOAD_ROOM)
        c, r = self.post("/hash.cgi", body)
        self.assertEqual((r.status, r.header("Connection")), (507, "close"))
        self.assertTrue(c.closed_by_peer())
        self.assertTrue(wait_until(lambda: not os.listdir(self.upload)), os.listdir(self.upload))
        self.assertRegex(self.inst.error_log(), r"request body file \S+UploadTemp/Kovra_\S+ could not be written: "
                                                r"No space left on device")
        # The room is free again: a body that fits reaches the program whole.
        small = os.urandom(UPLOAD_ROOM // 4)
        _, r = self.post("/hash.cgi", small)
        self.assertEqual((r.status, r.body), (200, hashlib.sha256(small).hexdigest().encode()))
        # Its file goes when the request ends, just after the program's answer.
        self.assertTrue(wait_until(lambda: not os.listdir(self.upload)), os.listdir(self.upload))

    def test_refusals_in_a_row_write_one_log_line_per_interval(self):
        before = self.inst.error_log().count("could not be written")
        for _ in range(20):
            _, r = self.post("/hash.cgi", os.urandom(2 * UPLOAD_ROOM))
            self.assertEqual(r.status, 507)
        self.assertTrue(wait_until(lambda: not os.listdir(self.upload)), os.listdir(self.upload))
        # The first refusal of the class may have used this interval's line already.
        self.assertLessEqual(self.inst.error_log().count("could not be written") - before, 1, self.inst.error_log())

    def test_each_cause_has_its_own_log_line(self):
        """A full disk refuses a body's bytes, a disk without a free inode its file: both 507, and the
        first cause's line does not hide the second's, while each cause logs once per interval."""
        for _ in range(3):
            _, r = self.post("/hash.cgi", os.urandom(2 * UPLOAD_ROOM))
            self.assertEqual(r.status, 507)
        fillers = []

        def remove_fillers():
            for name in fillers:
                os.unlink(name)

        self.addCleanup(remove_fillers)
        while True:
            name = os.path.join(self.upload, f"filler{len(fillers)}")
            try:
                open(name, "x").close()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
                break
            fillers.append(name)
        for _ in range(3):
            _, r = self.post("/hash.cgi", b"a body")
            self.assertEqual(r.status, 507)
        log = self.inst.error_log()

        def lines(step):
            return re.findall(rf"request body file \S+UploadTemp/Kovra_\S+ could not be {step}: "
                              r"No space left on device", log)

        self.assertEqual(len(lines("created")), 1, log)
        # The class's other tests may have written this interval's line of the full disk.
        self.assertGreaterEqual(len(lines("written")), 1, log)

    def test_body_nothing_reads_is_not_stored(self):
        # Larger than the disk: stored, it would fail the request.
        _, r = self.post("/page.txt", os.urandom(4 * UPLOAD_ROOM))
        self.assertEqual((r.status, r.body), (200, b"static page"))
        self.assertEqual(os.listdir(self.upload), [])
        # Nor is the body of a request to a program that the road refuses before it gets there: stored,
        # it would fail the request with 507 instead.
        too_long = "/" + "a" * 2100 + ".cgi"
        for method, path, host, status in [("PUT", "/hash.cgi", None, 501),
                                           ("POST", "/hash.cgi", f"other.test:{self.port}", 400),
                                           ("POST", "/bad%00.cgi", None, 400),
                                           ("POST", too_long, None, 414)]:
            with self.subTest(method=method, path=path[:20], host=host):
                _, r = self.post(path, os.urandom(4 * UPLOAD_ROOM), method, host)
                self.assertEqual(r.status, status)
                self.assertEqual(os.listdir(self.upload), [])

    def test_answer_larger_than_the_disk_waits_for_its_client(self):
        size = 8 << 20  # past the worker's memory bound and the kernel's buffers by far
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.settimeout(30)
            s.connect(("127.0.0.1", self.port))
            s.sendall(f"GET /sized.cgi?{size} HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
            # Unread, the answer takes what it may of the disk and the program waits; a body within
            # the tenth kept free still finds its room meanwhile.
            time.sleep(2)
            small = os.urandom(UPLOAD_ROOM // 16)
            _, r = self.post("/hash.cgi", small)
            self.assertEqual((r.status, r.body), (200, hashlib.sha256(small).hexdigest().encode()))
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(1 << 16)
            head, body = data.split(b"\r\n\r\n", 1)
            while len(body) < size and (chunk := s.recv(1 << 16)):
                body += chunk
        self.assertTrue(head.startswith(b"HTTP/1.1 200"), head)
        self.assertEqual((len(body), body == b"y" * size), (size, True))
        self.assertNotIn("answer file", self.inst.error_log())

        def disk_free():
            info = os.statvfs(self.upload)
            return info.f_bfree == info.f_blocks

        self.assertTrue(wait_until(disk_free), os.listdir(self.upload))


if __name__ == "__main__":
    unittest.main()
