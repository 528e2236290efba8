"""Shared helpers for black-box tests: a temporary installation folder, the real Kovra programs
started in it, free loopback ports and raw HTTP exchanges."""

import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

DIST_DIR = os.environ.get("KOVRA_DIST_DIR", os.path.join(os.path.dirname(__file__), "../../build/test/dist"))

# Left out of a copied installation: state that belongs to the build tree's own runs.
_SKIP = {"error.log"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_below_1024():
    """A port below 1024 that nothing listens on now, picked at random so parallel tests rarely meet."""
    for port in random.sample(range(600, 1024), 424):
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue
    raise unittest.SkipTest("no free port below 1024")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode()


class Installation:
    """A temporary copy of the installation tree, removed by cleanup()."""

    def __init__(self, sites=True):
        self.root = tempfile.mkdtemp(prefix="kovra-test-")
        # A worker started as root serves as an account of its own, and its programs as www-data: both
        # must reach the installation's files, as they reach those of a real installation.
        os.chmod(self.root, 0o755)
        for name in os.listdir(DIST_DIR):
            if name in _SKIP:
                continue
            src = os.path.join(DIST_DIR, name)
            dst = os.path.join(self.root, name)
            if os.path.isdir(src):
                if name in ("WebLogs", "WebCache", "UploadTemp"):
                    os.mkdir(dst)
                else:
                    shutil.copytree(src, dst, symlinks=True)
            else:
                shutil.copy2(src, dst)
        if not sites:
            for name in os.listdir(self.path("Hosts")):
                os.remove(self.path("Hosts", name))
        self.processes = []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, data, mode=0o644):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else crlf(data))
        os.chmod(full, mode)
        return full

    def read(self, relative):
        try:
            with open(self.path(relative), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def error_log(self):
        return self.read("error.log").decode("utf-8", "replace")

    def write_site(self, file_name, host, port, doc_root=None, default_pages="index.html,index.htm",
                   run_level="static", extra=""):
        doc_root = doc_root or self.path("WebRoot")
        text = (f"[VirtualHost]\nhost={host}\nport={port}\ndoc_root={doc_root}\n"
                f"default_pages={default_pages}\nrun_level={run_level}\nuse_ssl=0\nssl_section=\n{extra}")
        return self.write(os.path.join("Hosts", file_name), text)

    def write_settings(self, **values):
        settings = {"MaxConn": "30000", "LimitBodySize": "8192", "WriteAccessLog": "True",
                    "EnableGZIP": "True", "ServerAdmin": "webmaster", "DirectoryListing": "True",
                    "LoadedPlugins": ""}
        sections = values.pop("sections", "")
        settings.update({k: str(v) for k, v in values.items()})
        body = "[Settings]\n" + "".join(f"{k}={v}\n" for k, v in settings.items())
        self.write("Config/Kovra.ini", body + sections)

    def run(self, *args, timeout=20, **kwargs):
        """Runs Kovra with args to its end; returns the CompletedProcess."""
        return subprocess.run([self.path("Kovra"), *args], cwd=self.root, capture_output=True,
                              timeout=timeout, **kwargs)

    def start(self, *args, env=None):
        """Starts Kovra with args in the background; stopped by cleanup()."""
        process = subprocess.Popen([self.path("Kovra"), *args], cwd=self.root, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                   start_new_session=True)
        self.processes.append(process)
        return process

    def start_worker(self, port, timeout=15):
        """Starts "Kovra /worker" and waits until port answers TCP connections."""
        process = self.start("/worker")
        wait_for_port(port, timeout, process)
        return process

    def cleanup(self):
        for process in self.processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
            for stream in (process.stdout, process.stderr):
                if stream:
                    stream.close()
        shutil.rmtree(self.root, ignore_errors=True)


def wait_for_port(port, timeout=15, process=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError(f"process ended with status {process.returncode} before port {port} opened: "
                                 f"{process.stderr.read().decode(errors='replace') if process.stderr else ''}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError(f"port {port} did not open")


def open_answer_files(pid):
    """The answer files a worker holds open (unlinked at once, so only /proc shows them)."""
    found = []
    folder = f"/proc/{pid}/fd"
    for fd in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, fd))
        except OSError:
            continue
        if "_answer.tmp" in target:
            found.append(target)
    return found


def start_peer(args, port, cwd=None):
    """A peer program (a back end) in a session of its own, once it listens on port."""
    process = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for_port(port, 15, process)
    return process


def stop_peer(process):
    """Ends a peer and whatever it started."""
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def php_fpm_program():
    """php-fpm's program, or None where it is not installed."""
    return shutil.which("php-fpm8.2") or shutil.which("php-fpm")


def php_fpm_command(inst, port, children):
    """php-fpm in the foreground with a static pool of children on 127.0.0.1:port, its files in inst's
    fpm folder. Under root the children run as root (-R), as the test's files are root's."""
    root = os.geteuid() == 0
    config = inst.write("fpm/php-fpm.conf", (
        f"[global]\npid = {inst.path('fpm/fpm.pid')}\nerror_log = {inst.path('fpm/fpm.log')}\n"
        f"daemonize = no\n[www]\nlisten = 127.0.0.1:{port}\npm = static\npm.max_children = {children}\n"
        + ("user = root\n" if root else "")))
    return [php_fpm_program() or "php-fpm", "-F", "-y", config] + (["-R"] if root else [])


def mount_small_disk(folder, options):
    """Mounts a tmpfs with options (size=..., mode 0700) on folder; an error text when the machine does
    not allow it."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0700", "tmpfs", folder],
                            capture_output=True, text=True)
    return None if result.returncode == 0 else "mount -t tmpfs failed: " + result.stderr.strip()


def unmount_after_processes(inst, folder):
    """Ends inst's processes (a worker holds no file of the disk once it has gone), then unmounts folder."""
    for process in inst.processes:
        if process.poll() is None:
            process.terminate()
            process.wait(10)
    subprocess.run(["umount", "-l", folder], capture_output=True)


def program_launcher(worker_pid):
    """The process id of the worker's program launcher, the parent of its programs when it started as
    root; None when it has none."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                arguments = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == worker_pid and b"--program-launcher" in arguments:
            return int(entry)
    return None


def programs_parent(worker_pid):
    """The parent of the programs the worker starts: its launcher, else the worker itself."""
    return program_launcher(worker_pid) or worker_pid


def wait_until(predicate, timeout=10, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in order
        self.body = body
        self.raw_head = raw_head

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def names(self):
        return [key for key, _ in self.headers]


class RawClient:
    """One TCP connection that sends raw bytes and reads HTTP/1.1 responses."""

    def __init__(self, port, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def read_response(self, head_request=False):
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = [tuple(line.split(": ", 1)) for line in lines[1:]]
        response = Response(int(status), reason, headers, b"", head)
        if head_request or response.status == 304:
            return response
        if (response.header("Transfer-Encoding") or "").lower() == "chunked":
            body = b""
            while True:
                while b"\r\n" not in self.buffer:
                    self._fill()
                size_line, self.buffer = self.buffer.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buffer) < size + 2:
                    self._fill()
                body += self.buffer[:size]
                self.buffer = self.buffer[size + 2:]
                if size == 0:
                    break
            response.body = body
            return response
        length = int(response.header("Content-Length") or 0)
        while len(self.buffer) < length:
            self._fill()
        response.body, self.buffer = self.buffer[:length], self.buffer[length:]
        return response

    def request(self, method, path, host, headers=(), body=b"", version="HTTP/1.1"):
        lines = [f"{method} {path} {version}"]
        if host is not None:
            lines.append(f"Host: {host}")
        lines += [f"{k}: {v}" for k, v in headers]
        if body:
            lines.append(f"Content-Length: {len(body)}")
        self.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
        return self.read_response(head_request=(method == "HEAD"))

    def pipelined(self, host, requests):
        """Sends every (method, target) request at once and reads the answers in order: bytes an
        answer leaves behind would be read as the next one."""
        self.send("".join(f"{method} {target} HTTP/1.1\r\nHost: {host}\r\n\r\n" for method, target in requests))
        return [self.read_response(head_request=(method == "HEAD")) for method, _ in requests]

    def closed_by_peer(self, timeout=5):
        """True when the server closes the connection (EOF) within timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    return True
        except (socket.timeout, TimeoutError):
            return False
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def answers_200(port, path="/", host=None):
    """Whether one fresh connection's GET of path is answered 200; False while nothing listens."""
    try:
        client = RawClient(port, timeout=5)
        try:
            return client.request("GET", path, host or f"127.0.0.1:{port}").status == 200
        finally:
            client.close()
    except OSError:
        return False


class InstallationTest(unittest.TestCase):
    """A test case with a fresh installation per test (self.inst), cleaned up afterwards."""

    def setUp(self):
        self.inst = Installation()
        self.addCleanup(self.inst.cleanup)


import ssl  # noqa: E402  (TLS helpers below)


def make_certificates(folder, names, pass_phrases=None):
    """Writes a test CA (ca.pem, ca.key) and, for every name, a leaf certificate <name>.pem signed by
    it (CN and DNS name = name) with its key <name>.key, encrypted when pass_phrases names a phrase
    for it. Uses the openssl command; returns the folder."""
    pass_phrases = pass_phrases or {}
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def openssl(*args, env=None):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60,
                       env=env)

    openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Kovra Test CA")
    for serial, name in enumerate(names, start=1):
        with open(os.path.join(folder, f"{name}.ext"), "w") as f:
            f.write(f"subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\n")
        openssl("req", "-new", *curve, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
                str(serial), "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem")
        if name in pass_phrases:
            env = dict(os.environ, KOVRA_TEST_PASS_PHRASE=pass_phrases[name])
            openssl("pkey", "-in", f"{name}.key", "-aes256", "-passout", "env:KOVRA_TEST_PASS_PHRASE",
                    "-out", f"{name}.enc", env=env)
            os.replace(os.path.join(folder, f"{name}.enc"), os.path.join(folder, f"{name}.key"))
    return folder


class TlsClient(RawClient):
    """A RawClient over TLS. server_name is sent as SNI (None sends none); with cafile the server's
    chain is verified against it (host names are not checked, so any certificate can be looked at)."""

    def __init__(self, port, server_name=None, cafile=None, timeout=10, context=None):
        if context is None:
            context = ssl.create_default_context(cafile=cafile) if cafile else ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            if not cafile:
                context.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        try:
            self.sock = context.wrap_socket(raw, server_hostname=server_name)
        except Exception:
            raw.close()
            raise
        self.buffer = b""

    def peer_common_name(self):
        """The CN of the server's certificate (needs a cafile)."""
        subject = dict(pair for rdn in self.sock.getpeercert()["subject"] for pair in rdn)
        return subject.get("commonName")
