"""Kovra_ISAPI through the real worker, with the test extensions mapped in Plugins/ISAPI.ini."""

import os
import shutil
import unittest

from kovra_harness import Installation, RawClient, free_port, wait_until

EXTENSION_DIR = os.path.join(os.environ.get("KOVRA_TEST_PLUGIN_DIR", ""), "isapi")
HANDLER = "ISAPI 扩展支持"


class IsapiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = Installation(sites=False)
        os.makedirs(cls.inst.path("Plugins", "ext"))
        shutil.copy(os.path.join(EXTENSION_DIR, "full.so"), cls.inst.path("Plugins", "ext"))
        cls.inst.write("Plugins/ISAPI.ini",
                       "[ISAPI]\nLoaded=app,noproc,fails,missing,absent,notelf\n"
                       "app=Plugins/ext/full.so\n"  # taken from the installation folder
                       "absent=Plugins/ext/absent.so\n"
                       "notelf=Plugins/ext/notelf.so\n"
                       f"noproc={os.path.join(EXTENSION_DIR, 'no_proc.so')}\n"
                       f"fails={os.path.join(EXTENSION_DIR, 'version_fails.so')}\n"
                       "[Handlers]\nreg_ext=dll,isa\ndll=app\nisa=noproc\n")
        cls.inst.write("Plugins/ext/notelf.so", b"this text is no shared object " * 4)
        cls.port = free_port()
        cls.host = f"isapi:{cls.port}"
        cls.root = cls.inst.path("site")
        cls.inst.write("site/app/run.dll", b"")
        cls.inst.write("site/app/run.isa", b"")
        cls.inst.write("site/index.html", b"home")
        cls.inst.write_settings(LoadedPlugins="Kovra_ISAPI.so",
                                sections=f"[Handler]\nreg_ext=dll,isa\ndll={HANDLER}\nisa={HANDLER}\n")
        cls.inst.write_site("Isapi.ini", "isapi", cls.port, doc_root=cls.root, run_level="exec")
        cls.inst.start_worker(cls.port)
        wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log())

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def client(self):
        c = RawClient(self.port)
        self.addCleanup(c.close)
        return c

    def call(self, query, method="GET", body=b"", headers=(), path="/app/run.dll", client=None):
        return (client or self.client()).request(method, f"{path}?{query}", self.host, headers, body)

    def test_loading_reports_extensions_that_are_not_kept(self):
        log = self.inst.error_log()
        for line in ("[Plugin] Kovra ISAPI Plugin v1.4\r\n",
                     "[Plugin] ISAPI: Extension: noproc : Unable to locate HttpExtensionProc().\r\n",
                     "[Plugin] ISAPI: Extension: fails : GetExtensionVersion() failed.\r\n",
                     "[Plugin] ISAPI: Failed to load extension: missing\r\n"):
            self.assertIn(line, log)
        self.assertNotIn("extension: app", log)
        # A module the loader refuses is reported with the loader's reason.
        ext = self.inst.path("Plugins", "ext")
        for line in (f"[Plugin] ISAPI: Failed to load extension: absent ({ext}/absent.so: cannot open shared "
                     "object file: No such file or directory)\r\n",
                     f"[Plugin] ISAPI: Failed to load extension: notelf ({ext}/notelf.so: invalid ELF header)\r\n"):
            self.assertIn(line, log)

    def test_bodies_keep_their_framing_on_a_kept_alive_connection(self):
        c = self.client()
        r = self.call("chunked", client=c)
        self.assertEqual((r.status, r.header("Content-Type"), r.header("Transfer-Encoding")),
                         (200, "text/html", "chunked"))
        self.assertEqual(r.body, b"hello world")
        r = self.call("length", client=c)
        self.assertEqual((r.status, r.reason, r.body), (201, "Made", b"hello"))
        r = self.call("header-ex", client=c)
        self.assertEqual((r.status, r.reason, r.body), (404, "Not Here", b"missing"))
        # HEAD: the head alone, so the next answer on the connection starts where it should.
        r = c.request("HEAD", "/app/run.dll?chunked", self.host)
        self.assertEqual(r.status, 200)
        self.assertEqual(c.request("GET", "/index.html", self.host).body, b"home")
        # A 204 answer goes out without the chunks the extension writes after it.
        answer, following = c.pipelined(self.host, [("GET", "/app/run.dll?no-content"), ("GET", "/index.html")])
        self.assertEqual((answer.status, answer.header("X-A")), (204, "1"))
        self.assertEqual((answer.header("Transfer-Encoding"), answer.header("Content-Length")), (None, None))
        self.assertEqual((following.status, following.body), (200, b"home"))

    def test_length_header_in_small_letters_is_the_only_length(self):
        r = self.call("length")
        self.assertEqual([n.lower() for n in r.names()].count("content-length"), 1, r.raw_head)

    def test_redirects(self):
        r = self.call("redirect")
        self.assertEqual((r.status, r.header("Location")), (302, "/elsewhere?x=1"))
        r = self.call("redirect-crlf")
        self.assertEqual(r.body, b"refused=1")
        self.assertIsNone(r.header("Set-Cookie"))

    def test_control_block_and_server_variables(self):
        r = self.call("vars", headers=[("User-Agent", "probe/1")])
        values = dict(line.split("=", 1) for line in r.body.decode().splitlines() if "=" in line)
        refused = dict(line.split("!", 1) for line in r.body.decode().splitlines() if "=" not in line)
        self.assertEqual(values["lpszMethod"], "GET")
        self.assertEqual(values["lpszQueryString"], "vars")
        self.assertEqual(values["lpszPathInfo"], "/app/run.dll")
        self.assertEqual(values["lpszPathTranslated"], self.root + "/app/run.dll")
        self.assertEqual(values["cbAvailable"], "0")
        self.assertEqual(values["SERVER_NAME"], self.host)
        self.assertEqual(values["server_port"], str(self.port))
        self.assertEqual(values["HTTP_USER_AGENT"], "probe/1")
        self.assertEqual(values["SERVER_PORT_SECURE"], "0")
        self.assertEqual(values["APPL_PHYSICAL_PATH"], self.root)
        self.assertEqual(values["APPL_MD_PATH"], f"/LM/W3SVC/{values['INSTANCE_ID']}/ROOT")
        self.assertEqual(refused["HTTP_X_MISSING"], "61")  # ENODATA

    def test_body_is_read_through_read_client(self):
        body = os.urandom(5000)
        r = self.call("echo", method="POST", body=body)
        self.assertEqual((r.body, r.header("X-Total")), (body, "5000"))

    def test_pending_request_is_ended_by_the_extension(self):
        r = self.call("pending")
        self.assertEqual(r.body, b"written later")
        self.assertTrue(wait_until(lambda: "[Plugin] pending request done\r\n" in self.inst.error_log()))

    def test_logging_and_url_mapping(self):
        self.assertEqual(self.call("log").body, b"logged")
        self.assertTrue(wait_until(lambda: "[Plugin] log data of the request\r\n" in self.inst.error_log()))
        log = self.inst.error_log()
        self.assertIn("[Plugin] appended text\r\n", log)
        self.assertIn("[Plugin] ISAPI : Unsupported ServerSupportFunction: 9999\r\n", log)
        self.assertEqual(self.call("map").body.decode(), self.root + "/docs/a.txt")

    def test_error_pages(self):
        for query, method in (("none", "GET"), ("none", "HEAD")):
            with self.subTest(query=query, method=method):
                r = self.call(query, method=method)
                self.assertEqual(r.status, 500)
        r = self.call("chunked", path="/app/run.isa")  # mapped to an extension that was not kept
        self.assertEqual(r.status, 500)
        self.assertIn("找不到用于处理 isa 请求的 ISAPI 扩展。", r.body.decode())
        r = self.call("error")
        self.assertEqual((r.status, r.body), (200, b"partial"))

    def test_unknown_status_ends_the_request_with_500(self):
        c = self.client()
        r = self.call("odd-status", client=c)
        self.assertEqual(r.status, 500)
        self.assertTrue(wait_until(lambda: "[Plugin] ISAPI : Unknown status returned by HttpExtensionProc: 7\r\n"
                                   in self.inst.error_log()))

    def test_url_mapping_refuses_a_url_that_would_leave_the_root(self):
        self.assertEqual(self.call("map-outside").body, b"mapped=0 path=")


if __name__ == "__main__":
    unittest.main()
