#!/usr/bin/env python3
"""Per-request profile of the benchmark's servers: system calls (strace -c), user-space instructions
(valgrind --tool=callgrind), where the CPU time goes (perf record, sampled by the cpu-clock
software event, which works where the machine has no hardware counters) and OpenSSL's locks and
digest reference counts (perf uprobes on libcrypto: calls per request, how many of them take a lock
or digest object that several threads of the process use, and how many one that another thread used
last). Every row also gives the
server's context switches per request (counted from /proc; under strace they count its stops too).

Each server runs alone on --cpus with the benchmark's configuration (kovra_bench.py), wrk drives it
from --client-cpus with one case, and every count is divided by the requests wrk completed.

    bench/profile.py --dist build/bench/dist --tool strace --servers kovra,lighttpd --cases small,newconn
    bench/profile.py --dist build/bench/dist --tool callgrind --servers kovra --cases small --keep
    bench/profile.py --dist build/bench/dist --tool perf --servers kovra --cases newconn --keep
    bench/profile.py --dist build/bench/dist --tool perf --servers kovra,nginx --cases php --cpus 6 --client-cpus 7
    bench/profile.py --dist build/bench/dist --tool locks --servers kovra,nginx --cases tlsnew --cpus 0,1 --client-cpus 2-5

callgrind keeps its files (callgrind.out.<pid>.<n>, the dump taken after the load) in the server's
folder under the bench folder (--keep); `callgrind_annotate --inclusive=yes FILE` shows the cost of
each step. h2o does not run under valgrind here (its serving process is not traced). perf keeps
perf.data there; `perf report -i FILE --no-children --sort sym`. locks adds its uprobes for the run
and removes them afterwards (root, and a kernel with uprobes).
"""

import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kovra_bench as kb  # noqa: E402

# case -> (path, headers, TLS)
CASES = {
    "small": ("/small.html", (), False),
    "gzip": ("/small.html", ("Accept-Encoding: gzip",), False),
    "newconn": ("/small.html", ("Connection: close",), False),
    "https": ("/small.html", (), True),
    "tlsnew": ("/small.html", ("Connection: close",), True),
    "php": ("/index.php", (), False),  # through the one php-fpm pool; php-fpm's own time is not counted
}


LIBCRYPTO = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3"
# The calls that locks counts: OpenSSL's lock functions and a digest's reference count; the first
# argument is the lock or the digest object.
LOCK_PROBES = ("CRYPTO_THREAD_read_lock", "CRYPTO_THREAD_write_lock", "EVP_MD_up_ref", "EVP_MD_free")


def add_lock_probes():
    """Adds the uprobes at the functions' own addresses (a probe by name would fire at the PLT stub as
    well); the events are named probe_libcrypto:<function>."""
    symbols = subprocess.run(["nm", "-D", "--defined-only", LIBCRYPTO], capture_output=True, text=True).stdout
    addresses = {}
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2].split("@")[0] in LOCK_PROBES:
            addresses[fields[2].split("@")[0]] = fields[0]
    remove_lock_probes()
    for name in LOCK_PROBES:
        if name not in addresses:
            raise kb.BenchError(f"{name} not found in {LIBCRYPTO}")
        subprocess.run(["perf", "probe", "-q", "-x", LIBCRYPTO, "-a", f"{name}=0x{addresses[name]} arg=%di:u64"],
                       check=True, capture_output=True)


def remove_lock_probes():
    subprocess.run(["perf", "probe", "-q", "-d", "probe_libcrypto:*"], capture_output=True)


def lock_counts(path):
    """Per probe: calls; calls on a lock or digest object that more than one thread of the process used
    in the run (shared); and calls on one that another thread used last (handed over: the object's
    cache line moves between CPUs, what threads that share OpenSSL's objects pay and single-threaded
    processes do not; fewer under perf's probes than at full speed, as threads run longer turns)."""
    script = subprocess.run(["perf", "script", "-i", path, "-F", "pid,tid,event,trace"], capture_output=True,
                            text=True).stdout
    calls = []
    users = {}
    handed_over = {}
    last_user = {}
    for line in script.splitlines():  # in time order
        match = re.search(r"^\s*(\d+)/(\d+)\s+probe_libcrypto:(\w+):.*arg=(\w+)", line)
        if not match:
            continue
        pid, tid, name, arg = match.groups()
        if int(arg, 0) == 0:
            continue  # EVP_MD_free(NULL) touches nothing
        key = (pid, arg)
        calls.append((name, key))
        users.setdefault(key, set()).add(tid)
        if last_user.get(key, tid) != tid:
            handed_over[name] = handed_over.get(name, 0) + 1
        last_user[key] = tid
    total, shared = {}, {}
    for name, key in calls:
        total[name] = total.get(name, 0) + 1
        if len(users[key]) > 1:
            shared[name] = shared.get(name, 0) + 1
    return total, shared, handed_over


