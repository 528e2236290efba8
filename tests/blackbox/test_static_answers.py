"""Conditional and range answers, gzip copies and directory listings through the real worker."""

import gzip
import hashlib
import os
import re
import threading
import unittest

from kovra_harness import Installation, RawClient, free_port

SEND_BLOCK_LIMIT = 4194303


def gzip_copy_name(path):
    """The name of a file's gzip copy: the SHA-256 of its path, device, inode, size and times."""
    info = os.stat(path)
    identity = "\0".join([path, str(info.st_dev), str(info.st_ino), str(info.st_size),
                           *(str(n) for t in (info.st_mtime_ns, info.st_ctime_ns) for n in divmod(t, 1_000_000_000))])
    return "cache_" + hashlib.sha256(identity.encode()).hexdigest()


class StaticAnswersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        cls.host = f"files:{cls.port}"
        cls.thousand = bytes(range(256)) * 3 + bytes(232)
        cls.inst.write("site/k.bin", cls.thousand)
        cls.text = b"compress me please " * 500
        cls.inst.write("site/page.txt", cls.text)
        cls.inst.write("site/limit.txt", b"a" * 1048576)
        cls.inst.write("site/over.txt", b"a" * 1048577)
        cls.inst.write("site/empty.txt", b"")
        cls.big = os.urandom(SEND_BLOCK_LIMIT + 100_000)
        cls.inst.write("site/big.bin", cls.big)
        # Same size and time, and names whose 31-based string hashes collide.
        for name, data in (("aA.txt", b"file aA " * 100), ("BB.txt", b"file BB " * 100)):
            os.utime(cls.inst.write("site/" + name, data), (1_600_000_000, 1_600_000_000))
        cls.inst.write("site/list/b.txt", b"bb")
        cls.inst.write("site/list/a.png", b"a")
        cls.inst.write("site/list/<b>&\"x'.txt", b"x")
        os.makedirs(cls.inst.path("site/list/zdir"))
        for name in ("kdir", "adir", "Qdir"):
            os.makedirs(cls.inst.path("site/mixed", name))
        for name in ("Z.txt", "e.txt", "b.txt", "x.bin", "m.txt", "9.txt", "10.txt", "B2.txt", "_u.txt"):
            cls.inst.write("site/mixed/" + name, b"")
        cls.inst.write_site("Files.ini", "files", cls.port, doc_root=cls.inst.path("site"))
        cls.inst.start_worker(cls.port)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def get(self, path, headers=(), method="GET"):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        return c.request(method, path, self.host, headers)

    def test_validators_and_304(self):
        first = self.get("/k.bin")
        lm, etag = first.header("Last-Modified"), first.header("ETag")
        self.assertRegex(etag, r'^"[0-9a-f]{24}-3e8-[0-9a-f]+"$')
        cases = [
            ([("If-Modified-Since", lm)], 304),
            ([("If-None-Match", etag)], 304),
            ([("If-None-Match", "W/" + etag)], 200),
            ([("If-None-Match", etag + ', "x"')], 200),
            ([("If-Modified-Since", "Thu, 01 Jan 2099 00:00:00 GMT")], 200),
            ([("If-None-Match", etag), ("Range", "bytes=0-1")], 206),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get("/k.bin", headers)
                self.assertEqual(r.status, status)
                if status == 304:
                    self.assertEqual(r.names(), ["Server", "Date", "Connection", "Content-Length"])
                    self.assertEqual(r.body, b"")

    def test_ranges(self):
        cases = [
            ("bytes=0-99", 206, "bytes 0-99/1000", self.thousand[0:100]),
            ("bytes=900-", 206, "bytes 900-999/1000", self.thousand[900:]),
            # A suffix range is the last N bytes.
            ("bytes=-500", 206, "bytes 500-999/1000", self.thousand[500:]),
            ("bytes=-5000", 206, "bytes 0-999/1000", self.thousand),
            ("bytes=990-5000", 206, "bytes 990-999/1000", self.thousand[990:]),
            ("bytes=0-0", 206, "bytes 0-0/1000", self.thousand[0:1]),
            ("Bytes=0-5", 206, "bytes 0-5/1000", self.thousand[0:6]),
            ("bytes=1000-1001", 416, "bytes */1000", b""),
            ("bytes=-0", 416, "bytes */1000", b""),
            ("bytes=99999999999999999999999-", 416, "bytes */1000", b""),
            ("bytes=1000-,2000-3000", 416, "bytes */1000", b""),
            # Never 500: a Range that cannot be answered as one range is ignored (the whole file).
            ("bytes=0-1,5-6", 200, None, self.thousand),
            ("bytes=0-1,bytes=5-6", 200, None, self.thousand),
            ("items=0-5", 200, None, self.thousand),
            ("bytes=5", 200, None, self.thousand),
            ("bytes=5-2", 200, None, self.thousand),
            ("bytes=0--5", 200, None, self.thousand),
            ("bytes=x-y", 200, None, self.thousand),
            ("", 200, None, self.thousand),
        ]
        for range_text, status, content_range, body in cases:
            with self.subTest(range=range_text):
                r = self.get("/k.bin", [("Range", range_text)])
                self.assertEqual(r.status, status)
                self.assertEqual(r.header("Content-Range"), content_range)
                self.assertEqual(r.body, body)
        r = self.get("/k.bin", [("Range", "bytes=0-99")], method="HEAD")
        self.assertEqual((r.status, r.header("Content-Length")), (206, "100"))
        r = self.get("/k.bin", [("Range", "bytes=0-99")])
        self.assertEqual(r.names()[-3:], ["Content-Range", "Content-Length", "Connection"])

    def test_if_range(self):
        first = self.get("/k.bin")
        lm, etag = first.header("Last-Modified"), first.header("ETag")
        cases = [
            (etag, 206),
            (lm, 206),
            ('"an-older-version"', 200),  # the file changed since: the whole of it, not changed bytes
            ("W/" + etag, 200),
            ("Thu, 01 Jan 1970 00:00:00 GMT", 200),
        ]
        for validator, status in cases:
            with self.subTest(validator=validator):
                r = self.get("/k.bin", [("Range", "bytes=-10"), ("If-Range", validator)])
                self.assertEqual(r.status, status)
                self.assertEqual(r.body, self.thousand[-10:] if status == 206 else self.thousand)

    def test_files_of_one_size_and_time_never_share_a_copy_or_a_tag(self):
        answers = {}
        for name in ("aA.txt", "BB.txt", "aA.txt", "BB.txt"):
            r = self.get("/" + name, [("Accept-Encoding", "gzip")])
            self.assertEqual(r.header("Content-Encoding"), "gzip")
            self.assertEqual(gzip.decompress(r.body), self.inst.read("site/" + name), name)
            answers.setdefault(name, set()).add(r.header("ETag"))
        self.assertEqual(len(answers["aA.txt"]), 1)
        self.assertNotEqual(answers["aA.txt"], answers["BB.txt"])
        self.assertTrue(os.path.exists(self.inst.path("WebCache", gzip_copy_name(self.inst.path("site/BB.txt")))))
        # Rewritten in place with its size and time put back, a file is still a new version.
        self.inst.write("site/BB.txt", b"file bb " * 100)
        os.utime(self.inst.path("site/BB.txt"), (1_600_000_000, 1_600_000_000))
        r = self.get("/BB.txt", [("Accept-Encoding", "gzip")])
        self.assertEqual(gzip.decompress(r.body), b"file bb " * 100)

    def test_range_of_a_large_file_and_keep_alive(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        start, end = 100, SEND_BLOCK_LIMIT + 50_000
        r = c.request("GET", "/big.bin", self.host, [("Range", f"bytes={start}-{end}")])
        self.assertEqual(r.status, 206)
        self.assertEqual(hashlib.sha256(r.body).digest(), hashlib.sha256(self.big[start:end + 1]).digest())
        self.assertEqual(c.request("GET", "/empty.txt", self.host).status, 200)

    def test_gzip_copies(self):
        r = self.get("/page.txt", [("Accept-Encoding", "gzip, deflate")])
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertEqual(r.names()[2:7], ["Content-Type", "Last-Modified", "ETag", "Vary", "Content-Encoding"])
        self.assertEqual(gzip.decompress(r.body), self.text)
        self.assertTrue(os.path.exists(self.inst.path("WebCache", gzip_copy_name(self.inst.path("site/page.txt")))))
        cases = [("/limit.txt", "x-gzip", True), ("/over.txt", "gzip", False), ("/page.txt", "GZIP", False),
                 ("/empty.txt", "gzip", True)]
        for path, accept, compressed in cases:
            with self.subTest(path=path, accept=accept):
                r = self.get(path, [("Accept-Encoding", accept)])
                self.assertEqual(r.header("Content-Encoding") == "gzip", compressed)
                body = gzip.decompress(r.body) if compressed else r.body
                self.assertEqual(body, self.inst.read("site" + path))
        r = self.get("/page.txt", [("Accept-Encoding", "gzip"), ("Range", "bytes=0-9")])
        self.assertEqual(r.header("Content-Encoding"), "gzip")
        self.assertTrue(r.body.startswith(b"\x1f\x8b"))

    def test_gzip_copy_has_its_own_validator(self):
        gz = [("Accept-Encoding", "gzip")]
        plain = self.get("/page.txt")
        whole_gzip = self.get("/page.txt", gz)
        lm, plain_tag, gzip_tag = plain.header("Last-Modified"), plain.header("ETag"), whole_gzip.header("ETag")
        self.assertEqual(gzip_tag, plain_tag[:-1] + '-gzip"')
        self.assertEqual(whole_gzip.header("Last-Modified"), lm)
        self.assertEqual(self.get("/page.txt", gz, method="HEAD").header("ETag"), gzip_tag)

        # If-None-Match gives 304 only for the tag of the representation that would be sent.
        cases = [
            (gz + [("If-None-Match", gzip_tag)], 304, None),
            ([("If-None-Match", plain_tag)], 304, None),
            (gz + [("If-None-Match", plain_tag)], 200, "gzip"),
            ([("If-None-Match", gzip_tag)], 200, None),
            (gz + [("If-None-Match", plain_tag), ("If-Modified-Since", lm)], 200, "gzip"),
        ]
        for headers, status, encoding in cases:
            with self.subTest(headers=headers):
                r = self.get("/page.txt", headers)
                self.assertEqual(r.status, status)
                if status == 200:
                    self.assertEqual(r.header("Content-Encoding"), encoding)
                    self.assertEqual(r.header("ETag"), gzip_tag if encoding else plain_tag)
                    self.assertEqual(gzip.decompress(r.body) if encoding else r.body, self.text)

        # A download resumed from byte 10: what the client splices must be the file, whichever
        # representation answers. Only a validator of the gzip copy itself allows a range of it.
        held = self.text[:10]
        cases = [
            (plain_tag, gz, 200, "gzip"),
            (lm, gz, 200, "gzip"),
            (gzip_tag, gz, 206, "gzip"),
            (plain_tag, [], 206, None),
            (lm, [], 206, None),
            (gzip_tag, [], 200, None),
        ]
        for validator, headers, status, encoding in cases:
            with self.subTest(validator=validator, headers=headers):
                r = self.get("/page.txt", headers + [("Range", "bytes=10-"), ("If-Range", validator)])
                self.assertEqual((r.status, r.header("Content-Encoding")), (status, encoding))
                self.assertEqual(r.header("ETag"), gzip_tag if encoding else plain_tag)
                if status == 200:
                    self.assertEqual(gzip.decompress(r.body) if encoding else r.body, self.text)
                elif encoding:
                    self.assertEqual(r.header("Content-Range"), f"bytes 10-{len(whole_gzip.body) - 1}/{len(whole_gzip.body)}")
                    self.assertEqual(r.body, whole_gzip.body[10:])
                else:
                    self.assertEqual(held + r.body, self.text)

    def test_concurrent_first_requests_share_one_copy(self):
        self.inst.write("site/fresh.txt", b"fresh text " * 1000)
        results = []

        def fetch():
            results.append(self.get("/fresh.txt", [("Accept-Encoding", "gzip")]))

        threads = [threading.Thread(target=fetch) for _ in range(12)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for r in results:
            self.assertEqual(r.status, 200)
            self.assertEqual(gzip.decompress(r.body), b"fresh text " * 1000)

    def test_listing(self):
        r = self.get("/list/")
        self.assertEqual(r.status, 200)
        page = r.body.decode("utf-8")
        rows = re.findall(r"<td class='(\w+)'><a href='([^']*)'>([^<]*)</a><td>([^<]*)</td>", page)
        self.assertEqual(rows[0][0], "bkdir")
        self.assertEqual(rows[0][1:3], ("zdir/", "zdir"))
        files = {name: (cls, href, size) for cls, href, name, size in rows[1:]}
        self.assertEqual(files["a.png"][0], "bkimage")
        self.assertEqual(files["b.txt"][2], "2 bytes")
        self.assertIn("&lt;b&gt;&amp;&quot;x&#39;.txt", files)
        self.assertNotIn("<b>", page.split("</style>", 1)[1].replace("<body>", ""))
        self.assertIn("总共: 4 个对象", page)
        # A query string never enters the links.
        with_query = self.get("/list/?sort=name&x=/y").body.decode("utf-8")
        self.assertEqual(re.findall(r"<a href='([^']*)'>", with_query), re.findall(r"<a href='([^']*)'>", page))
        r = self.get("/list/", [("Accept-Encoding", "gzip")])
        self.assertEqual(r.names()[2:6], ["Content-Type", "Content-Length", "Content-Encoding", "Vary"])
        self.assertEqual(gzip.decompress(r.body).decode("utf-8"), page)

    def test_listing_order(self):
        page = self.get("/mixed/").body.decode("utf-8")
        names = re.findall(r"<td class='\w+'><a href='[^']*'>([^<]*)</a><td>", page)
        # Folders first, then files, each in name order without regard to letter case.
        self.assertEqual(names, ["adir", "kdir", "Qdir",
                                 "10.txt", "9.txt", "b.txt", "B2.txt", "e.txt", "m.txt", "x.bin", "Z.txt", "_u.txt"])


if __name__ == "__main__":
    unittest.main()
