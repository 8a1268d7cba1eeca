#!/usr/bin/python3
"""A seeded soak of dtud: each scenario draws a plant, a configuration and a
timeline of events, runs dtu-sim, a private mosquitto broker and dtud as real
processes, and checks invariants throughout.

Events: the broker killed (SIGKILL) and restarted after a pause, the broker
refusing connections (its port closed for a while), the serial line closed
and back (the simulator stopped and started on the same link), command
storms over MQTT (valid and malformed: empty, huge, binary, wrong types, out
of range, unknown serials, retained), HTTP requests alongside, SIGHUP, and
SIGTERM with a restart, once with a broken configuration file first; periods
of line faults inside the replies (dtu-sim's fault file, switched at
SIGUSR2) and the DTU's plant changing (a microinverter added, removed or
moved, dtu-sim's plant file read again at SIGUSR1); a slow consumer (a
subscriber that never reads), and a broker kill with answers due while it is
away.

Invariants: dtud never dies unasked and ends with status 0 on SIGTERM; its
watchdog pings reach the notify socket the soak reads, never further apart
than WATCHDOG_USEC; no lifetime total is published lower than before; every
command that reached dtud (the relay between dtud and the broker sees it go
through) is answered exactly once, also across a broker loss; no limit or switch
state is published that neither the plant started with nor a command asked
for; after each broker return the retained availability and the discovery
configs are back within 10 s; the resident memory of a dtud process that
lives long enough (the scenarios without restarts) stays flat: the median
of its last minute at most MEMORY_BOUND_KIB above the median of the minute
after its first.
Against the simulator's own record of what it served (lineTruth.py): every
value published is one served for that port just before, no availability or
data age hides staleness, every write on the line was asked for, every
command answered ok was done on the line (or found in force), and limit
writes keep the rate rule.

  serviceSoak.py --dtud PATH --dtu-sim PATH [--seconds N] [--seed N]

The summary line gives scenarios, events of each kind, failures and the
seed; a failure prints the seed that replays it. A scenario whose watchdog
gap coincides with a loaded machine (the soak's own timer late by as much)
is counted as disturbed and run again with the same seed.
"""

import argparse
import collections
import http.client
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # nothing written into the source tree
import lineTruth  # noqa: E402

