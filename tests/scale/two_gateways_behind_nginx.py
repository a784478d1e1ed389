#!/usr/bin/env python3
"""Two gateways behind nginx, routed by a consistent hash of db, lang and session.

Starts two gateways (porvane --no-window, each with its own INI, port and log folder in a
temporary folder) serving /echo by standing processes of echo_standing, and nginx in
front of them with `hash $arg_db$arg_lang$arg_session consistent;`. Then shows:
  1. one key reaches the same standing process in 100 requests;
  2. 20 keys spread over both gateways, each key staying on its process;
  3. with one gateway stopped, its keys get new processes on the other gateway while the
     other gateway's keys keep their processes, and the stopped gateway leaves neither
     processes nor shared-memory blocks behind.
Everything it starts is stopped on every way out; no process or /dev/shm block of the run
may be left afterwards.

Usage: two_gateways_behind_nginx.py --porvane BUILD/porvane --echo-standing BUILD/.../echo_standing
       [--nginx PATH]
Exit 0 on success, 1 on a failure, 77 when nginx is not installed (ctest shows a skip).
"""

import argparse
import ctypes
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
KEY_COUNT = 20
SAME_KEY_REQUESTS = 100
START_TRIES = 5

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def die_with_parent():
    # In the child before exec: a SIGKILLed test still ends the gateways and nginx, which
    # then end their own children.
    _libc.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_status(pid):
    """The fields of /proc/<pid>/status, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    status = proc_status(pid)
    return status is not None and not status.get("State", "").startswith("Z")


def parent_of(pid):
    status = proc_status(pid)
    check(status is not None, f"process {pid} is gone")
    return int(status["PPid"])


def reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def ended(pid):
    # Reaps it first when it is the test's own (orphaned processes come to the test).
    reap(pid)
    return not alive(pid)


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            status = proc_status(int(entry))
            if status and int(status.get("PPid", 0)) == pid:
                found.append(int(entry))
    return found


def wait_until(predicate, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def http_get(port, target, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        answer = conn.getresponse()
        return answer.status, answer.read().decode("cp1251"), answer.getheader("X-Upstream", "")
    finally:
        conn.close()


def answers(port):
    try:
        http_get(port, "/", timeout=1)
        return True
    except OSError:
        return False


class TRun:
    """The temporary folder and every process of one run, stopped in stop_all()."""

    def __init__(self, args):
        self.porvane = os.path.realpath(args.porvane)
        self.echo = os.path.realpath(args.echo_standing)
        self.nginx_bin = args.nginx
        self.program_folder = os.path.dirname(self.porvane)
        self.tmp = os.path.realpath(tempfile.mkdtemp(prefix="porvane-scale-"))
        # Accounts carry the run's tag, so this run's blocks are told apart in /dev/shm.
        self.tag = f"scale{os.getpid()}x"
        self.gateways = []  # (Popen, port, name)
        self.nginx = None
        self.nginx_port = None
        self.standing_pids = set()

    def relative(self, path):
        # The gateway reads its INI argument, LogPath and Path relative to its own folder.
        return os.path.relpath(path, self.program_folder)

    def blocks(self):
        return sorted(n for n in os.listdir("/dev/shm") if n.startswith(self.tag))

    # --- gateways ---------------------------------------------------------------------

    def write_ini(self, name, port):
        ini = os.path.join(self.tmp, f"{name}.ini")
        with open(ini, "w", encoding="utf-8") as f:
            f.write(
                "[Settings]\n"
                f"Port={port}\n"
                "BindAddress=127.0.0.1\n"
                f"LogPath={self.relative(os.path.join(self.tmp, 'logs-' + name))}\n"
                "AnsiCodePage=65001\n"
                "StopTimeout=3\n"
                "[app_echo]\n"
                f"Path={self.relative(self.echo)}\n"
                "Standing=1\n"
            )
        return ini

    def start_gateway(self, name):
        for _ in range(START_TRIES):
            port = free_port()
            ini = self.write_ini(name, port)
            with open(os.path.join(self.tmp, f"{name}.stderr"), "wb") as err:
                proc = subprocess.Popen(
                    [self.porvane, "--no-window", self.relative(ini)],
                    stdin=subprocess.DEVNULL, stdout=err, stderr=err,
                    preexec_fn=die_with_parent)
            ready = wait_until(lambda: proc.poll() is not None or answers(port), 10)
            if ready and proc.poll() is None:
                self.gateways.append((proc, port, name))
                return proc, port
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        raise Failure(f"gateway {name} did not start; see {self.tmp}/{name}.stderr")

    def stop_gateway(self, proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        try:
            return proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise Failure(f"gateway pid {proc.pid} did not exit within 15 s of SIGTERM")

    # --- nginx ------------------------------------------------------------------------

    def nginx_conf(self, listen_port):
        prefix = os.path.join(self.tmp, "nginx")
        os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
        built = subprocess.run([self.nginx_bin, "-V"], capture_output=True, text=True).stderr
        temp_paths = "".join(
            f"  {kind}_temp_path {prefix}/{kind};\n"
            for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi")
            if kind == "client_body" or f"--without-http_{kind}_module" not in built)
        servers = "".join(
            f"    server 127.0.0.1:{port} max_fails=1 fail_timeout=10s;\n"
            for _, port, _ in self.gateways)
        # Workers run as the master's user: root needs saying so, anyone else may not.
        user = "user root;\n" if os.geteuid() == 0 else ""
        return prefix, (
            f"{user}daemon off;\nworker_processes 1;\npid {prefix}/nginx.pid;\n"
            f"error_log {prefix}/error.log info;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            f"  access_log {prefix}/access.log;\n{temp_paths}"
            "  upstream porvane {\n"
            "    hash $arg_db$arg_lang$arg_session consistent;\n"
            f"{servers}"
            "  }\n"
            "  server {\n"
            f"    listen 127.0.0.1:{listen_port};\n"
            "    location / {\n"
            "      proxy_pass http://porvane;\n"
            "      proxy_next_upstream error timeout;\n"
            "      proxy_connect_timeout 2s;\n"
            "      proxy_read_timeout 30s;\n"
            "      add_header X-Upstream $upstream_addr always;\n"
            "    }\n"
            "  }\n"
            "}\n")

    def start_nginx(self):
        for _ in range(START_TRIES):
            port = free_port()
            prefix, text = self.nginx_conf(port)
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w", encoding="utf-8") as f:
                f.write(text)
            with open(os.path.join(prefix, "stderr"), "wb") as err:
                proc = subprocess.Popen(
                    [self.nginx_bin, "-p", prefix + "/", "-c", conf, "-e", prefix + "/error.log"],
                    stdin=subprocess.DEVNULL, stdout=err, stderr=err, preexec_fn=die_with_parent)
            ready = wait_until(lambda: proc.poll() is not None or answers(port), 10)
            if ready and proc.poll() is None:
                self.nginx, self.nginx_port = proc, port
                return
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        raise Failure(f"nginx did not start; see {self.tmp}/nginx/error.log")

    # --- requests ---------------------------------------------------------------------

    def ask(self, key):
        db, lang, session = key
        status, body, upstream = http_get(
            self.nginx_port, f"/echo?db={db}&lang={lang}&session={session}&pid=1")
        match = re.match(r"pid=(\d+)", body)
        check(status == 200 and match, f"key {key}: answer {status} {body!r} from {upstream}")
        pid = int(match.group(1))
        self.standing_pids.add(pid)
        return pid

    # --- the end ----------------------------------------------------------------------

    def stop_all(self):
        """Stops everything still running; returns what was left behind (empty when clean)."""
        if self.nginx and self.nginx.poll() is None:
            self.nginx.send_signal(signal.SIGQUIT)
            try:
                self.nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.nginx.kill()
                self.nginx.wait()
        for proc, _, _ in self.gateways:
            if proc.poll() is None:
                try:
                    self.stop_gateway(proc)
                except Failure:
                    pass
        # Standing processes end soon after their gateway tells them to; as the subreaper
        # the test reaps those whose gateway exited first.
        wait_until(lambda: all([ended(p) for p in self.standing_pids]), 5)
        left = [f"process {p}" for p in self.standing_pids if alive(p)]
        left += [f"process {p}" for p in children_of(os.getpid()) if alive(p)]
        left += [f"/dev/shm/{n}" for n in self.blocks()]
        for pid in set(self.standing_pids) | set(children_of(os.getpid())):
            try:
                os.kill(pid, signal.SIGKILL)
                reap(pid)
            except (ProcessLookupError, PermissionError):
                pass
        for name in self.blocks():
            os.unlink(os.path.join("/dev/shm", name))
        return sorted(set(left))


def scenario(run):
    gw_a, _ = run.start_gateway("gw1")
    gw_b, _ = run.start_gateway("gw2")
    run.start_nginx()
    keys = [(f"{run.tag}{i}", ("en", "ru", "de")[i % 3], f"s{i}") for i in range(KEY_COUNT)]

    first = run.ask(keys[0])
    seen = [run.ask(keys[0]) for _ in range(SAME_KEY_REQUESTS - 1)]
    check(all(p == first for p in seen),
          f"one key reached several processes: {sorted(set(seen) | {first})}")
    print(f"1. one key, {SAME_KEY_REQUESTS} requests: always pid {first}")

    pids = {key: run.ask(key) for key in keys}
    owner = {key: parent_of(pid) for key, pid in pids.items()}
    check(set(owner.values()) <= {gw_a.pid, gw_b.pid},
          f"a standing process whose parent is no gateway: {owner}")
    check(len(set(pids.values())) == len(keys), f"two keys share a process: {pids}")
    again = {key: run.ask(key) for key in keys}
    check(again == pids, f"keys changed process on a second round: {pids} then {again}")
    on_a = [k for k in keys if owner[k] == gw_a.pid]
    on_b = [k for k in keys if owner[k] == gw_b.pid]
    check(on_a and on_b, f"keys did not spread: {len(on_a)} on gw1, {len(on_b)} on gw2")
    check(len(run.blocks()) == len(keys), f"blocks in /dev/shm: {run.blocks()}")
    print(f"2. {len(keys)} keys: {len(on_a)} on gw1 (pid {gw_a.pid}), "
          f"{len(on_b)} on gw2 (pid {gw_b.pid}), each on its own process, twice")

    code = run.stop_gateway(gw_a)
    check(code == 0, f"gw1 exited with {code} after SIGTERM")
    moved = {key: run.ask(key) for key in keys}
    for key in on_a:
        check(moved[key] != pids[key] and parent_of(moved[key]) == gw_b.pid,
              f"key {key} of the stopped gateway: pid {pids[key]} then {moved[key]}")
    for key in on_b:
        check(moved[key] == pids[key],
              f"key {key} of the running gateway changed process: {pids[key]} then {moved[key]}")
    gone = wait_until(lambda: all([ended(pids[k]) for k in on_a]), 5)
    check(gone, f"processes of the stopped gateway still run: {[pids[k] for k in on_a]}")
    check(len(run.blocks()) == len(keys), f"blocks after the stop: {run.blocks()}")
    print(f"3. gw1 stopped (exit 0): its {len(on_a)} keys got new processes on gw2, "
          f"gw2's {len(on_b)} keys kept theirs, gw1's processes and blocks are gone")

    code = run.stop_gateway(gw_b)
    check(code == 0, f"gw2 exited with {code} after SIGTERM")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--porvane", required=True)
    parser.add_argument("--echo-standing", required=True)
    parser.add_argument("--nginx", default="")
    args = parser.parse_args()
    args.nginx = args.nginx or shutil.which("nginx") or shutil.which(
        "nginx", path="/usr/sbin:/sbin:/usr/local/sbin")
    if not args.nginx:
        print("nginx is not installed (scripts/deps installs nginx-light): skipped")
        return SKIP

    # Terminating signals unwind through the finally below, which stops everything.
    def leave(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, leave)
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1)

    run = TRun(args)
    failed = True
    try:
        scenario(run)
        failed = False
    except Failure as e:
        print(f"FAILED: {e}")
    finally:
        left = run.stop_all()
        if left:
            print(f"FAILED: left behind: {', '.join(left)}")
            failed = True
        if failed:
            for log in ("gw1.stderr", "gw2.stderr", "nginx/error.log"):
                path = os.path.join(run.tmp, log)
                if os.path.exists(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        print(f"--- {log}\n{f.read()[-3000:]}")
        shutil.rmtree(run.tmp, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
