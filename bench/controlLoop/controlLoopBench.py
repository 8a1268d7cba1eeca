#!/usr/bin/python3
"""The figures of plant power control through dtud, in closed loop.

Each scenario runs three real processes: dtu-sim with its house and grid
meter, a private mosquitto broker on a free loopback port and dtud with
[plant] / [zero_export] settings. Every microinverter takes 7 to 10 s to
act on a write (--lag, spread over them). dtud runs with its defaults
unless a scenario says otherwise. The truth comes from outside dtud: the
simulator's record (--record: its plant total four times a second and every
write that reached a status block), the meter readings as the broker carried
them, and what dtud said it decided on <base>/<id>/plant/control/...

  steady        zero export at a constant load, for --minutes (60): limit
                writes per microinverter per hour, from the simulator's
                record; target: none
  swing         the same with the load swinging by --noise (50) W either way
                every 3 s: writes per microinverter per hour (target: at most
                30) and the most export (target: never above 5 % of rated)
  silent-meter  the meter goes silent (and comes back) a few times: seconds
                from its last reading until the fallback limit is in every
                status block, against meter_timeout + one interval
  load-drop     zero export, house load 1500 W -> 500 W and back under full
                sun: after each 1 kW drop, refresh intervals until the export
                stays under 5 % of rated power (target: within 2)
  cap-day       a static cap of 800 W over a simulated day with passing
                clouds, strict or adaptive (--mode): time above the cap
                (target: strict never, adaptive at most one interval)

Figures go to standard output and, as JSON, to --out. The processes' own
files stay in --work (a folder under ${TMPDIR:-/tmp} by default).
"""

import argparse
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MOSQUITTO = shutil.which("mosquitto", path="/usr/sbin:/usr/bin:/sbin:/bin")
MOSQUITTO_SUB = shutil.which("mosquitto_sub")

ROOT = "dtu/bench"
METER_TOPIC = "house/grid/power"
# dtu-sim's default plant: two 4-port HM microinverters of 4 x 375 W and a
# 2-port MI of 2 x 300 W.
RATED = {"116190000001": 1500.0, "116190000002": 1500.0, "106190000003": 600.0}
RATED_PLANT = sum(RATED.values())
RATED_SETTING = ",".join(f"{serial}={int(watts)}" for serial, watts in RATED.items())


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