MOSQUITTO = shutil.which("mosquitto", path="/usr/sbin:/usr/bin:/sbin:/bin")
MOSQUITTO_SUB = shutil.which("mosquitto_sub")
MOSQUITTO_PUB = shutil.which("mosquitto_pub")
WATCHDOG_USEC = 3_000_000
LINK_TIMEOUT = 0.2     # dtud's response time-out, which the simulator's late replies are timed by
LIMIT_INTERVAL = 10.0  # dtud's commands.limit_interval by default
FAULT_KINDS = ["silence", "exception", "badCrc", "wrongUnit", "fewerRegisters", "garbage",
               "delay", "duplicate", "exceptionThenReply", "previousReply", "wrongEcho",
               "siblingBlock"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Failure(Exception):
    pass


class Disturbed(Exception):
    pass


class Broker:
    def __init__(self, folder, port):
        self.port = port
        self.conf = os.path.join(folder, "mosquitto.conf")
        # Everything the broker does, written line by line (its standard
        # output goes in blocks, lost to a SIGKILL): which commands it sent
        # to dtud, and the answers dtud sent again after a broker loss.
        self.log_path = os.path.join(folder, "mosquitto-all.log")
        open(self.log_path, "a").close()
        os.chmod(folder, 0o755)  # the broker opens its log as "nobody"
        os.chmod(self.log_path, 0o666)
        with open(self.conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n"
                    f"log_dest file {self.log_path}\nlog_type all\n"
                    # A burst of thousands reaches dtud and the soak's
                    # listener whole; the broker's own bound would drop
                    # the rest and the listener miss answers.
                    "max_queued_messages 100000\n")
        self.process = None
        self.log = open(os.path.join(folder, "mosquitto.log"), "ab")

    def start(self):
        self.process = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdout=self.log,
                                        stderr=self.log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise Disturbed("mosquitto did not listen within 10 s")

    def kill(self):
        if self.process:
            self.process.kill()
            self.process.wait()
            self.process = None

    def read_log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()


class Gate(threading.Thread):
    """dtud's way to the broker: a TCP relay that the soak closes while the
    broker is away and opens once the soak's own listener has subscribed to
    the broker again, so that the listener hears every answer dtud sends on
    its return. Closed, its port refuses connections, as a stopped broker's
    does."""

    def __init__(self, broker_port):
        super().__init__(daemon=True)
        self.port = free_port()
        self.broker_port = broker_port
        self.want_open = False
        self.stop = False
        self.changed = threading.Condition()
        self.asked = 0    # changes asked for
        self.applied = 0  # changes made
        self.relayed = 0  # connections relayed now
        # The correlation of every command that went through to dtud: its
        # response topic, soak/answers/<correlation>, is in the bytes.
        self.delivered = set()
        # When each of them went through, on the monotonic clock, and its
        # place in the stream: dtud reads its one connection in this order.
        self.delivered_at = {}
        self.delivered_order = {}

    def set_open(self, value):
        with self.changed:
            self.want_open = value
            self.asked += 1
            asked = self.asked
            self.changed.wait_for(lambda: self.applied >= asked, 5)

    def wait_drained(self, seconds):
        """Until every relayed connection has ended (each side's EOF passed on)."""
        deadline = time.monotonic() + seconds
        while self.relayed and time.monotonic() < deadline:
            time.sleep(0.02)

    def run(self):
        import re
        import select
        listener = None
        pairs = {}  # socket -> its peer
        towards_dtud = {}  # the broker's side of each pair -> what it sent lately
        command = re.compile(rb"soak/answers/(c[0-9a-f]{12})")
        while not self.stop:
            with self.changed:
                want_open, asked = self.want_open, self.asked
            if want_open and listener is None:
                listener = socket.socket()
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind(("127.0.0.1", self.port))
                listener.listen(16)
            elif not want_open and listener is not None:
                listener.close()
                listener = None
                for sock in list(pairs):
                    sock.close()
                pairs.clear()
            with self.changed:
                self.applied = asked
                self.relayed = len(pairs) // 2
                self.changed.notify_all()
            readable, _, _ = select.select(([listener] if listener else []) + list(pairs), [],
                                           [], 0.05)
            for sock in readable:
                if sock is listener:
                    inner, _ = listener.accept()
                    try:
                        outer = socket.create_connection(("127.0.0.1", self.broker_port), 2)
                        outer.settimeout(None)
                    except OSError:
                        inner.close()
                        continue
                    pairs[inner] = outer
                    pairs[outer] = inner
                    towards_dtud[outer] = b""
                    continue
                if sock not in pairs:
                    continue
                try:
                    data = sock.recv(65536)
                    if data:
                        pairs[sock].sendall(data)
                        if sock in towards_dtud:
                            # Handed to dtud's socket: it has the command.
                            seen = towards_dtud[sock] + data
                            now = time.monotonic()
                            with self.changed:
                                for m in command.findall(seen):
                                    self.delivered.add(m.decode())
                                    self.delivered_at.setdefault(m.decode(), now)
                                    self.delivered_order.setdefault(
                                        m.decode(), len(self.delivered_order))
                            towards_dtud[sock] = seen[-40:]
                except OSError:
                    data = b""
                if not data:
                    peer = pairs.pop(sock)
                    pairs.pop(peer, None)
                    towards_dtud.pop(sock, None)
                    towards_dtud.pop(peer, None)
                    sock.close()
                    peer.close()
        if listener:
            listener.close()
        for sock in pairs:
            sock.close()


class SlowConsumer:
    """A subscriber to everything that never reads its socket: the broker's
    backlog for it grows while dtud goes on publishing."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect(("127.0.0.1", port))
        client = b"soak-sloth"
        # MQTT 3.1.1: CONNECT with a clean session and no keep-alive (so the
        # broker never drops it for silence), then SUBSCRIBE "#" at QoS 0.
        connect = b"\x00\x04MQTT\x04\x02\x00\x00" + len(client).to_bytes(2, "big") + client
        subscribe = b"\x00\x01" + b"\x00\x01#" + b"\x00"
        self.sock.sendall(bytes([0x10, len(connect)]) + connect +
                          bytes([0x82, len(subscribe)]) + subscribe)

    def close(self):
        self.sock.close()


def mqtt5_burst(port, messages, client_id, pace=0.0):
    """Publishes `messages` ((topic, payload bytes, response topic or None,
    correlation or None)) at QoS 0 over one MQTT 5 connection, as fast as a
    client can or one every `pace` seconds, then disconnects: a burst or a
    flood no mosquitto_pub per message could make."""
    def varint(n):
        out = b""
        while True:
            byte, n = n % 128, n // 128
            out += bytes([byte | (0x80 if n else 0)])
            if not n:
                return out

    def text(value):
        data = value.encode()
        return len(data).to_bytes(2, "big") + data

    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        variable = text("MQTT") + bytes([5, 0x02]) + (30).to_bytes(2, "big") + varint(0)
        body = variable + text(client_id)
        sock.sendall(bytes([0x10]) + varint(len(body)) + body)
        if sock.recv(1)[:1] != b"\x20":
            raise OSError("no CONNACK")
        packets = []
        for topic, payload, response, correlation in messages:
            properties = b""
            if response:
                properties += bytes([0x08]) + text(response)
            if correlation:
                properties += bytes([0x09]) + text(correlation)
            variable = text(topic) + varint(len(properties)) + properties
            packets.append(bytes([0x30]) + varint(len(variable) + len(payload)) + variable + payload)
        if pace:
            for packet in packets:
                sock.sendall(packet)
                time.sleep(pace)
        else:
            sock.sendall(b"".join(packets))
        sock.sendall(bytes([0xE0, 0x00]))


class HttpFlood(threading.Thread):
    """Clients that attack dtud's HTTP side: idle connections (none sends a
    byte), slow ones (a header line now and then, never the blank line), and
    event-stream clients that never read; each connection the server closes
    is opened again. Counts what the server answered and closed."""

    OPENINGS = {
        "idle": (b"", b""),
        "slow": (b"GET /api/plant HTTP/1.1\r\n", b"X-Slow: 1\r\n"),
        "streams": (b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b""),
    }

    def __init__(self, port, kind, count, every=1.0):
        super().__init__(daemon=True)
        self.port, self.kind, self.count, self.every = port, kind, count, every
        self.stop = False
        self.opened = 0
        self.closed_by_server = 0
        self.statuses = {}

    def run(self):
        import selectors
        chooser = selectors.DefaultSelector()
        opening, trickle = self.OPENINGS[self.kind]
        open_now = {}
        next_trickle = time.monotonic() + self.every
        try:
            while not self.stop:
                for _ in range(min(100, self.count - len(open_now))):
                    try:
                        sock = socket.create_connection(("127.0.0.1", self.port), timeout=2)
                    except OSError:
                        break
                    sock.setblocking(False)
                    if opening:
                        try:
                            sock.send(opening)
                        except OSError:
                            pass
                    chooser.register(sock, selectors.EVENT_READ)
                    open_now[sock] = False
                    self.opened += 1
                for key, _ in chooser.select(0.05):
                    sock = key.fileobj
                    try:
                        data = sock.recv(4096)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if data:
                        if not open_now[sock] and data.startswith(b"HTTP/1.1 "):
                            code = data[9:12].decode(errors="replace")
                            self.statuses[code] = self.statuses.get(code, 0) + 1
                            open_now[sock] = True
                        continue
                    self.closed_by_server += 1
                    chooser.unregister(sock)
                    del open_now[sock]
                    sock.close()
                if trickle and time.monotonic() >= next_trickle:
                    for sock in list(open_now):
                        try:
                            sock.send(trickle)
                        except OSError:
                            pass
                    next_trickle = time.monotonic() + self.every
        finally:
            for sock in list(open_now):
                sock.close()
            chooser.close()


def timed_get(port, path, timeout):
    """The status of a GET on a connection of its own and the seconds it
    took; status None when no answer came within `timeout`."""
    started = time.monotonic()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        connection.close()
        return response.status, time.monotonic() - started
    except (OSError, http.client.HTTPException):
        return None, time.monotonic() - started


class Notifications(threading.Thread):
    """The notify socket of a service manager: records READY, STOPPING and
    the gaps between watchdog pings."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.last_ping = None
        self.worst_gap = 0.0
        self.worst_lateness = 0.0  # how late the soak's own 0.2 s timer ran
        self.pings = 0
        self.ready = 0
        self.paused = True
        self.stop = False

    def run(self):
        while not self.stop:
            asked = time.monotonic()
            try:
                data = self.sock.recv(4096).decode(errors="replace")
            except socket.timeout:
                data = ""
            now = time.monotonic()
            if not data:
                self.worst_lateness = max(self.worst_lateness, now - asked - 0.2)
            for line in data.splitlines():
                if line == "WATCHDOG=1":
                    self.pings += 1
                    if self.last_ping is not None and not self.paused:
                        self.worst_gap = max(self.worst_gap, now - self.last_ping)
                    self.last_ping = now
                elif line == "READY=1":
                    self.ready += 1
            if self.paused:
                self.last_ping = None

    def resume(self):
        self.last_ping = None
        self.paused = False


