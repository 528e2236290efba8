"""The URL rewriter and the status monitor plug-ins through the real worker."""

import mmap
import os
import re
import struct
import threading
import unittest

from kovra_harness import Installation, RawClient, free_port, wait_for_port, wait_until

REWRITE_RULES = """<?xml version="1.0" encoding="UTF-8"?>
<Kovra_Rewrite>
  <http_host name="rw">
    <rewrite base="/blog">
      <rule><pattern>/([0-9]+)\\.html$</pattern><result>/posts/post-$1.txt?from=blog</result></rule>
    </rewrite>
    <rewrite base="">
      <rule cond="!{{REQUEST_FILENAME}}"><pattern>^/pages/[a-z]+\\.html$</pattern><result>/fallback.txt</result></rule>
      <rule><pattern>^/caps/(a)(b)?(c)$</pattern><result>/posts/$1$3-$2-$9$x.txt</result></rule>
      <rule><pattern>^/relative/(.*)$</pattern><result>posts/$1</result></rule>
      <rule><pattern>^/escape/(.*)$</pattern><result>/../../$1</result></rule>
      <rule><pattern>([</pattern><result>/broken</result></rule>
      <rule><pattern>^/stacked.+++++++++++++++++++++++++++++</pattern><result>/fallback.txt</result></rule>
      <rule><pattern>^/about$</pattern><result>/about.rwinfo</result></rule>
      <rule><pattern>^/posts/</pattern><result>/missing-file</result></rule>
      <rule><pattern>^/posts/</pattern><result>/fallback.txt</result></rule>
    </rewrite>
  </http_host>
  <http_host name="rw:{port}">
    <rewrite base=""><rule><pattern>^/blog/</pattern><result>/port-rule.txt</result></rule></rewrite>
  </http_host>
</Kovra_Rewrite>
"""

SITE_FILES = {
    "posts/post-7.txt": b"post seven",
    "posts/ac--$x.txt": b"captured",
    "port-rule.txt": b"host with port",
    "fallback.txt": b"fallback",
    "pages/real.html": b"real page",
}


def rewrite_installation(rules):
    inst = Installation(sites=False)
    port = free_port()
    root = inst.path("site")
    for name, data in SITE_FILES.items():
        inst.write(os.path.join("site", name), data)
    inst.write("secret.txt", b"outside the document root")
    inst.write("Plugins/Kovra_Rewrite.xml", rules.format(port=port).encode())
    inst.write_settings(LoadedPlugins="Kovra_Rewrite.so",
                        sections="[Handler]\nreg_ext=rwinfo\nrwinfo=URL Rewrite\n")
    inst.write_site("Rw.ini", "rw", port, doc_root=root, run_level="exec")
    inst.start_worker(port)
    wait_until(lambda: "Initialization Sequence Completed" in inst.error_log())
    return inst, port


class RewriteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst, cls.port = rewrite_installation(REWRITE_RULES)

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()

    def get(self, path, host="rw"):
        client = RawClient(self.port)
        self.addCleanup(client.close)
        return client.request("GET", path, host)

    def test_rules(self):
        cases = [
            ("rw", "/blog/7.html", b"post seven"),           # captures; "?" ends the file path
            ("rw", "/blog/7.html?page=2", None),             # the pattern sees the query and its "$" fails
            ("rw", "/blogger/7.html", b"post seven"),        # a base is a plain prefix
            ("rw", "/news/7.html", None),                    # outside the base
            (f"rw:{self.port}", "/blog/7.html", b"host with port"),  # the bare host's rule does not apply
            ("rw", "/pages/real.html", b"real page"),        # negated condition: the file exists
            ("rw", "/pages/gone.html", b"fallback"),
            ("rw", "/caps/ac", b"captured"),                 # $1$3, an unmatched $2, $9 and "$x"
            ("rw", "/relative/post-7.txt", b"post seven"),   # a result without a leading "/"
            ("rw", "/posts/post-7.txt", None),               # the first matching rule wins over later ones
        ]
        for host, path, body in cases:
            with self.subTest(host=host, path=path):
                r = self.get(path, host)
                self.assertEqual((r.status, r.body if body else None), (200, body) if body else (404, None))

    def test_rule_cannot_leave_the_document_root(self):
        r = self.get("/escape/secret.txt")
        self.assertEqual(r.status, 404)
        self.assertNotIn(b"outside", r.body)

    def test_rewritten_path_is_dispatched_to_plugins(self):
        for path in ("/about", "/x.rwinfo"):
            with self.subTest(path=path):
                r = self.get(path)
                self.assertEqual(r.status, 200)
                self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
                self.assertEqual(r.body, b"<h1>Kovra URL Rewrite Plugin</h1><br />You are running : Kovra/0.4.6")

    def test_start_lines(self):
        log = self.inst.error_log()
        self.assertIn("[Plugin] \tKovra URL Rewrite Plugin v1.0.1\r\n", log)
        self.assertRegex(log, r"\[Plugin\] rewrite error: \d+\([^)]+\)  pattern: \(\[ host: rw\r\n")

    def test_stacked_repetitions_are_refused_before_compiling(self):
        self.assertIn("[Plugin] rewrite error: stacked repetition operators  pattern: ^/stacked."
                      + "+" * 29 + " host: rw\r\n", self.inst.error_log())
        self.assertEqual(self.get("/stacked-x").status, 404)  # the rule is not used