def strace_counts(path):
    """{system call: calls} from the summary strace -c wrote."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            # % time, seconds, usecs/call, calls, [errors], syscall
            if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
                counts[fields[-1]] = int(fields[3])
    return counts


def callgrind_total(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return 0


class Profiler:
    def __init__(self, args):
        self.args = args
        bench_args = argparse.Namespace(dist=args.dist, access_log=args.access_log, server_cpus=args.cpus,
                                        client_cpus=args.client_cpus, servers=args.servers,
                                        figures=(["https"] if any(CASES[c][2] for c in args.cases) else []) +
                                        (["php"] if "php" in args.cases else []),
                                        smoke=True, large_mib=1, runs=1, duration=args.duration,
                                        status_plugin=args.status_plugin)
        self.bench = kb.Bench(bench_args)
        missing = self.bench.find_tools()
        if missing:
            raise kb.BenchError(f"missing tools: {', '.join(missing)}")
        self.bench.make_documents()
        if self.bench.tls:
            self.bench.make_certificate()

    def wrap(self, server):
        """The server's command under callgrind; strace and perf attach to the running server instead."""
        if self.args.tool != "callgrind":
            return
        plain = server.command
        # Kovra's worker started as root goes on as www-data, and valgrind's control pipes then belong
        # to another account than callgrind_control's. Under root the whole server runs as www-data
        # from the start instead (it then keeps that account; setpriv keeps the file limit that
        # runuser's login session would lower), in a folder that account owns, and callgrind_control
        # runs as www-data too (run_as).
        if os.geteuid() == 0 and isinstance(server, kb.KovraServer):
            server.run_as = ["setpriv", "--reuid=www-data", "--regid=www-data", "--init-groups"]

        def command():
            run_as = getattr(server, "run_as", [])
            if run_as:
                owned = [server.folder] + ([self.bench.private_key] if self.bench.tls else [])
                subprocess.run(["chown", "-R", "www-data"] + owned, check=True)
            return run_as + ["valgrind", "--tool=callgrind", "--trace-children=yes", "--instr-atstart=no",
                             f"--callgrind-out-file={server.folder}/callgrind.out.%p"] + plain()

        server.command = command

    def start_php(self):
        if "php" not in self.args.cases:
            return
        if "php-fpm" not in self.bench.tools:
            raise kb.BenchError("php-fpm is not installed")
        self.bench.php = kb.PhpFpm(self.bench)
        self.bench.php.start()
        self.bench.fpm_port = self.bench.php.port

    def run(self):
        self.start_php()
        rows = []
        classes = {"kovra": kb.KovraServer, "nginx": kb.NginxServer, "lighttpd": kb.LighttpdServer,
                   "h2o": kb.H2oServer}
        for name in self.args.servers:
            server = classes[name](self.bench)
            self.bench.servers.append(server)
            self.wrap(server)
            for case in self.args.cases:
                if case == "php" and not server.supports_php():
                    continue
                server.start()  # afresh for each case
                time.sleep(3 if self.args.tool == "callgrind" else 0.5)
                try:
                    rows.append((name, case) + self.measure(server, case))
                finally:
                    server.stop()
        return rows

    def measure(self, server, case):
        path, headers, tls = CASES[case]
        pids = server.pids()
        tool = self.args.tool
        folder = server.folder
        attached = None
        if tool == "callgrind":
            subprocess.run(getattr(server, "run_as", []) + ["callgrind_control", "-i", "on"] + [str(p) for p in pids],
                           capture_output=True)
        elif tool == "strace":
            out = os.path.join(folder, f"strace-{case}.txt")
            attached = subprocess.Popen(["strace", "-f", "-c", "-o", out] +
                                        sum((["-p", str(p)] for p in pids), []),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        elif tool == "locks":
            out = os.path.join(folder, f"locks-{case}.data")
            add_lock_probes()
            attached = subprocess.Popen(["perf", "record", "-g", "-e", "probe_libcrypto:*", "-o", out, "-p",
                                         ",".join(str(p) for p in pids)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        elif tool == "perf":
            out = os.path.join(folder, f"perf-{case}.data")
            attached = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-g", "-o", out, "-p",
                                         ",".join(str(p) for p in pids)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
        user_system_before = user_system(pids)
        switches_before = context_switches(pids)
        result = self.bench.wrk(server, path, self.args.connections, self.args.duration, headers, tls)
        user_system_after = user_system(pids)
        switches_after = context_switches(pids)
        requests = max(1, result["requests"])
        per_request = {"requests": result["requests"], "rps": result["rps"],
                       "user_us": (user_system_after[0] - user_system_before[0]) * 1e6 / requests,
                       "system_us": (user_system_after[1] - user_system_before[1]) * 1e6 / requests,
                       "switches": (switches_after - switches_before) / requests}
        detail = ""
        if tool == "callgrind":
            subprocess.run(getattr(server, "run_as", []) + ["callgrind_control", "-d"] + [str(p) for p in pids],
                           capture_output=True)
            time.sleep(1)
            # The dumps of this server's processes (a process writes the rest again when it ends).
            files = [f for p in pids for f in glob.glob(os.path.join(folder, f"callgrind.out.{p}.*"))]
            per_request["instructions"] = sum(callgrind_total(f) for f in files) / requests
            detail = " ".join(sorted(files))
        elif tool in ("strace", "perf", "locks"):
            attached.send_signal(signal.SIGINT)
            attached.wait(timeout=60)
            if tool == "locks":
                remove_lock_probes()
                total, shared, handed_over = lock_counts(out)
                for name in LOCK_PROBES:
                    short = name.replace("CRYPTO_THREAD_", "").replace("EVP_MD_", "md_")
                    per_request[short] = total.get(name, 0) / requests
                    per_request[f"{short}_shared"] = shared.get(name, 0) / requests
                    per_request[f"{short}_handed_over"] = handed_over.get(name, 0) / requests
                detail = out
            elif tool == "strace":
                counts = strace_counts(out)
                per_request["syscalls"] = sum(counts.values()) / requests
                detail = ", ".join(f"{name} {calls / requests:.2f}"
                                   for name, calls in sorted(counts.items(), key=lambda item: -item[1])
                                   if calls / requests >= 0.01)
            else:
                detail = out
        return per_request, detail


def user_system(pids):
    user = system = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            user += int(fields[11])
            system += int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    ticks = os.sysconf("SC_CLK_TCK")
    return user / ticks, system / ticks


def context_switches(pids):
    """Context switches, voluntary and not, of every thread the processes have now (a thread that
    ended meanwhile takes its count with it, so compare runs of servers with long-lived threads)."""
    total = 0
    for pid in pids:
        for status in glob.glob(f"/proc/{pid}/task/*/status"):
            try:
                with open(status) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except (OSError, ValueError):
                pass
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", required=True)
    parser.add_argument("--tool", choices=("strace", "callgrind", "perf", "locks"), required=True)
    parser.add_argument("--servers", default="kovra,lighttpd")
    parser.add_argument("--cases", default="small,newconn")
    parser.add_argument("--cpus", default="6", help="CPU list of the server (its worker count follows)")
    parser.add_argument("--client-cpus", default="7")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--access-log", choices=("on", "off"), default="on")
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--status-plugin", action="store_true", help="Kovra loads Kovra_Status.so as well")
    args = parser.parse_args()
    args.servers = [s.strip().lower() for s in args.servers.split(",") if s.strip()]
    args.cases = [c.strip().lower() for c in args.cases.split(",") if c.strip()]
    profiler = Profiler(args)
    try:
        for name, case, figures, detail in profiler.run():
            text = " ".join(f"{key} {value:,.1f}" if isinstance(value, float) else f"{key} {value:,}"
                            for key, value in figures.items())
            print(f"{name:8} {case:8} {text}")
            if detail:
                print(f"         {detail}")
    finally:
        profiler.bench.stop_servers()
        if args.keep:
            print(f"bench folder kept: {profiler.bench.work}", file=sys.stderr)
        else:
            shutil.rmtree(profiler.bench.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