class Subscriber(threading.Thread):
    """Every message on the broker, through mosquitto_sub, surviving the
    broker's restarts."""

    def __init__(self, port, on_message):
        super().__init__(daemon=True)
        self.port = port
        self.on_message = on_message
        self.process = None
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                self.process = subprocess.Popen(
                    [MOSQUITTO_SUB, "-p", str(self.port), "-V", "5", "-i", "soak-listener",
                     "-t", "#", "-F",
                     "%r\t%t\t%x\t%D", "-W", "3600"],
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            except OSError:
                return
            for raw in self.process.stdout:
                parts = raw.decode(errors="replace").rstrip("\n").split("\t", 3)
                if len(parts) == 4:
                    retained, topic, payload_hex, correlation = parts
                    try:
                        payload = bytes.fromhex(payload_hex).decode(errors="replace")
                    except ValueError:
                        payload = ""
                    self.on_message(topic, payload, retained == "1", correlation)
            self.process.wait()
            time.sleep(0.2)

    def close(self):
        self.stop = True
        if self.process:
            self.process.kill()


def retained_messages(port, pattern, seconds):
    """The retained messages under `pattern`, read by a fresh client."""
    try:
        out = subprocess.run(
            [MOSQUITTO_SUB, "-p", str(port), "-t", pattern, "--retained-only", "-v", "-W",
             str(seconds)], capture_output=True, timeout=seconds + 5).stdout
    except subprocess.TimeoutExpired:
        return {}
    found = {}
    for line in out.decode(errors="replace").splitlines():
        topic, _, payload = line.partition(" ")
        found[topic] = payload
    return found


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# Resident memory is judged per dtud process that lives long enough: the
# median of its samples in the minute after it settled, against the median
# of its last minute. Medians, so that a sample taken while a burst of
# requests is in flight moves neither; the bound leaves room for the history
# of the plant's power, which grows by one sample a refresh by design.
MEMORY_SETTLE_SECONDS = 60
MEMORY_WINDOW_SECONDS = 60
MEMORY_BOUND_KIB = 2048
MEMORY_EVERY_SECONDS = 2

# Under a flood (idle, slow or event-stream HTTP clients, Home Assistant's
# "online" again and again, a burst of commands): /metrics and /api/plant
# answer within HTTP_ANSWER_BOUND seconds, a command given during a flood is
# answered within ANSWER_LATENCY_BOUND seconds of reaching dtud, and dtud's
# resident memory grows by FLOOD_MEMORY_BOUND_KIB at most over the flood.
HTTP_ANSWER_BOUND = 3.0
ANSWER_LATENCY_BOUND = 10.0
FLOOD_MEMORY_BOUND_KIB = 16 * 1024

# AddressSanitizer keeps freed memory in quarantine (256 MiB of it) and maps
# shadow memory as it goes: a sanitized dtud's resident memory says nothing of
# its own, and the memory bounds are not judged for it (the figures still are).
def is_sanitized(program):
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


# The longest-lived dtud process of the run: its life and its RSS.
longest_lived = {"seconds": 0.0}


class MemoryWatch(threading.Thread):
    """Samples the resident memory of the scenario's dtud, whichever process
    it is at the moment, on a thread of its own."""

    def __init__(self, scenario):
        super().__init__(daemon=True)
        self.scenario = scenario
        self.samples = {}  # pid -> [(seconds, KiB)]
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(MEMORY_EVERY_SECONDS):
            process = getattr(self.scenario, "dtud", None)
            if process is None or process.poll() is not None:
                continue
            kib = rss_kib(process.pid)
            if kib:
                self.samples.setdefault(process.pid, []).append((time.monotonic(), kib))


def memory_growth(samples):
    """(early median, late median) in KiB of one process's samples, or None
    when it did not live long enough to be judged."""
    if not samples:
        return None
    born = samples[0][0]
    early = [kib for when, kib in samples
             if MEMORY_SETTLE_SECONDS <= when - born < MEMORY_SETTLE_SECONDS +
             MEMORY_WINDOW_SECONDS]
    late = [kib for when, kib in samples if when >= samples[-1][0] - MEMORY_WINDOW_SECONDS]
    if samples[-1][0] - born < MEMORY_SETTLE_SECONDS + 2 * MEMORY_WINDOW_SECONDS or \
            len(early) < 5 or len(late) < 5:
        return None
    return statistics.median(early), statistics.median(late)


class Scenario:
    def __init__(self, args, seed, figures):
        self.args = args
        self.seed = seed
        self.rng = random.Random(seed)
        self.figures = figures
        self.folder = tempfile.mkdtemp(prefix="dtud-soak-",
                                       dir=os.environ.get("TMPDIR") or "/tmp")
        self.lock = threading.Lock()
        self.failures = []
        self.totals = {}
        self.allowed = {}   # state topic of a setting -> payloads it may show
        self.answers = {}   # correlation -> count
        self.answer_payloads = {}  # correlation -> the payloads of its answers
        self.dtud_messages = 0  # seen on dtu/soak/#
        self.asked = set()
        self.processes = []
        self.seen = []          # (time, topic, payload, retained), for the line's truth
        self.commands = []      # (time, serial or "plant", kind, value) of valid commands
        self.command_of = {}    # correlation -> (serial, kind, value) of those for one serial
        self.served_logs = []
        self.dtud_starts = []
        # One dtud process for the whole scenario (no restarts), long enough
        # for its memory to be judged.
        self.steady = False

    # -- the parts ---------------------------------------------------------

    def draw_plant(self):
        count = self.rng.randint(1, 4)
        self.serials = []
        micros = []
        for i in range(count):
            serial = str(116190000001 + i * 1000 + self.rng.randint(0, 99))
            self.serials.append(serial)
            micros.append({"serialNumber": serial, "ports": self.rng.choice([1, 2, 4]),
                           "series": self.rng.choice(["HM", "MI"]),
                           "ratedPowerPerPort": self.rng.choice([300, 375, 450]),
                           "totalProduction": self.rng.randint(1000, 9_000_000)})
        self.plant = os.path.join(self.folder, "plant.json")
        with open(self.plant, "w") as f:
            json.dump({"microinverters": micros}, f)

    def start_sim(self):
        self.served_logs.append(os.path.join(self.folder, f"served-{len(self.served_logs)}.log"))
        self.sim = subprocess.Popen(
            [self.args.dtu_sim, "--plant", self.plant, "--link", self.link, "--speed",
             str(self.speed), "--time", self.start_time, "--seed", str(self.seed % 1000),
             "--served-log", self.served_logs[-1], "--fault-file", self.fault_file,
             "--fault-timeout", str(LINK_TIMEOUT),
             "--counters", os.path.join(self.folder, "counters.json")],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.folder, "dtu-sim.log"), "ab"))
        deadline = time.monotonic() + 10
        while not os.path.exists(self.link) and time.monotonic() < deadline:
            time.sleep(0.02)
        if self.sim.poll() is not None:
            raise Failure(f"dtu-sim ended with status {self.sim.returncode}; see dtu-sim.log")

    def stop_sim(self):
        self.sim.terminate()
        try:
            self.sim.wait(10)
        except subprocess.TimeoutExpired:
            self.sim.kill()
            self.sim.wait()

    def write_config(self, broken=False):
        with open(self.config, "w") as f:
            if broken:
                f.write(self.rng.choice(["id = \n", "[mqtt\nport = 1883\n",
                                         "id = \"x\"\ninterval = \"soon\"\n",
                                         "id = \"x\"\n[mqtt]\nport = 99999\n"]))
                return
            f.write(f'id = "soak"\ndevice = "{self.link}"\ninterval = {self.interval}\n'
                    f'[link]\ntimeout = {LINK_TIMEOUT}\nbyte_timeout = 0.1\n'
                    f'[mqtt]\nport = {self.gate.port}\nreconnect_min = 1\nreconnect_max = 1\n'
                    f'[http]\nenabled = true\nport = {self.http_port}\n')

    def start_dtud(self):
        # Every start shares one plant cache, as a unit's state folder does:
        # a restart starts from the plant kept, which its first refresh checks.
        env = dict(os.environ, NOTIFY_SOCKET=self.notify_path,
                   WATCHDOG_USEC=str(WATCHDOG_USEC),
                   XDG_CACHE_HOME=os.path.join(self.folder, "cache"))
        env.pop("WATCHDOG_PID", None)
        self.dtud_log = open(os.path.join(self.folder, "dtud.log"), "ab")
        self.dtud_starts.append(time.monotonic())
        if getattr(self, "removed_any", False):
            # A new process knows nothing of the microinverters that left
            # before it: the plant's total is the sum of those still there.
            with self.lock:
                self.totals.pop("dtu/soak/plant/total_production", None)
        self.dtud = subprocess.Popen([self.args.dtud, "-c", self.config], env=env,
                                     stdout=self.dtud_log, stderr=self.dtud_log)
        self.notifications.resume()

    def stop_dtud(self, expect_status=0):
        self.notifications.paused = True
        self.dtud.send_signal(signal.SIGTERM)
        try:
            status = self.dtud.wait(30)
        except subprocess.TimeoutExpired:
            self.dtud.kill()
            self.dtud.wait()
            self.fail("dtud did not end within 30 s of SIGTERM")
            return
        if status != expect_status:
            self.fail(f"dtud ended with status {status} on SIGTERM")

    # -- what is seen ------------------------------------------------------

    def fail(self, what):
        with self.lock:
            self.failures.append(what)

    def on_message(self, topic, payload, retained, correlation):
        with self.lock:
            self.seen.append((time.monotonic(), topic, payload, retained))
            if lineTruth.is_removal(topic, payload):
                return
            if topic.endswith("/total_production") and not retained:
                try:
                    value = float(payload)
                except ValueError:
                    self.failures.append(f"{topic} published '{payload}'")
                    return
                before = self.totals.get(topic)
                if before is not None and value < before:
                    self.failures.append(f"{topic} went down from {before} to {value}")
                self.totals[topic] = max(value, before or value)
            # A written command's notice (applied or not) follows its answer.
            if topic.startswith("soak/answers/") and '"notice":true' not in payload:
                asked = topic[len("soak/answers/"):]
                if correlation != asked:
                    self.failures.append(f"the answer to {asked} carried '{correlation}'")
                self.answers[asked] = self.answers.get(asked, 0) + 1
                self.answer_payloads.setdefault(asked, []).append(payload)
            if topic.startswith("dtu/soak/"):
                self.dtud_messages += 1
            parts = topic.split("/")
            if len(parts) == 4 and parts[:2] == ["dtu", "soak"] and parts[3] == "limit" and \
                    parts[2] in self.serials:
                allowed = self.allowed.setdefault(topic, {"100"})
                if payload not in allowed:
                    self.failures.append(f"{topic} showed {payload}, which no command asked for")

    def watch_process(self):
        if self.dtud.poll() is not None:
            raise Failure(f"dtud died with status {self.dtud.returncode}")

    # -- events ------------------------------------------------------------

    def command_storm(self):
        count = self.rng.randint(20, 120)
        kinds = {"valid": 0, "malformed": 0}
        for _ in range(count):
            serial = self.rng.choice(self.serials + ["999999999999", "plant"])
            kind = self.rng.choice(["limit", "power"])
            topic = f"dtu/soak/{serial}/cmd/{kind}"
            choice = self.rng.random()
            if choice < 0.5:
                value = str(self.rng.randint(0, 100)) if kind == "limit" else \
                    self.rng.choice(["ON", "OFF", "1", "0"])
                if kind == "limit" and serial in self.serials:
                    with self.lock:
                        self.allowed.setdefault(f"dtu/soak/{serial}/limit", {"100"}).add(value)
                if kind == "limit" and serial == "plant":
                    with self.lock:
                        for s in self.serials:
                            self.allowed.setdefault(f"dtu/soak/{s}/limit", {"100"}).add(value)
                payload = value.encode()
                kinds["valid" if serial != "999999999999" else "malformed"] += 1
            else:
                payload = self.rng.choice([
                    b"", b"x" * self.rng.randint(65, 70000), bytes([0xff, 0xfe, 0, 7]),
                    b"-1", b"101", b"50.5", b"{\"value\": 50}", b"true", b"ON OFF",
                    b"\xc3", b"NaN", b"1e9", "\u00e9t\u00e9".encode()])
                kinds["malformed"] += 1
            retained = self.rng.random() < 0.1
            correlation = f"c{self.rng.getrandbits(48):012x}"
            if choice < 0.5 and not retained and serial != "999999999999":
                with self.lock:
                    self.commands.append((time.monotonic(), serial, kind, value))
                    if serial != "plant":
                        self.command_of[correlation] = (serial, kind, value)
            arguments = [MOSQUITTO_PUB, "-p", str(self.broker.port), "-V", "5", "-t", topic,
                         "-s"]
            if retained:
                arguments.append("-r")
            else:
                arguments += ["-i", f"soakcmd-{correlation}"]
                arguments += ["-D", "publish", "response-topic", f"soak/answers/{correlation}",
                              "-D", "publish", "correlation-data", correlation]
            try:
                done = subprocess.run(arguments, input=payload, capture_output=True, timeout=10)
            except subprocess.TimeoutExpired:
                continue
            if done.returncode == 0 and not retained:
                with self.lock:
                    self.asked.add(correlation)
            self.figures["commands sent"] += 1
        self.figures["malformed inputs"] += kinds["malformed"]
        # Retained commands are ignored by dtud; clear them for the next runs.
        for serial in self.serials + ["plant"]:
            for kind in ("limit", "power"):
                subprocess.run([MOSQUITTO_PUB, "-p", str(self.broker.port), "-t",
                                f"dtu/soak/{serial}/cmd/{kind}", "-r", "-n"],
                               capture_output=True, timeout=10)

    def http_requests(self):
        base = f"http://127.0.0.1:{self.http_port}"
        paths = ["/", "/metrics", "/api/plant", "/api/history", "/../etc/passwd", "/%00",
                 "/api/plant/limit", "/x" * 2000]
        for _ in range(self.rng.randint(5, 30)):
            path = self.rng.choice(paths)
            method = self.rng.choice(["GET", "GET", "POST", "HEAD"])
            data = None
            if method == "POST":
                data = self.rng.choice([b"{\"value\": 50}", b"\xff" * 100, b"x" * 200000])
            request = urllib.request.Request(base + path, data=data, method=method,
                                             headers={"Authorization": "Bearer nope"})
            try:
                with urllib.request.urlopen(request, timeout=10) as response:
                    status = response.status
                    body = response.read()
            except urllib.error.HTTPError as error:
                status = error.code
                body = b""
            except (urllib.error.URLError, OSError):
                continue  # dtud may be restarting
            self.figures["http requests"] += 1
            if path in ("/", "/metrics", "/api/plant", "/api/history") and method != "POST":
                if status != 200:
                    self.fail(f"{method} {path} answered {status}")
            elif status == 200 and method == "POST":
                self.fail(f"POST {path} without a valid token answered 200")
            elif path.startswith("/..") and status == 200 and b"root:" in body:
                self.fail("a path outside the served ones was served")

    def event_streams(self):
        """Event-stream clients, as pages that open and close: each reads
        /api/events for a while and goes, some without reading at all."""
        def client(seconds):
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=5)
                connection.request("GET", "/api/events")
                response = connection.getresponse()
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline and response.status == 200:
                    if not response.fp.readline():
                        break
                connection.close()
            except (OSError, http.client.HTTPException):
                pass  # dtud may be restarting

        clients = [threading.Thread(target=client, args=(self.rng.uniform(0, 5),), daemon=True)
                   for _ in range(self.rng.randint(1, 20))]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(15)
        self.figures["event-stream clients"] += len(clients)

    def flood_memory(self, before, what):
        after = rss_kib(self.dtud.pid)
        if before and after:
            key = "floods: largest dtud growth KiB"
            self.figures[key] = max(self.figures[key], after - before)
            if after - before > FLOOD_MEMORY_BOUND_KIB and not self.args.sanitized:
                self.fail(f"dtud grew from {before} KiB to {after} KiB during {what}")

    def http_flood(self):
        """Idle connections beyond the server's bound, slow clients that send
        a header line now and then, or event-stream clients that never read
        (one kind, or all at once) for a few seconds: /metrics and /api/plant
        answer within HTTP_ANSWER_BOUND all the while."""
        kinds = self.rng.choice([["idle"], ["slow"], ["streams"], ["idle", "slow", "streams"]])
        counts = {"idle": 600, "slow": 200, "streams": 400}
        before = rss_kib(self.dtud.pid)
        floods = [HttpFlood(self.http_port, kind, counts[kind]) for kind in kinds]
        for flood in floods:
            flood.start()
        end = time.monotonic() + self.rng.uniform(3, 8)
        worst, late, problems = 0.0, 0.0, []
        try:
            while time.monotonic() < end:
                for path in ("/metrics", "/api/plant"):
                    status, took = timed_get(self.http_port, path, HTTP_ANSWER_BOUND + 10)
                    worst = max(worst, took)
                    if status != 200 or took > HTTP_ANSWER_BOUND:
                        problems.append(f"GET {path} gave {status} after {took:.1f} s")
                asked = time.monotonic()
                time.sleep(0.2)
                late = max(late, time.monotonic() - asked - 0.2)
        finally:
            for flood in floods:
                flood.stop = True
            for flood in floods:
                flood.join(10)
        self.flood_memory(before, "a flood of " + " and ".join(kinds) + " HTTP clients")
        name = "+".join(kinds)
        self.figures[f"http floods: {name}"] += 1
        self.figures["http floods: connections opened"] += sum(f.opened for f in floods)
        self.figures["http floods: closed by dtud"] += sum(f.closed_by_server for f in floods)
        key = "http floods: slowest answer ms"
        self.figures[key] = max(self.figures[key], int(worst * 1000))
        if problems:
            if late > 1.0:
                raise Disturbed(f"{problems[0]} while the soak's own timer ran {late:.1f} s late")
            self.fail(f"under a flood of {name} HTTP clients: {problems[0]} "
                      f"({len(problems)} such)")

    def answer_latency(self, correlation):
        """Seconds from the command reaching dtud to its first answer; None
        when either is not known."""
        with self.gate.changed:
            delivered = self.gate.delivered_at.get(correlation)
        with self.lock:
            answered = next((when for when, topic, payload, _ in self.seen
                             if topic == f"soak/answers/{correlation}" and
                             '"notice":true' not in payload), None)
        if delivered is None or answered is None:
            return None
        return answered - delivered

    def home_assistant_flood(self):
        """Home Assistant's "online" a hundred times a second for a few
        seconds, with a command given in the middle of it: the configs are
        republished a few times at most, and the command is answered within
        ANSWER_LATENCY_BOUND of reaching dtud."""
        seconds = self.rng.uniform(3, 6)
        before = rss_kib(self.dtud.pid)
        started = time.monotonic()
        onlines = [("homeassistant/status", b"online", None, None)] * int(seconds * 100)
        flood = threading.Thread(target=mqtt5_burst, daemon=True,
                                 args=(self.broker.port, onlines,
                                       f"soak-ha-{self.rng.getrandbits(32):08x}", 0.01))
        flood.start()
        time.sleep(seconds / 2)
        correlation = self.send_command(self.rng.choice(self.serials), "power",
                                        self.rng.choice(["ON", "OFF"]))
        flood.join(seconds + 30)
        ended = time.monotonic()
        self.flood_memory(before, "a flood of Home Assistant's online")
        # At most one republish every 5 s, and one more for a reconnect.
        with self.lock:
            configs = collections.Counter(
                topic for when, topic, _, _ in self.seen
                if started <= when <= ended + 1 and topic.startswith("homeassistant/") and
                topic.endswith("/config"))
        most = max(configs.values(), default=0)
        if most > seconds / 5 + 3:
            self.fail(f"{seconds:.0f} s of Home Assistant's online brought {most} republishes "
                      "of a config")
        self.figures["home assistant floods"] += 1
        key = "home assistant floods: most republishes of a config"
        self.figures[key] = max(self.figures[key], most)
        deadline = time.monotonic() + ANSWER_LATENCY_BOUND + 5
        latency = None
        while latency is None and time.monotonic() < deadline:
            time.sleep(0.2)
            latency = self.answer_latency(correlation)
        if latency is not None:
            key = "floods: slowest answer ms"
            self.figures[key] = max(self.figures[key], int(latency * 1000))
            if latency > ANSWER_LATENCY_BOUND:
                link = retained_messages(self.broker.port, "dtu/soak/link", 1)
                if link.get("dtu/soak/link") != "down":
                    self.fail(f"a command given during a flood of Home Assistant's online was "
                              f"answered {latency:.1f} s after it reached dtud")

    def command_burst(self):
        """A burst of commands as fast as one client can send them, invalid
        ones on the topics of the plant and on malformed ones: each one that
        reached dtud is answered exactly once (check_answers) while the
        broker is there, and dtud's memory stays within its bound."""
        count = self.rng.randint(500, 2500)
        targets = self.serials + ["plant", "abc", "-1", "1234567890123456789"]
        messages = []
        for _ in range(count):
            correlation = f"c{self.rng.getrandbits(48):012x}"
            topic = f"dtu/soak/{self.rng.choice(targets)}/cmd/{self.rng.choice(['limit', 'power'])}"
            payload = self.rng.choice([b"x", b"", b"101", b"\xff\xfe", b"ON OFF"])
            messages.append((topic, payload, f"soak/answers/{correlation}", correlation))
            with self.lock:
                self.asked.add(correlation)
        before = rss_kib(self.dtud.pid)
        try:
            mqtt5_burst(self.broker.port, messages, f"soak-burst-{self.rng.getrandbits(32):08x}")
        except OSError:
            return  # the broker may be restarting
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with self.lock:
                answered = sum(1 for _, _, _, c in messages if self.answers.get(c, 0) >= 1)
            if answered == count:
                break
            time.sleep(0.2)
        self.flood_memory(before, f"a burst of {count} commands")
        self.figures["command bursts"] += 1
        self.figures["commands sent"] += count
        self.figures["malformed inputs"] += count

    def broker_kill(self):
        before = retained_messages(self.broker.port, "homeassistant/#", 2)
        self.broker_away()
        time.sleep(self.rng.uniform(0.2, self.args.max_pause))
        self.broker_back()
        self.figures["broker kills"] += 1
        self.check_back(before)

    def broker_refusing(self):
        # No listener for a while: every connection is refused.
        before = retained_messages(self.broker.port, "homeassistant/#", 2)
        self.broker_away()
        time.sleep(self.rng.uniform(1, 3))
        self.broker_back()
        self.figures["broker refusals"] += 1
        self.check_back(before)

    def broker_away(self):
        # The broker first: what it wrote to dtud before it died still
        # reaches dtud, through the gate as over its own socket.
        self.broker.kill()
        self.gate.wait_drained(5)
        self.gate.set_open(False)

    def broker_back(self, first=False):
        subscribed = 0 if first else self.broker.read_log().count("Sending SUBACK to soak-listener")
        if not first:
            self.broker.start()
        deadline = time.monotonic() + 10
        while self.broker.read_log().count("Sending SUBACK to soak-listener") <= subscribed:
            if time.monotonic() > deadline:
                raise Disturbed("the soak's listener did not subscribe again within 10 s")
            time.sleep(0.02)
        self.gate.set_open(True)

    def send_command(self, serial, kind, value):
        """A valid command for one microinverter with its correlation data,
        known to the checks as asked for; its correlation."""
        correlation = f"c{self.rng.getrandbits(48):012x}"
        with self.lock:
            self.commands.append((time.monotonic(), serial, kind, value))
            self.command_of[correlation] = (serial, kind, value)
        done = subprocess.run(
            [MOSQUITTO_PUB, "-p", str(self.broker.port), "-V", "5", "-i",
             f"soakcmd-{correlation}", "-t", f"dtu/soak/{serial}/cmd/{kind}", "-m", value,
             "-D", "publish", "response-topic", f"soak/answers/{correlation}",
             "-D", "publish", "correlation-data", correlation],
            capture_output=True, timeout=10)
        if done.returncode == 0:
            with self.lock:
                self.asked.add(correlation)
        self.figures["commands sent"] += 1
        return correlation

    def broker_kill_with_answers_due(self):
        # Two limits for each microinverter, then the broker goes for longer
        # than the limit's slot (10 s): the second one is written, and
        # answered, while the broker is away.
        before = retained_messages(self.broker.port, "homeassistant/#", 2)
        for serial in self.serials:
            for _ in range(2):
                value = str(self.rng.randint(0, 100))
                with self.lock:
                    self.allowed.setdefault(f"dtu/soak/{serial}/limit", {"100"}).add(value)
                self.send_command(serial, "limit", value)
        self.broker_away()
        time.sleep(11)
        self.broker_back()
        self.figures["broker kills"] += 1
        self.check_back(before)

    def slow_consumer(self):
        # dtud goes on publishing to everyone else and answering commands;
        # its memory is checked throughout the run.
        seen = self.dtud_messages
        dtud_before = rss_kib(self.dtud.pid)
        broker_before = rss_kib(self.broker.process.pid)
        sloth = SlowConsumer(self.broker.port)
        try:
            time.sleep(self.rng.uniform(1, 4))
            self.command_storm()
            time.sleep(self.rng.uniform(1, 4))
            dtud_after = rss_kib(self.dtud.pid)
            broker_after = rss_kib(self.broker.process.pid)
        finally:
            sloth.close()
        if dtud_before and dtud_after and broker_before and broker_after:
            if dtud_after > dtud_before + 4 * 1024 and not self.args.sanitized:
                self.fail(f"dtud grew from {dtud_before} KiB to {dtud_after} KiB while a consumer "
                          f"did not read (the broker from {broker_before} to {broker_after} KiB)")
            key = "slow consumer: largest broker growth KiB"
            self.figures[key] = max(self.figures[key], broker_after - broker_before)
            key = "slow consumer: largest dtud growth KiB"
            self.figures[key] = max(self.figures[key], dtud_after - dtud_before)
        with self.lock:
            heard = self.dtud_messages - seen
        if heard == 0:
            link = retained_messages(self.broker.port, "dtu/soak/status", 1)
            if link.get("dtu/soak/status") == "online":
                self.fail("nothing from dtud reached the soak's listener while a consumer "
                          "did not read")
        self.figures["slow consumers"] += 1

    def delivery_facts(self):
        """The commands that reached dtud (the gate saw them go through: the
        broker's log says "Sending" when it queues a message, and a broker
        killed at once never writes it) and, from the broker's log, the
        answers dtud sent again after a broker loss (QoS 1's duplicate flag)
        and the commands answered by a later broker than the one that
        delivered them."""
        import re
        received = re.compile(r"Received PUBLISH from (\S+) \(d(\d), q\d, r\d, m\d+, '([^']*)'")
        sent = re.compile(r"Sending PUBLISH to dtud-soak \(d\d, q\d, r\d, m\d+, '([^']*)'")
        delivered, resent = set(), set()
        current = None
        broker = 0  # which start of the broker
        delivered_at, answered_at = {}, {}
        for line in self.broker.read_log().splitlines():
            if " starting" in line and "mosquitto version" in line:
                broker += 1
                continue
            match = received.search(line)
            if match:
                client, dup, topic = match.groups()
                current = (client[len("soakcmd-"):], topic) if client.startswith("soakcmd-") \
                    else None
                if client == "dtud-soak" and topic.startswith("soak/answers/"):
                    answered_at.setdefault(topic[len("soak/answers/"):], broker)
                    if dup == "1":
                        resent.add(topic[len("soak/answers/"):])
                continue
            match = sent.search(line)
            if match and current and match.group(1) == current[1]:
                delivered.add(current[0])
                delivered_at.setdefault(current[0], broker)
        # Answers that reached a later broker than their command came from.
        self.kept_through_loss = sum(1 for c, at in delivered_at.items()
                                     if answered_at.get(c, at) > at)
        with self.gate.changed:
            delivered = set(self.gate.delivered)
        return delivered, resent

    def check_answers(self, deadline_seconds=25):
        """Every command the broker delivered to dtud is answered exactly
        once (a notice may follow an answer that wrote), and nothing else."""
        deadline = time.monotonic() + deadline_seconds
        while True:
            delivered, resent = self.delivery_facts()
            with self.lock:
                payloads = {c: list(p) for c, p in self.answer_payloads.items()}
            missing = [c for c in delivered if not any('"notice":true' not in p
                                                       for p in payloads.get(c, []))]
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        time.sleep(1)
        with self.lock:
            payloads = {c: list(p) for c, p in self.answer_payloads.items()}
        for c in sorted(delivered):
            answers = [p for p in payloads.get(c, []) if '"notice":true' not in p]
            notices = [p for p in payloads.get(c, []) if '"notice":true' in p]
            if not answers:
                self.fail(f"the command {c} reached dtud and was never answered")
            elif len(answers) > 1:
                if c in resent and len(set(answers)) == 1:
                    self.figures["answers sent again after a broker loss"] += 1
                else:
                    self.fail(f"the command {c} was answered {len(answers)} times: {answers}")
            if len(set(notices)) > 1:
                self.fail(f"the command {c} got {len(notices)} notices: {notices}")
        for c in payloads:
            if c not in delivered:
                self.fail(f"an answer came for {c}, which never reached dtud")
        self.figures["commands delivered"] += len(delivered)
        self.figures["answers kept through a broker loss"] += self.kept_through_loss
        self.figures["commands answered once"] += sum(
            1 for c in delivered if len(set(p for p in payloads.get(c, [])
                                             if '"notice":true' not in p)) == 1)

    def check_back(self, before):
        deadline = time.monotonic() + 10
        configs = {}
        available = {}
        while time.monotonic() < deadline:
            configs = retained_messages(self.broker.port, "homeassistant/#", 1)
            available = retained_messages(self.broker.port, "dtu/soak/+/available", 1)
            if len(configs) >= len(before) and len(configs) > 0 and \
                    all(available.get(f"dtu/soak/{s}/available") == "online"
                        for s in self.serials):
                return
        link = retained_messages(self.broker.port, "dtu/soak/link", 1)
        if link.get("dtu/soak/link") == "down":
            return  # the line is down at this moment: offline is the truth
        self.fail(f"10 s after the broker came back: {len(configs)} discovery configs of "
                  f"{len(before)}, availability {available}")

    def line_closes(self):
        self.stop_sim()
        time.sleep(self.rng.uniform(0.5, 3))
        self.start_sim()
        self.figures["line faults"] += 1

    # -- the line's own faults, the plant changing, and the line's truth -----

    def set_faults(self, kinds, rate):
        with open(self.fault_file + ".new", "w") as f:
            f.write(f"{','.join(kinds)} {rate}\n" if kinds else "none\n")
        os.replace(self.fault_file + ".new", self.fault_file)
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGUSR2)

    def line_fault_period(self):
        # One kind, or several at once, for a few seconds; every kind is
        # drawn in turn over a run.
        if self.rng.random() < 0.6:
            kinds = [FAULT_KINDS[self.figures["fault periods"] % len(FAULT_KINDS)]]
        else:
            kinds = self.rng.sample(FAULT_KINDS, self.rng.randint(2, 6))
        self.set_faults(kinds, self.rng.choice([0.02, 0.05, 0.15, 0.3]))
        time.sleep(self.rng.uniform(2, 8))
        self.set_faults([], 0)
        self.figures["fault periods"] += 1

    def plant_change(self):
        """A microinverter added, removed or moved on the DTU between two
        discoveries; dtud must serve the new plant within a bounded time."""
        with open(self.plant) as f:
            micros = json.load(f)["microinverters"]
        change = self.rng.choice(["added", "removed", "moved"] if len(micros) > 1 else ["added"])
        if len(micros) >= 6:
            change = self.rng.choice(["removed", "moved"])
        gone = None
        if change == "added":
            self.added_count = getattr(self, "added_count", 0) + 1
            serial = str(116190500000 + self.seed % 1000 * 100 + self.added_count)
            micros.insert(self.rng.randint(0, len(micros)),
                          {"serialNumber": serial, "ports": self.rng.choice([1, 2, 4]),
                           "series": self.rng.choice(["HM", "MI"]),
                           "ratedPowerPerPort": self.rng.choice([300, 375, 450]),
                           "totalProduction": self.rng.randint(1000, 9_000_000)})
        elif change == "removed":
            gone = micros.pop(self.rng.randrange(len(micros)))["serialNumber"]
            self.removed_any = True
        else:
            moved = micros.pop(self.rng.randrange(len(micros)))
            micros.insert(self.rng.choice([i for i in range(len(micros) + 1)]), moved)
        with open(self.plant + ".new", "w") as f:
            json.dump({"microinverters": micros}, f)
        os.replace(self.plant + ".new", self.plant)
        changed = time.monotonic()
        with self.lock:
            self.serials = [m["serialNumber"] for m in micros]
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGUSR1)
        self.figures["plant changes: " + change] += 1
        # Found within a few status refreshes, the discovery included.
        deadline = changed + 15 + 6 * self.interval
        root = "dtu/soak/"
        while time.monotonic() < deadline:
            with self.lock:
                latest = {}
                for when, topic, payload, _ in self.seen:
                    if when > changed and topic.endswith("/available"):
                        latest[topic] = payload
            served = all(latest.get(f"{root}{s}/available") == "online" for s in self.serials)
            if served and (gone is None or latest.get(f"{root}{gone}/available") == "offline"):
                # And Home Assistant's entities follow: none left of a removed
                # microinverter, every present one's there.
                configs = " ".join(retained_messages(self.broker.port, "homeassistant/#", 1))
                if all(f"dtud_soak/{s}_" in configs for s in self.serials) and \
                        (gone is None or f"dtud_soak/{gone}_" not in configs):
                    return
            time.sleep(0.2)
        link = retained_messages(self.broker.port, "dtu/soak/link", 1)
        if link.get("dtu/soak/link") != "down":
            self.fail(f"{deadline - changed:.0f} s after a microinverter was {change} "
                      f"({gone or 'plant ' + ','.join(self.serials)}), dtud did not serve the "
                      f"plant: availability {latest}")

    def check_line_truth(self):
        served = lineTruth.ServedLine(LINK_TIMEOUT)
        for path in self.served_logs:
            if os.path.exists(path):
                served.read(path)
        served.finish()
        if served.disturbed:
            raise Disturbed(served.disturbed[0])
        with self.lock:
            everything = lineTruth.expand_states(list(self.seen))
            messages = [(w, t, p) for w, t, p, retained in everything if not retained]
            asked = list(self.commands)
        with open(os.path.join(self.folder, "mqtt.log"), "w", errors="replace") as f:
            for when, topic, payload, retained in everything:
                f.write(f"{when:.6f}\t{int(retained)}\t{topic}\t{payload[:200]}\n")
        everything = [m for m in everything if not lineTruth.is_removal(m[1], m[2])]
        messages = [(w, t, p) for w, t, p, retained in everything if not retained]
        truth = lineTruth.TruthCheck(served, self.interval)
        for when, topic, payload in messages:
            truth.message(when, topic, payload)
        truth.batches(everything)
        truth.whole_plants(everything)
        with self.gate.changed:
            delivered = dict(self.gate.delivered_at)
            order = dict(self.gate.delivered_order)
        answers = []
        first_answers = {}
        for place, (when, topic, payload) in enumerate(messages):
            if topic.startswith("soak/answers/"):
                correlation = topic[len("soak/answers/"):]
                try:
                    answer = json.loads(payload)
                except ValueError:
                    self.fail(f"the answer on {topic} is not JSON: {payload[:80]}")
                    continue
                answers.append((when, answer, delivered.get(correlation)))
                if not answer.get("notice"):
                    first_answers.setdefault(correlation, (place, answer))
        for failure in truth.failures + lineTruth.check_writes(
                served, asked, self.dtud_starts, LIMIT_INTERVAL) + \
                lineTruth.check_answers(served, answers) + \
                lineTruth.check_answer_order(first_answers, order, self.command_of):
            self.fail(failure)
        self.figures["answers ok held against the line"] += sum(
            1 for _, answer, _ in answers if answer.get("result") == "ok")
        self.figures["values held against the line"] += truth.checked
        self.figures["writes seen on the line"] += len(served.writes)
        for kind, count in served.faults.items():
            self.figures["line faults: " + kind] += count

    def sighup(self):
        self.dtud.send_signal(signal.SIGHUP)
        self.figures["SIGHUP"] += 1

    def restart(self, broken):
        self.stop_dtud()
        if broken:
            self.write_config(broken=True)
            env = dict(os.environ)
            env.pop("NOTIFY_SOCKET", None)
            done = subprocess.run([self.args.dtud, "-c", self.config], capture_output=True,
                                  timeout=30, env=env)
            lines = [l for l in done.stderr.decode(errors="replace").splitlines() if l]
            if done.returncode != 2 or len(lines) != 1:
                self.fail(f"a broken configuration gave status {done.returncode} and "
                          f"{len(lines)} lines: {lines[:3]}")
            self.figures["broken configs"] += 1
            self.write_config()
        self.start_dtud()
        self.figures["SIGTERM restarts"] += 1

    def judge_memory(self, watch):
        for pid, samples in watch.samples.items():
            life = samples[-1][0] - samples[0][0]
            if life > longest_lived["seconds"]:
                longest_lived.update(seconds=life, start=samples[0][1],
                                     peak=max(kib for _, kib in samples), end=samples[-1][1])
            growth = memory_growth(samples)
            if growth is None:
                continue
            early, late = growth
            self.figures["memory checks"] += 1
            if late > early + MEMORY_BOUND_KIB and not self.args.sanitized:
                self.fail(f"dtud (pid {pid}) grew from {early:.0f} KiB (median after "
                          f"{MEMORY_SETTLE_SECONDS} s) to {late:.0f} KiB (median of its last "
                          f"{MEMORY_WINDOW_SECONDS} s) over {life:.0f} s, more than "
                          f"{MEMORY_BOUND_KIB} KiB")

    # -- the run -----------------------------------------------------------

    def run(self, seconds):
        self.draw_plant()
        self.link = os.path.join(self.folder, "dtu")
        self.fault_file = os.path.join(self.folder, "faults")
        self.config = os.path.join(self.folder, "dtud.toml")
        self.notify_path = os.path.join(self.folder, "notify")
        self.speed = self.rng.choice([1, 10, 60])
        self.start_time = f"{self.rng.randint(5, 18):02d}:{self.rng.randint(0, 59):02d}"
        self.interval = self.rng.choice([0.2, 0.5, 1])
        self.http_port = free_port()
        self.broker = Broker(self.folder, free_port())
        self.broker.start()
        self.gate = Gate(self.broker.port)
        self.gate.start()
        self.notifications = Notifications(self.notify_path)
        self.notifications.start()
        self.subscriber = Subscriber(self.broker.port, self.on_message)
        self.subscriber.start()
        self.start_sim()
        self.write_config()
        self.broker_back(first=True)
        self.start_dtud()
        memory = MemoryWatch(self)
        memory.start()
        try:
            time.sleep(2)
            end = time.monotonic() + seconds
            events = [("broker kill", self.broker_kill), ("broker refusal", self.broker_refusing),
                      ("command storm", self.command_storm), ("http", self.http_requests),
                      ("line closes", self.line_closes), ("SIGHUP", self.sighup),
                      ("restart", lambda: self.restart(False)),
                      ("broken config", lambda: self.restart(True))]
            weights = [2, 1, 4, 3, 2, 1, 1, 1]
            events += [("slow consumer", self.slow_consumer),
                       ("broker kill with answers due", self.broker_kill_with_answers_due)]
            weights += [1, 1]
            events.append(("event streams", self.event_streams))
            weights.append(2)
            events += [("http flood", self.http_flood),
                       ("home assistant flood", self.home_assistant_flood),
                       ("command burst", self.command_burst)]
            weights += [2, 1, 1]
            events += [("line fault period", self.line_fault_period),
                       ("plant change", self.plant_change)]
            weights += [4, 2]
            if self.steady:
                weights = [0 if name in ("restart", "broken config") else weight
                           for (name, _), weight in zip(events, weights)]
            while time.monotonic() < end:
                name, event = self.rng.choices(events, weights)[0]
                event()
                self.figures["events: " + name] += 1
                time.sleep(self.rng.uniform(0.1, 1.5))
                self.watch_process()
            # A command sent while dtud restarts or the broker is away may be
            # lost with it; one that reached dtud is answered exactly once.
            self.check_answers()
            with self.lock:
                self.figures["commands answered"] += sum(
                    1 for c in self.asked if self.answers.get(c, 0) >= 1)
            memory.done.set()
            self.judge_memory(memory)
            self.stop_dtud()
            self.stop_sim()
            self.check_line_truth()
            gap = self.notifications.worst_gap
            if gap * 1e6 > WATCHDOG_USEC:
                if self.notifications.worst_lateness > 1.0:
                    raise Disturbed(f"watchdog gap {gap:.1f} s on a loaded machine")
                self.fail(f"the watchdog went {gap:.1f} s without a ping")
            if self.notifications.ready == 0:
                self.fail("dtud never said READY=1")
        except Failure as failure:
            self.fail(str(failure))
        finally:
            memory.done.set()
            self.subscriber.close()
            self.gate.stop = True
            self.notifications.stop = True
            for process in (getattr(self, "dtud", None), getattr(self, "sim", None)):
                if process and process.poll() is None:
                    process.kill()
                    process.wait()
            self.broker.kill()
            if not self.failures:
                shutil.rmtree(self.folder, ignore_errors=True)
        return self.failures