class MalformedRulesTest(unittest.TestCase):
    def test_malformed_rules_refuse_the_plugin(self):
        inst, port = rewrite_installation("<Kovra_Rewrite><http_host name='rw'>")
        self.addCleanup(inst.cleanup)
        self.assertIn("[Plugin] Unable to load rewrite configuration: ", inst.error_log())
        client = RawClient(port)
        self.addCleanup(client.close)
        self.assertEqual(client.request("GET", "/pages/gone.html", "rw").status, 404)
        self.assertEqual(client.request("GET", "/x.rwinfo", "rw").status, 500)
        self.assertIn('[Worker] Error: No available handler for "rwinfo"', inst.error_log())


MEMORY_SIZE = 4194304
BLOCK = (r"监听器: #(\d+) @ 端口\((\d+)\)<br />连接数: (\d+)<br />上行速度: (\d+\.\d\d)KB/s, "
         r"下行速度: (\d+\.\d\d)KB/s<br />总流量: 上行 ([\d,]+) B, 下行 ([\d,]+) B<br /><br />")


def read_snapshot(name):
    """The snapshot text, copied between two equal even readings of the sequence counter."""
    with open("/dev/shm" + name, "rb") as f:
        view = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    try:
        assert len(view) == MEMORY_SIZE
        for _ in range(1000):
            before = struct.unpack_from("<Q", view, MEMORY_SIZE - 8)[0]
            text = view[:256].split(b"\0", 1)[0]
            if before % 2 == 0 and struct.unpack_from("<Q", view, MEMORY_SIZE - 8)[0] == before:
                return text.decode()
        raise AssertionError("no consistent snapshot")
    finally:
        view.close()


def start_status_installation(memory):
    """A worker with the status monitor and one site on each of two free ports; (installation, ports)."""
    inst = Installation(sites=False)
    ports = [free_port(), free_port()]
    inst.write("site/index.html", b"x" * 3000)
    inst.write_settings(LoadedPlugins="Kovra_Status.so", LimitBodySize="100000",
                        sections="[Handler]\nreg_ext=status\nstatus=状态监视器\n")
    for i, port in enumerate(ports):
        inst.write_site(f"S{i}.ini", "stat", port, doc_root=inst.path("site"), run_level="exec")
    try:
        inst.start("/worker", env=dict(os.environ, KOVRA_STATUS_MEMORY_NAME=memory))
        for port in ports:
            wait_for_port(port)
    except BaseException:
        inst.cleanup()
        raise
    return inst, ports


class StatusMonitorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.memory = f"/kovra-status-blackbox-{os.getpid()}"
        cls.inst, cls.ports = start_status_installation(cls.memory)
        wait_until(lambda: "Initialization Sequence Completed" in cls.inst.error_log())
        cls.first_page = cls.get(cls.ports[0], "/kovra.status")  # before any traffic
        # A send is counted once it is out, so the client may see the page before its bytes are counted;
        # wait for them here, or a later test's traffic on the other port could be counted first.
        if not wait_until(lambda: f"端口({cls.ports[0]})" in cls.get(cls.ports[0], "/kovra.status").body.decode()):
            raise AssertionError("the first status page's send was never counted")

    @classmethod
    def tearDownClass(cls):
        cls.inst.cleanup()
        try:
            os.unlink("/dev/shm" + cls.memory)
        except FileNotFoundError:
            pass

    @staticmethod
    def get(port, path, method="GET", body=b""):
        client = RawClient(port)
        try:
            return client.request(method, path, "stat", body=body)
        finally:
            client.close()

    def traffic(self):
        """A static answer on the second port and a request body on the first."""
        self.assertEqual(self.get(self.ports[1], "/index.html").body, b"x" * 3000)
        self.get(self.ports[0], "/index.html", "POST", b"b" * 5000)

    def test_page_before_and_after_traffic(self):
        r = self.first_page
        self.assertEqual((r.status, r.body), (200, b""))
        self.assertEqual(r.header("Content-Length"), "0")
        self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("X-Powered-By"), "Kovra Web Server")
        self.assertEqual(r.header("Cache-Control"), "no-cache")

        self.traffic()
        r = self.get(self.ports[0], "/kovra.status")
        self.assertEqual(r.status, 200)
        page = r.body.decode()
        self.assertRegex(page, f"^(?:{BLOCK})+$")
        blocks = re.findall(BLOCK, page)
        # Listeners in the order traffic first reached them: the first page's own send came first.
        self.assertEqual([(b[0], b[1]) for b in blocks], [("1", str(self.ports[0])), ("2", str(self.ports[1]))])
        first, second = blocks
        self.assertGreaterEqual(int(first[6].replace(",", "")), 5000)  # request bodies count as received
        self.assertEqual(second[6], "0")
        self.assertGreater(int(second[5].replace(",", "")), 3000)  # every sent byte, heads included
        self.assertEqual(int(r.header("Content-Length")), len(r.body))
        self.assertEqual(self.get(self.ports[0], "/kovra.status", "HEAD").body, b"")

    def test_other_paths_are_refused(self):
        for path in ("/other.status", "/kovra.status?x=1", "/KOVRA.STATUS"):
            with self.subTest(path=path):
                r = self.get(self.ports[1], path)
                self.assertEqual(r.status, 403)
                self.assertIn("要浏览服务器的性能状态信息，请访问 /kovra.status", r.body.decode())

    def test_snapshot_read_from_outside(self):
        self.traffic()
        held = RawClient(self.ports[1])  # an open connection is counted
        self.addCleanup(held.close)
        held.request("GET", "/index.html", "stat")

        def snapshot_shows_traffic():
            fields = read_snapshot(self.memory).split("|")
            return len(fields) == 5 and int(fields[0]) >= 1 and int(fields[1]) > 3000 and int(fields[2]) >= 5000
        self.assertTrue(wait_until(snapshot_shows_traffic, timeout=15), read_snapshot(self.memory))
        self.assertRegex(read_snapshot(self.memory), r"^\d+\|\d+\|\d+\|\d+\|\d+$")


class StatusCountsUnderLoadTest(unittest.TestCase):
    """Clients on several connections at once: every byte is counted once, whichever I/O thread
    carried it. The page is read through a second listener, so the first one's totals stay exact."""

    def setUp(self):
        memory = f"/kovra-status-load-{os.getpid()}"
        self.addCleanup(lambda: os.path.exists("/dev/shm" + memory) and os.unlink("/dev/shm" + memory))
        self.inst, self.ports = start_status_installation(memory)
        self.addCleanup(self.inst.cleanup)

    def totals(self):
        """(sent, received) of the first listener as the page shows them; None before its traffic."""
        client = RawClient(self.ports[1])
        try:
            page = client.request("GET", "/kovra.status", "stat").body.decode()
        finally:
            client.close()
        for block in re.findall(BLOCK, page):
            if block[1] == str(self.ports[0]):
                return int(block[5].replace(",", "")), int(block[6].replace(",", ""))
        return None

    def test_totals_add_up_across_connections(self):
        sent, received, lock, failures = [0], [0], threading.Lock(), []

        def client_work(number):
            try:
                for i in range(25):
                    client = RawClient(self.ports[0])
                    body = b"b" * (100 + number * 10 + i)
                    answers = [client.request("GET", "/index.html", "stat"),
                               client.request("POST", "/index.html", "stat", body=body)]
                    client.close()
                    with lock:
                        sent[0] += sum(len(r.raw_head) + 4 + len(r.body) for r in answers)
                        received[0] += len(body)
            except Exception as error:  # reported by the test's thread
                failures.append(error)

        threads = [threading.Thread(target=client_work, args=(n,)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        # The send hook may run just after the client has read the bytes.
        wait_until(lambda: self.totals() == (sent[0], received[0]), timeout=10)
        self.assertEqual(self.totals(), (sent[0], received[0]))


if __name__ == "__main__":
    unittest.main()
