#!/usr/bin/python3
"""dtud under attack: each attack of the adversarial run against dtud as
real processes (dtu-sim, a private mosquitto and dtud on loopback), with the
figure that tells whether dtud holds. Run it against two builds to compare:

  dtudAttacks.py --dtud PATH --dtu-sim PATH [--dtuctl PATH] [--only NAME ...]

Each attack prints one line "attack: figures". The attacks take about five
minutes in all; --only runs those named.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "soak", "service"))
from serviceSoak import HttpFlood  # noqa: E402  the soak's own attacking clients

MOSQUITTO = shutil.which("mosquitto", path="/usr/sbin:/usr/bin:/sbin:/bin")
MOSQUITTO_SUB = shutil.which("mosquitto_sub")
MOSQUITTO_PUB = shutil.which("mosquitto_pub")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Site:
    """dtu-sim, a private broker, a listener on every topic, and dtud."""

    def __init__(self, args, extra=(), prefix=(), plant_file=None, sim_options=()):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix="dtud-attack-")
        self.port = free_port()
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    "max_queued_messages 0\n")
        self.broker = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.wait_port(self.port)
        self.messages = []  # (time, topic, payload, correlation)
        self.lock = threading.Lock()
        self.listener = subprocess.Popen(
            [MOSQUITTO_SUB, "-p", str(self.port), "-V", "5", "-t", "#", "-F", "%t\t%x\t%D"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        threading.Thread(target=self.listen, daemon=True).start()
        sim_arguments = [args.dtu_sim, "--link", os.path.join(self.folder, "dtu"),
                         "--time", "12:00"] + list(sim_options)
        if plant_file:
            sim_arguments += ["--plant", plant_file]
        self.sim = subprocess.Popen(sim_arguments, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        self.sim_out = self.sim.stdout.readline().strip()
        self.device = os.path.join(self.folder, "dtu")
        self.http_port = free_port()
        self.notify_path = os.path.join(self.folder, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.pings = []
        threading.Thread(target=self.watch_notify, daemon=True).start()
        self.log_path = os.path.join(self.folder, "dtud.log")
        self.dtud = None
        self.extra, self.prefix = list(extra), list(prefix)

    def start_dtud(self, extra=None, device=None):
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path,
                   XDG_CACHE_HOME=os.path.join(self.folder, "cache"))
        arguments = self.prefix + [self.args.dtud, "--id", "site", "--device",
                                   device or self.device, "--mqtt-port", str(self.port),
                                   "--interval", "1", "--mqtt-reconnect-max", "2", "--http",
                                   "--http-port", str(self.http_port)] + \
            (self.extra if extra is None else extra)
        self.dtud_log = open(self.log_path, "ab")
        self.dtud = subprocess.Popen(arguments, env=env, stdout=self.dtud_log,
                                     stderr=self.dtud_log)
        self.wait_for(lambda: any(t.endswith("/available") and p == "online"
                                  for _, t, p, _ in self.snapshot()), 20)

    def listen(self):
        for raw in self.listener.stdout:
            parts = raw.decode(errors="replace").rstrip("\n").split("\t", 2)
            if len(parts) == 3:
                topic, payload_hex, correlation = parts
                try:
                    payload = bytes.fromhex(payload_hex).decode(errors="replace")
                except ValueError:
                    payload = ""
                with self.lock:
                    self.messages.append((time.monotonic(), topic, payload, correlation))

    def watch_notify(self):
        while True:
            try:
                data = self.notify.recv(4096).decode(errors="replace")
            except OSError:
                return
            if "WATCHDOG=1" in data:
                self.pings.append(time.monotonic())

    def snapshot(self):
        with self.lock:
            return list(self.messages)

    @staticmethod
    def wait_port(port):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)

    @staticmethod
    def wait_for(condition, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.05)
        return False

    def publish(self, topic, payload, response=None, correlation=None, retain=False, expiry=None):
        arguments = [MOSQUITTO_PUB, "-p", str(self.port), "-V", "5", "-t", topic, "-m", payload]
        if response:
            arguments += ["-D", "publish", "response-topic", response, "-D", "publish",
                          "correlation-data", correlation]
        if retain:
            arguments.append("-r")
        subprocess.run(arguments, capture_output=True, timeout=10)

    def restart_broker(self):
        conf = os.path.join(self.folder, "mosquitto.conf")
        self.broker.kill()
        self.broker.wait()
        self.broker = subprocess.Popen([MOSQUITTO, "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.wait_port(self.port)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        for process in (self.dtud, self.sim, self.listener, self.broker):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        self.notify.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def timed_get(port, path, timeout=20, host="127.0.0.1"):
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                         .encode())
            data = sock.recv(64)
        status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else None
    except (OSError, ValueError):
        status = None
    return status, time.monotonic() - started


def answer_time(site, topic, since):
    for when, t, payload, _ in site.snapshot():
        if t == topic and when >= since:
            return when, payload
    return None, None


def idle_connections(args):
    site = Site(args, prefix=["prlimit", "--nofile=1024", "--"])
    try:
        site.start_dtud()
        flood = HttpFlood(site.http_port, "idle", 1100)
        flood.start()
        started = time.monotonic()
        most_fds, probes = 0, []
        while time.monotonic() - started < 20:
            most_fds = max(most_fds, descriptors(site.dtud.pid))
            probes.append(timed_get(site.http_port, "/metrics", 10))
            time.sleep(0.5)
        site.restart_broker()
        came = site.wait_for(lambda: any(t == "dtu/site/status" and p == "online" and w > started + 20
                                         for w, t, p, _ in site.snapshot()), 30)
        # The listener reconnects by itself; the retained status tells.
        status = subprocess.run([MOSQUITTO_SUB, "-p", str(site.port), "-t", "dtu/site/status",
                                 "-C", "1", "-W", "5"], capture_output=True, text=True).stdout
        gaps = [b - a for a, b in zip(site.pings, site.pings[1:]) if a >= started]
        flood.stop = True
        answered = [took for status_, took in probes if status_ == 200]
        print(f"idle connections (1100, LimitNOFILE 1024, 20 s): longest watchdog gap "
              f"{max(gaps, default=float('inf')):.1f} s; most descriptors {most_fds}; "
              f"/metrics answered {len(answered)} of {len(probes)}, slowest "
              f"{max(answered, default=0) * 1000:.0f} ms; broker restarted: status "
              f"'{status.strip() or 'none'}'; closed by dtud {flood.closed_by_server}; "
              f"'Too many open files' in the log: {'Too many open files' in site.log()}",
              flush=True)
    finally:
        site.close()


def home_assistant_flood(args, seconds=45):
    site = Site(args)
    try:
        site.start_dtud()
        before = rss_kib(site.dtud.pid)
        stop = threading.Event()

        def flood():
            with subprocess.Popen([MOSQUITTO_PUB, "-p", str(site.port), "-t",
                                   "homeassistant/status", "-l"], stdin=subprocess.PIPE) as pub:
                while not stop.is_set():
                    pub.stdin.write(b"online\n")
                    pub.stdin.flush()
                    time.sleep(0.005)
                pub.stdin.close()

        thread = threading.Thread(target=flood, daemon=True)
        thread.start()
        time.sleep(10)
        sent = time.monotonic()
        site.publish("dtu/site/116190000001/cmd/limit", "55", "answers/ha", "c1")
        peak = before
        while time.monotonic() - sent < seconds - 10:
            peak = max(peak, rss_kib(site.dtud.pid))
            time.sleep(0.5)
        stop.set()
        thread.join()
        answered, _ = answer_time(site, "answers/ha", sent)
        site.wait_for(lambda: answer_time(site, "answers/ha", sent)[0] is not None, 120)
        answered, payload = answer_time(site, "answers/ha", sent)
        after = rss_kib(site.dtud.pid)
        configs = sum(1 for w, t, _, _ in site.snapshot()
                      if t.startswith("homeassistant/") and t.endswith("/config") and w >= sent - 10)
        print(f"Home Assistant online 200/s for {seconds} s: RSS {before // 1024} MB before, peak "
              f"{peak // 1024} MB, {after // 1024} MB after; a limit sent 10 s in answered "
              f"{'never' if answered is None else f'{answered - sent:.1f} s later'} "
              f"({json.loads(payload)['result'] if payload else '-'}); config messages "
              f"{configs}", flush=True)
    finally:
        site.close()


def command_burst(args, count=3000):
    site = Site(args)
    try:
        site.start_dtud()
        sent = time.monotonic()
        with subprocess.Popen([MOSQUITTO_PUB, "-p", str(site.port), "-V", "5", "-t",
                               "dtu/site/116190000001/cmd/limit", "-l", "-D", "publish",
                               "response-topic", "answers/burst"],
                              stdin=subprocess.PIPE) as pub:
            pub.communicate(b"x\n" * count)
        site.wait_for(lambda: sum(1 for w, t, _, _ in site.snapshot()
                                  if t == "answers/burst" and w >= sent) >= count, 60)
        answers = sum(1 for w, t, _, _ in site.snapshot() if t == "answers/burst" and w >= sent)
        site.dtud.send_signal(signal.SIGTERM)
        site.dtud.wait(30)
        dropped = [line for line in site.log().splitlines() if "dropp" in line]
        print(f"a burst of {count} invalid commands: {answers} answers on the response topic; "
              f"log: {dropped[-1].split(': ', 1)[-1] if dropped else 'nothing dropped'}",
              flush=True)
    finally:
        site.close()


def slow_clients(args):
    site = Site(args)
    try:
        site.start_dtud()
        flood = HttpFlood(site.http_port, "slow", 120, every=2.0)
        flood.start()
        time.sleep(2)
        probes = []
        started = time.monotonic()
        while time.monotonic() - started < 20:
            probes.append(timed_get(site.http_port, "/api/plant", 5))
        flood.stop = True
        answered = [took for status, took in probes if status == 200]
        print(f"120 slow clients, a header line each every 2 s, 20 s: /api/plant answered "
              f"{len(answered)} of {len(probes)} probes (5 s time-out), slowest "
              f"{max(answered, default=0) * 1000:.0f} ms; slow connections closed by dtud "
              f"{flood.closed_by_server}", flush=True)
        streams = HttpFlood(site.http_port, "streams", 1000)
        streams.start()
        time.sleep(5)
        metrics = [timed_get(site.http_port, "/metrics", 10) for _ in range(5)]
        time.sleep(5)
        streams.stop = True
        answered = [took for status, took in metrics if status == 200]
        print(f"1000 event-stream clients that never read: statuses {streams.statuses}, "
              f"closed by dtud {streams.closed_by_server}; /metrics answered {len(answered)} of 5, slowest "
              f"{max(answered, default=0) * 1000:.0f} ms", flush=True)
    finally:
        site.close()


def host_header(args):
    site = Site(args)
    try:
        site.start_dtud()
        hosts = ["127.evil.example", "127.0.0.1.nip.io", "localhost", "127.0.0.1:8080", "[::1]"]
        statuses = {h: timed_get(site.http_port, "/api/plant", 5, h)[0] for h in hosts}
        print(f"Host header: {statuses}", flush=True)
    finally:
        site.close()


def dead_meter(args):
    site = Site(args)
    try:
        site.publish("house/meter", "3000", retain=True)
        site.start_dtud(extra=["--rated-power-per-port", "400", "--zero-export", "--meter-topic",
                               "house/meter", "--meter-timeout", "30", "--fallback", "100%",
                               "--limit-interval", "0"])
        site.wait_for(lambda: False, 8)
        computations = [json.loads(p) for _, t, p, _ in site.snapshot()
                        if t == "dtu/site/plant/control/computation" and p.startswith("{")]
        taken = [c for c in computations if c.get("grid_power") == 3000.0]
        writes = [line for line in site.log().splitlines() if "wrote limit" in line]
        print(f"a dead meter's retained +3000 W: taken in {len(taken)} of {len(computations)} "
              f"computations (meter_age {[c.get('meter_age') for c in taken][:3]}); "
              f"limit writes {len(writes)}", flush=True)
    finally:
        site.close()


def stopped_service(args, stop_seconds=40, sent_after=5):
    site = Site(args)
    try:
        site.start_dtud()
        os.kill(site.dtud.pid, signal.SIGSTOP)
        time.sleep(sent_after)
        site.publish("dtu/site/116190000001/cmd/limit", "44", "answers/late", "late")
        sent = time.monotonic()
        time.sleep(stop_seconds - sent_after)
        os.kill(site.dtud.pid, signal.SIGCONT)
        site.wait_for(lambda: answer_time(site, "answers/late", sent)[0] is not None, 30)
        answered, payload = answer_time(site, "answers/late", sent)
        wrote = [line for line in site.log().splitlines() if "wrote limit 44" in line]
        result = json.loads(payload)["result"] if payload else "none"
        print(f"a limit sent {sent_after} s into a {stop_seconds} s SIGSTOP: answered "
              f"{result} {answered - sent if answered else float('nan'):.0f} s after it was sent; "
              f"written: {'yes' if wrote else 'no'}", flush=True)
    finally:
        site.close()


def same_id(args):
    site = Site(args)
    try:
        site.start_dtud()
        twin = subprocess.Popen([args.dtud, "--id", "site", "--device", site.device,
                                 "--mqtt-port", str(site.port), "--interval", "1",
                                 "--mqtt-reconnect-max", "2"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        started = time.monotonic()
        time.sleep(30)
        flips = sum(1 for w, t, _, _ in site.snapshot() if t == "dtu/site/status" and w >= started)
        twin.terminate()
        _, err = twin.communicate(timeout=30)
        said = "client id" in err or "client id" in site.log()
        print(f"two dtud with one id for 30 s: {flips} status messages; said so: {said}",
              flush=True)
    finally:
        site.close()


def memory_limits(args):
    site = Site(args)
    try:
        for limit in ("200000", "400000"):
            started = subprocess.Popen(
                ["sh", "-c", f"ulimit -v {limit}; exec \"$0\" \"$@\"", args.dtud, "--id", "x",
                 "--device", site.device, "--mqtt-port", str(site.port), "--http", "--http-port",
                 str(free_port())], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(3)
            alive = started.poll() is None
            if alive:
                started.terminate()
            _, err = started.communicate(timeout=30)
            workers = re.search(r"allowed (\d+) of (\d+) worker threads.*at most (\d+) event", err)
            print(f"ulimit -v {limit}: {'runs' if alive else f'ended with {started.returncode}'}"
                  f"{'; workers ' + workers.group(1) + ', event streams ' + workers.group(3) if workers else ''}"
                  f"; said: {err.strip().splitlines()[0] if err.strip() else 'nothing'}", flush=True)
    finally:
        site.close()


def fifo_token(args):
    folder = tempfile.mkdtemp()
    try:
        fifo = os.path.join(folder, "token")
        os.mkfifo(fifo)
        started = time.monotonic()
        process = subprocess.Popen([args.dtud, "--id", "x", "--http", "--http-token-file", fifo,
                                    "--http-control"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True)
        try:
            _, err = process.communicate(timeout=3)
            outcome = f"ended with {process.returncode} after {time.monotonic() - started:.1f} s"
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGTERM)
            try:
                _, err = process.communicate(timeout=3)
                outcome = "hung for 3 s, then ended on SIGTERM"
            except subprocess.TimeoutExpired:
                process.kill()
                _, err = process.communicate()
                outcome = "hung, SIGTERM blocked (killed after 6 s)"
        print(f"a FIFO as token_file: {outcome}; said: "
              f"{err.strip().splitlines()[0] if err.strip() else 'nothing'}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def dtuctl_pipe(args):
    if not args.dtuctl:
        return
    site = Site(args)
    try:
        done = subprocess.run(["bash", "-c", f"'{args.dtuctl}' --device {site.device} --no-cache "
                               "list | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}"],
                              capture_output=True, text=True)
        print(f"dtuctl list | head -c 10: status {done.returncode}; said: "
              f"{done.stderr.strip() or 'nothing'}", flush=True)
    finally:
        site.close()


def malformed_topics(args):
    site = Site(args)
    try:
        site.start_dtud()
        targets = ["abc", "-1", "1234567890123456789", "PLANT"]
        for target in targets:
            site.publish(f"dtu/site/{target}/cmd/limit", "50")
        site.publish("dtu/site/116190000001/cmd/power", "ON",
                     "dtu/site/116190000001/cmd/limit", "x")
        time.sleep(3)
        answered = [t for t in targets if any(m[1] == f"dtu/site/{t}/cmd/limit/result"
                                              for m in site.snapshot())]
        on_own = sum(1 for _, t, _, _ in site.snapshot() if t == "dtu/site/116190000001/cmd/limit")
        print(f"commands on malformed topics {targets}: answered {answered}; a response topic on "
              f"dtud's own command topic: {on_own} message(s) published there", flush=True)
    finally:
        site.close()


ATTACKS = {
    "idle": idle_connections, "homeassistant": home_assistant_flood, "burst": command_burst,
    "slow": slow_clients, "host": host_header, "meter": dead_meter, "sigstop": stopped_service,
    "sameid": same_id, "memory": memory_limits, "fifo": fifo_token, "pipe": dtuctl_pipe,
    "topics": malformed_topics,
}


def main():
    parser = argparse.ArgumentParser(description="dtud under attack")
    parser.add_argument("--dtud", required=True)
    parser.add_argument("--dtu-sim", required=True)
    parser.add_argument("--dtuctl")
    parser.add_argument("--only", nargs="*", choices=sorted(ATTACKS))
    args = parser.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in args.only or ATTACKS:
        try:
            ATTACKS[name](args)
        except Exception as error:  # an attack that could not be made says so
            print(f"{name}: could not be run: {error}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