# Scenarios that once failed, run first by every soak that is not told
# otherwise (--no-regressions), each with what it found.
REGRESSIONS = [
    # dtud published the total of a plant whose rediscovery, right after a
    # microinverter joined, was cut short by line faults: plant/power 770.3
    # for a plant of 770.3 and 789.1 W. A plant known only in part has no
    # total since.
    2681147993,
    # A microinverter joined, and the rediscovery that should find it was
    # cut by an exception: dtud rightly showed the limit and switch its two
    # known microinverters shared, and the check, which gave dtud a plant
    # change's settling time for the totals only, held them against the
    # third one it could not know yet.
    2771837023,
]


def is_steady(args, scenario_seed, remaining):
    """Whether a scenario runs one dtud without restarts: drawn from its own
    seed, so that the scenarios' seeds stay those of the run's seed."""
    return remaining >= args.steady_seconds and \
        random.Random(scenario_seed ^ 0x5eed).random() < args.steady_share


def memory_summary():
    if longest_lived["seconds"] == 0:
        return "memory: no sample"
    return (f"longest-lived dtud {longest_lived['seconds']:.0f} s: RSS start "
            f"{longest_lived['start']} KiB, peak {longest_lived['peak']} KiB, end "
            f"{longest_lived['end']} KiB (bound: {MEMORY_BOUND_KIB} KiB of growth after "
            f"{MEMORY_SETTLE_SECONDS} s)")


