"""A program's Location without a Status line, through the real worker: the CGI runner runs the
scripts itself, the FastCGI client reaches the same scripts through fcgiwrap. Either way a redirect
goes out as 302, which browsers follow, and a head with a Status line keeps the program's status."""

import os
import shutil
import unittest

from kovra_harness import Installation, RawClient, free_port, start_peer, stop_peer, wait_until

# name: (the script's head, with printf's escapes; the status, reason and Location the client gets)
HEADS = {
    "local": ("Location: /next/page.html", 302, "Found", "/next/page.html"),
    "absolute": ("Location: http://elsewhere.test/x?y=1", 302, "Found", "http://elsewhere.test/x?y=1"),
    "lower-case": ("location:/next", 302, "Found", "/next"),
    "moved": ("Status: 301 Moved Permanently\\r\\nLocation: /moved", 301, "Moved Permanently", "/moved"),
    "made": ("Location: /made/1\\r\\nStatus: 201", 201, "Created", "/made/1"),
    "reason of its own": ("Status: 303 See There\\r\\nLocation: /there", 303, "See There", "/there"),
    "no location": ("Content-Type: text/plain", 200, "OK", None),
    "empty location": ("Location: \\r\\nContent-Type: text/plain", 200, "OK", ""),
}


class PluginRedirectTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if shutil.which("fcgiwrap") is None:
            raise unittest.SkipTest("fcgiwrap is not installed")
        cls.inst = Installation(sites=False)
        cls.port = free_port()
        fastcgi_port = free_port()
        site = cls.inst.path("site")
        for number, (head, *_) in enumerate(HEADS.values()):
            script = f"#!/bin/sh\nprintf '{head}\\r\\n\\r\\nbody {number}'\n".encode()
            # .cgi goes to the CGI runner, .fcgi to the FastCGI client: the same program behind each.
            for extension in ("cgi", "fcgi"):
                cls.inst.write(f"site/{number}.{extension}", script, mode=0o755)
        cls.inst.write_settings(LoadedPlugins="kvCGI.so,kvFCGI.so",
                                sections="[Handler]\nreg_ext=cgi,fcgi\ncgi=CGI\nfcgi=FastCGI\n")
        cls.inst.write_site("Programs.ini", "programs", cls.port, doc_root=site, run_level="exec",
                            extra='[CGI]\napp=/bin/sh -c "exec $SCRIPT_FILENAME"\n'
                                  f"[FastCGI]\nIP=127.0.0.1\nPort={fastcgi_port}\n")
        cls.peer = None
        try:
            cls.peer = start_peer(["fcgiwrap", "-s", f"tcp:127.0.0.1:{fastcgi_port}"], fastcgi_port)
            cls.inst.start_worker(cls.port)
            assert wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.peer is not None:
            stop_peer(cls.peer)
        cls.inst.cleanup()

    def test_location_without_status_is_a_302_and_a_status_line_is_kept(self):
        client = RawClient(self.port)  # one connection: every answer must be framed exactly
        self.addCleanup(client.close)
        for number, (name, (_, status, reason, location)) in enumerate(HEADS.items()):
            for extension in ("cgi", "fcgi"):
                with self.subTest(name, plug_in=extension):
                    r = client.request("GET", f"/{number}.{extension}", f"programs:{self.port}")
                    self.assertEqual((r.status, r.reason, r.header("Location")), (status, reason, location),
                                     r.raw_head)
                    self.assertEqual(r.body, f"body {number}".encode())
                    self.assertNotIn("Status", r.names())

if __name__ == "__main__":
    unittest.main()