class Loop:
    """dtu-sim, a broker, a recorder of every message and dtud, as real
    processes in one folder; stopped and reaped by close()."""

    def __init__(self, args, name):
        self.args = args
        self.folder = os.path.join(args.work, name)
        os.makedirs(self.folder, exist_ok=True)
        self.processes = []
        self.record_path = os.path.join(self.folder, "plant.jsonl")
        self.messages_path = os.path.join(self.folder, "messages.tsv")
        self.interval = None

    def spawn(self, argv, log_name, **kwargs):
        log = open(os.path.join(self.folder, log_name), "ab")
        process = subprocess.Popen(argv, stdout=kwargs.pop("stdout", log), stderr=log, **kwargs)
        self.processes.append(process)
        return process

    def start(self, sim_args, dtud_settings, interval):
        self.interval = interval
        if self.args.analyse_only:
            return
        port = free_port()
        conf = os.path.join(self.folder, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.spawn([MOSQUITTO, "-c", conf], "mosquitto.log")
        deadline = time.monotonic() + 10
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise BenchError("mosquitto did not listen within 10 s; see " + self.folder)
                time.sleep(0.05)
        self.port = port
        # Every message with the time the broker handed it over.
        messages = open(self.messages_path, "wb")
        self.spawn([MOSQUITTO_SUB, "-p", str(port), "-t", METER_TOPIC, "-t", ROOT + "/plant/#",
                    "-F", "%U\t%t\t%p"], "mosquitto_sub.log", stdout=messages)
        link = os.path.join(self.folder, "dtu")
        sim = self.spawn([self.args.dtu_sim, "--link", link, "--record", self.record_path,
                          "--meter-broker", f"127.0.0.1:{port}", "--meter-topic", METER_TOPIC,
                          "--lag", self.args.lag]
                         + sim_args, "dtu-sim.log", stdout=subprocess.PIPE)
        if not sim.stdout.readline():
            raise BenchError("dtu-sim did not start; see " + self.folder + "/dtu-sim.log")
        config = os.path.join(self.folder, "dtud.toml")
        with open(config, "w") as f:
            f.write(f'id = "bench"\ndevice = "{link}"\ninterval = {interval}\n'
                    f"[mqtt]\nport = {port}\n[homeassistant]\ndiscovery = false\n"
                    + dtud_settings)
        # Each scenario's dtud discovers its plant: no cache shared with another.
        self.spawn([self.args.dtud, "--config", config], "dtud.log",
                   env=dict(os.environ, XDG_CACHE_HOME=os.path.join(self.folder, "cache")))

    def check_alive(self):
        for process in self.processes:
            if process.poll() is not None:
                raise BenchError(f"{os.path.basename(process.args[0])} ended with status "
                                 f"{process.returncode}; see {self.folder}")

    def run_for(self, seconds):
        if self.args.analyse_only:
            return
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.check_alive()
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))

    def close(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    # -- what happened -----------------------------------------------------

    def samples(self):
        found = []
        for line in read_lines(self.record_path):
            try:
                entry = json.loads(line)
            except ValueError:
                continue  # a line cut short when dtu-sim stopped
            if "sample" in entry:
                found.append(entry["sample"])
        return found

    def writes(self, register="limitActivePower"):
        found = []
        for line in read_lines(self.record_path):
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if "write" in entry and entry["write"]["register"] == register:
                found.append(entry["write"])
        return found

    def messages(self, topic):
        found = []
        for line in read_lines(self.messages_path):
            parts = line.split("\t", 2)
            if len(parts) == 3 and parts[1] == topic:
                try:
                    found.append((float(parts[0]), parts[2]))
                except ValueError:
                    pass
        return found

    def meter(self):
        return [(t, float(p)) for t, p in self.messages(METER_TOPIC)]

    def computations(self):
        found = []
        for t, payload in self.messages(ROOT + "/plant/control/computation"):
            try:
                found.append((t, json.loads(payload)))
            except ValueError:
                pass
        return found


def zero_export_settings(mode="adaptive", timeout=None, fallback=None):
    """Zero export at dtud's defaults (target 0 W, hysteresis 20 W, meter
    time-out 30 s, fallback 10 %, 12 limit writes per microinverter an hour,
    a rise window of 30 s), but for what a scenario changes."""
    settings = (f'[plant]\nmode = "{mode}"\nrated_power = "{RATED_SETTING}"\n'
                f'[zero_export]\nenabled = true\nmeter_topic = "{METER_TOPIC}"\n')
    if timeout is not None:
        settings += f"meter_timeout = {timeout}\n"
    if fallback is not None:
        settings += f'fallback = "{fallback}"\n'
    return settings


def command_line(args):
    return " ".join(sys.argv) if args else ""


# -- 1. steady load ---------------------------------------------------------

def steady(args, noise=0.0):
    interval = args.interval or 10
    loop = Loop(args, f"steady-{args.mode}" + (f"-noise{noise:g}" if noise else ""))
    seconds = args.minutes * 60
    warmup = args.warmup
    try:
        loop.start(["--time", "12:00", "--seed", str(args.seed), "--house-load", str(args.load)]
                   + (["--house-noise", str(noise)] if noise else []),
                   zero_export_settings(mode=args.mode), interval)
        loop.run_for(warmup + seconds)
    finally:
        loop.close()
    samples = loop.samples()
    if not samples:
        raise BenchError("the simulator recorded nothing; see " + loop.folder)
    start = samples[0]["wall"]
    settled = start + warmup
    end = samples[-1]["wall"]
    hours = (end - settled) / 3600.0
    writes = loop.writes()
    per_serial = {serial: 0 for serial in RATED}
    startup = {serial: 0 for serial in RATED}
    for write in writes:
        (per_serial if write["wall"] >= settled else startup)[write["serial"]] += 1
    grid = [s["grid"] for s in samples if s["wall"] >= settled]
    export_limit = 0.05 * RATED_PLANT
    figures = {
        "scenario": "swing" if noise else "steady", "mode": args.mode, "load_w": args.load,
        "noise_w": noise, "interval_s": interval, "hours_measured": round(hours, 3),
        "warmup_s": warmup,
        "writes_during_warmup": startup,
        "limit_writes": per_serial,
        "limit_writes_per_hour": {s: round(n / hours, 2) for s, n in per_serial.items()},
        "most_per_hour": round(max(per_serial.values()) / hours, 2),
        "grid_mean_w": round(sum(grid) / len(grid), 1),
        "grid_min_w": min(grid), "grid_max_w": max(grid),
        "most_export_w": round(max(0.0, -min(grid)), 1), "export_limit_w": export_limit,
    }
    if noise:
        figures["target"] = "at most 30 writes per microinverter an hour, export never above 5 %"
        figures["target_met"] = (figures["most_per_hour"] <= 30
                                 and figures["most_export_w"] <= export_limit)
    else:
        figures["target"] = "0 writes an hour"
        figures["target_met"] = max(per_serial.values()) == 0
    return figures


def swing(args):
    return steady(args, noise=args.noise)


# -- 2. a silent meter ------------------------------------------------------

def silent_meter(args):
    interval = args.interval or 10
    timeout = args.meter_timeout
    fallback = 10
    # Silences long enough for the fallback and for control to come back.
    quiet = timeout + 4 * interval
    heard = 6 * interval
    first = 3 * interval + 30
    # Each a little later in the refresh beat than the one before, so the
    # time-outs fall at every phase of it.
    outages = [(first + n * (quiet + heard + 0.37 * interval), quiet)
               for n in range(args.outages)]
    loop = Loop(args, f"silent-meter-{args.mode}")
    total = first + args.outages * (quiet + heard + 0.37 * interval) + 10
    try:
        loop.start(["--time", "12:00", "--seed", str(args.seed), "--house-load", "600"]
                   + [a for start, length in outages
                      for a in ("--meter-outage", f"{start}:{length}")],
                   zero_export_settings(mode=args.mode, timeout=timeout,
                                        fallback=f"{fallback}%"), interval)
        loop.run_for(total)
    finally:
        loop.close()
    writes = loop.writes()
    # The meter's readings as the simulator published them: an outage is a
    # gap between two of them.
    published = [s["wall"] for s in loop.samples() if "reading" in s]
    gaps = [(a, b) for a, b in zip(published, published[1:]) if b - a > 2.0]
    if len(gaps) != len(outages):
        raise BenchError(f"{len(gaps)} silences of the meter in the record, not "
                         f"{len(outages)}; see {loop.folder}")
    results = []
    for last_heard, first_heard in gaps:
        # When every microinverter's latest written limit is the fallback.
        latest = {}
        fallback_at = None
        for write in writes:
            if write["wall"] > first_heard:
                break
            latest[write["serial"]] = write["value"]
            if write["wall"] >= last_heard and all(latest.get(s) == fallback for s in RATED):
                fallback_at = write["wall"]
                break
        # And when the meter's return took the plant off the fallback.
        released_at = next((w["wall"] for w in writes
                            if w["wall"] >= first_heard and w["value"] != fallback), None)
        results.append({
            "silent_s": round(first_heard - last_heard, 1),
            "seconds_to_fallback": None if fallback_at is None
            else round(fallback_at - last_heard, 2),
            "seconds_to_release": None if released_at is None
            else round(released_at - first_heard, 2),
        })
    worst = [r["seconds_to_fallback"] for r in results]
    bound = timeout + interval
    figures = {
        "scenario": "silent-meter", "mode": args.mode, "interval_s": interval,
        "meter_timeout_s": timeout, "bound_s": bound, "outages": results,
        "worst_seconds_to_fallback": None if None in worst else max(worst),
        "target": "the fallback in force within meter_timeout + one interval",
    }
    figures["target_met"] = None not in worst and max(worst) <= bound
    return figures


# -- 3. a kilowatt less in the house ---------------------------------------

def load_drop(args):
    interval = args.interval or 10
    hold = args.hold
    high, low = 1500, 500
    cycles = args.cycles
    export_limit = 0.05 * RATED_PLANT
    loop = Loop(args, f"load-drop-{args.mode}")
    try:
        loop.start(["--time", "12:00", "--seed", str(args.seed), "--house-load",
                    f"steps:{hold}:{high},{low}"],
                   zero_export_settings(mode=args.mode), interval)
        loop.run_for(hold * 2 * cycles + hold + 5)
    finally:
        loop.close()
    samples = loop.samples()
    if not samples:
        raise BenchError("no record; see " + loop.folder)
    steps = []
    for before, after in zip(samples, samples[1:]):
        if after["load"] != before["load"]:
            steps.append((after["wall"], before["load"], after["load"]))
    drops = []
    rises = []
    for n, (at, old, new) in enumerate(steps):
        until = steps[n + 1][0] if n + 1 < len(steps) else samples[-1]["wall"]
        if until - at < 0.9 * hold:
            continue
        grid = [(t["wall"], t["grid"]) for t in samples if at <= t["wall"] < until]
        if new < old:
            # Export under 5 % of rated from this sample on, to the step's end.
            since = None
            for t, g in reversed(grid):
                if -g > export_limit:
                    break
                since = t
            seconds = None if since is None else since - at
            drops.append({
                "from_w": old, "to_w": new,
                "seconds_to_export_under_5pct": None if seconds is None else round(seconds, 2),
                "intervals": None if seconds is None else round(seconds / interval, 2),
                "worst_export_w": round(max(0.0, -min(g for _, g in grid)), 1),
            })
        else:
            # How long the house bought power for the plant's sake: until the
            # grid is within the hysteresis and 2 % of rated of the target.
            band = 20.0 + 0.02 * RATED_PLANT
            since = None
            for t, g in reversed(grid):
                if abs(g) > band:
                    break
                since = t
            rises.append({"from_w": old, "to_w": new,
                          "seconds_to_band": None if since is None else round(since - at, 2)})
    worst = [d["intervals"] for d in drops]
    figures = {
        "scenario": "load-drop", "mode": args.mode, "interval_s": interval, "hold_s": hold,
        "export_limit_w": export_limit, "drops": drops, "rises": rises,
        "worst_intervals_to_export_under_5pct": None if not worst or None in worst else max(worst),
        "target": "export under 5 % of rated within 2 intervals of each 1 kW drop",
    }
    figures["target_met"] = bool(worst) and None not in worst and max(worst) <= 2
    return figures


# -- 4. the static cap over a day ---------------------------------------------

def cap_day(args):
    interval = args.interval or 2
    speed = args.speed
    cap = args.cap
    start_clock, end_clock = 5.5 * 3600, 20.5 * 3600
    seconds = (end_clock - start_clock) / speed
    loop = Loop(args, f"cap-day-{args.mode}")
    settings = (f"[commands]\nlimit_interval = {args.limit_interval}\n"
                f'[plant]\nmax_power = "{cap}W"\nmode = "{args.mode}"\n'
                f'rated_power = "{RATED_SETTING}"\n')
    try:
        loop.start(["--time", "05:30", "--speed", str(speed), "--seed", str(args.seed),
                    "--clouds", "passing"], settings, interval)
        loop.run_for(seconds)
    finally:
        loop.close()
    samples = loop.samples()
    if not samples:
        raise BenchError("the simulator recorded nothing; see " + loop.folder)
    # Spans above the cap, in wall seconds and in refresh intervals.
    spans = []
    span_starts = []
    above_since = None
    highest = 0.0
    above_total = 0.0
    for before, sample in zip(samples, samples[1:]):
        highest = max(highest, sample["plant"])
        if sample["plant"] > cap:
            above_total += sample["wall"] - before["wall"]
            if above_since is None:
                above_since = before["wall"]
        elif above_since is not None:
            spans.append(sample["wall"] - above_since)
            span_starts.append(above_since)
            above_since = None
    if above_since is not None:
        spans.append(samples[-1]["wall"] - above_since)
        span_starts.append(above_since)
    # A stretch above the cap that outlasts one interval: was it one
    # microinverter's light coming back, or several one after another (a
    # cloud's shadow leaving them in turn)? A rise is a microinverter's power
    # going up by more than 3 % of its rating from one sample to the next.
    stretches = []
    since = None
    for before, sample in zip(samples, samples[1:]):
        if sample["plant"] > cap and since is None:
            since = before
            rises = set()
        if since is not None:
            for m, serial in enumerate(RATED):
                if sample["power"][m] - before["power"][m] > 0.03 * RATED[serial]:
                    rises.add((serial, round(sample["wall"] / interval)))
            if sample["plant"] <= cap:
                stretches.append((sample["wall"] - since["wall"], len({s for s, _ in rises})))
                since = None
    single = [length for length, lifted in stretches if lifted <= 1]
    chained = [length for length, lifted in stretches if lifted > 1]
    near = sum(1 for s in samples if s["plant"] >= 0.95 * cap)
    figures = {
        "scenario": "cap-day", "mode": args.mode, "cap_w": cap, "speed": speed,
        "lag_s": args.lag,
        "interval_s": interval, "interval_simulated_s": interval * speed,
        "limit_interval_s": args.limit_interval,
        "simulated": "05:30-20:30", "wall_seconds": round(samples[-1]["wall"] - samples[0]["wall"]),
        "samples": len(samples), "highest_w": highest, "spans_above_cap": len(spans),
        "longest_above_s": round(max(spans), 2) if spans else 0.0,
        "longest_above_intervals": round(max(spans) / interval, 2) if spans else 0.0,
        "seconds_above_cap": round(above_total, 2),
        "longest_above_one_lift_s": round(max(single), 2) if single else 0.0,
        "stretches_with_several_lifts": len(chained),
        "longest_above_several_lifts_s": round(max(chained), 2) if chained else 0.0,
        "samples_at_95pct_of_cap": near,
        "limit_writes": len(loop.writes()),
    }
    # The first interval, before any limit, is no part of it.
    later = [span for span, start in zip(spans, span_starts) if start > samples[0]["wall"] + interval + 20]
    figures["longest_above_after_start_s"] = round(max(later), 2) if later else 0.0
    if args.mode == "strict":
        figures["target"] = "never above the cap"
        figures["target_met"] = not later
    else:
        figures["target"] = "above the cap for at most one interval at a stretch"
        figures["target_met"] = not later or max(later) <= interval
    return figures


SCENARIOS = {"steady": steady, "swing": swing, "silent-meter": silent_meter,
             "load-drop": load_drop, "cap-day": cap_day}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--dtud", required=True)
    parser.add_argument("--dtu-sim", required=True)
    parser.add_argument("--mode", choices=["strict", "adaptive"], default="adaptive")
    parser.add_argument("--interval", type=float, help="dtud's refresh interval, s")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--work", help="folder for the processes' files")
    parser.add_argument("--out", help="also write the figures here as JSON")
    parser.add_argument("--analyse-only", action="store_true",
                        help="run nothing: work out the figures of the run in --work again")
    parser.add_argument("--minutes", type=float, default=60, help="steady: measured minutes")
    parser.add_argument("--warmup", type=float, default=120,
                        help="steady: seconds before the count starts")
    parser.add_argument("--load", type=float, default=600, help="steady: house load, W")
    parser.add_argument("--noise", type=float, default=50, help="swing: load noise, W")
    parser.add_argument("--lag", default="7:10",
                        help="seconds each microinverter takes to act on a write (dtu-sim --lag)")
    parser.add_argument("--outages", type=int, default=6, help="silent-meter: how many")
    parser.add_argument("--meter-timeout", type=float, default=30)
    parser.add_argument("--hold", type=int, default=297,
                        help="load-drop: s per load (not a multiple of the interval, so the drops fall at every phase of it)")
    parser.add_argument("--cycles", type=int, default=3, help="load-drop: 1500/500 cycles")
    parser.add_argument("--speed", type=float, default=40, help="cap-day: clock speed")
    parser.add_argument("--cap", type=float, default=800, help="cap-day: W")
    parser.add_argument("--limit-interval", type=float, default=2,
                        help="cap-day: dtud's commands.limit_interval, s")
    args = parser.parse_args()
    for program in (args.dtud, args.dtu_sim):
        if not os.access(program, os.X_OK):
            sys.exit(f"controlLoopBench: {program} is not a program; build it first "
                     "(make bench-control does)")
    if not MOSQUITTO or not MOSQUITTO_SUB:
        sys.exit("controlLoopBench: mosquitto and mosquitto_sub are needed; "
                 "install mosquitto and mosquitto-clients")
    if not args.work:
        args.work = tempfile.mkdtemp(prefix="control-bench-",
                                     dir=os.environ.get("TMPDIR", "/tmp"))
    os.makedirs(args.work, exist_ok=True)
    # A stop by signal still stops and reaps the processes (close()).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        figures = SCENARIOS[args.scenario](args)
    except BenchError as error:
        sys.exit(f"controlLoopBench: {error}")
    figures["command"] = " ".join(sys.argv[1:])
    figures["work"] = args.work
    text = json.dumps(figures, indent=1)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    return 0 if figures.get("target_met") else 3


if __name__ == "__main__":
    sys.exit(main())