def main():
    # The HTTP floods open a thousand connections or more at once.
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and (hard == resource.RLIM_INFINITY or soft < hard):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536) if hard !=
                                                    resource.RLIM_INFINITY else 65536, hard))
    parser = argparse.ArgumentParser(description="a seeded soak of dtud")
    parser.add_argument("--dtud", required=True)
    parser.add_argument("--dtu-sim", required=True)
    parser.add_argument("--seconds", type=float, default=60, help="total run time")
    parser.add_argument("--scenario-seconds", type=float, default=25)
    parser.add_argument("--max-pause", type=float, default=4,
                        help="longest time the broker stays away")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--steady-share", type=float, default=0.2,
                        help="share of scenarios without restarts, whose dtud's memory is "
                             "judged")
    parser.add_argument("--steady-seconds", type=float, default=240,
                        help="length of a scenario without restarts")
    parser.add_argument("--no-regressions", action="store_true",
                        help="leave out the scenarios that once failed (REGRESSIONS)")
    args = parser.parse_args()
    args.sanitized = is_sanitized(args.dtud)
    seed = args.seed if args.seed is not None else random.SystemRandom().getrandbits(32)
    master = random.Random(seed)
    figures = {k: 0 for k in ["commands sent", "commands answered", "malformed inputs",
                              "http requests", "broker kills", "broker refusals",
                              "line faults", "SIGHUP", "SIGTERM restarts", "broken configs",
                              "memory checks"]}
    figures = __import__("collections").defaultdict(int, figures)
    start = time.monotonic()
    scenarios = disturbed = failed = 0
    simulated = 0.0
    regressions = [] if args.no_regressions else list(REGRESSIONS)
    while time.monotonic() - start < args.seconds:
        scenario_seed = regressions.pop(0) if regressions else master.getrandbits(32)
        length = min(args.scenario_seconds, max(5.0, args.seconds - (time.monotonic() - start)))
        steady = is_steady(args, scenario_seed, args.seconds - (time.monotonic() - start))
        if steady:
            length = args.steady_seconds
        for attempt in range(3):
            scenario = Scenario(args, scenario_seed, figures)
            scenario.steady = steady
            try:
                failures = scenario.run(length)
            except Disturbed as why:
                disturbed += 1
                print(f"soak: scenario {scenario_seed} disturbed by the machine's load ({why}); "
                      "running it again", flush=True)
                shutil.rmtree(scenario.folder, ignore_errors=True)
                continue
            break
        else:
            failures = []
        scenarios += 1
        simulated += length * scenario.speed
        if failures:
            failed += 1
            print(f"soak: FAILED scenario {scenario_seed} (replay: --seed {seed}); "
                  f"files in {scenario.folder}:", flush=True)
            for failure in failures[:10]:
                print(f"soak:   {failure}", flush=True)
    events = ", ".join(f"{k} {v}" for k, v in sorted(figures.items()))
    print(f"soak: {scenarios} scenarios, {simulated / 3600:.2f} service-hours of plant time, "
          f"{time.monotonic() - start:.0f} s; {events}; {disturbed} disturbed and rerun; "
          f"{failed} failed; {memory_summary()}; seed {seed}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
