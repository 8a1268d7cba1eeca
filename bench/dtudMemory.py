#!/usr/bin/python3
"""dtud's resident memory over a long run under one kind of load.

Runs dtu-sim, a private mosquitto broker and one dtud (HTTP on, no restarts)
for --minutes, drives the chosen load with the service soak's own events,
and samples dtud every --every seconds: resident memory (VmRSS), its
anonymous part, the number of threads and the number of malloc arenas
besides the main one. Each sample is a line of --out (CSV); the last line on
standard output sums the run up.

  dtudMemory.py --dtud PATH --dtu-sim PATH --load LOAD [--minutes M]

Loads: idle (refreshes only), commands (command storms), http (requests of
every kind), events (event-stream clients coming and going), broker (broker
kills and refusals), all (everything the soak does but restarts).
"""

import argparse
import os
import signal
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "soak", "service"))
import serviceSoak  # noqa: E402

# glibc gives each arena besides the main one a heap of its own, 64 MiB of
# address space aligned to its size: the part in use readable, the rest not.
ARENA_ALIGNMENT = 64 << 20


def memory_of(pid):
    sample = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "RssAnon", "Threads"):
                    sample[key] = int(value.split()[0])
        arenas = 0
        with open(f"/proc/{pid}/maps") as f:
            lines = f.read().splitlines()
        for here, after in zip(lines, lines[1:]):
            fields, next_fields = here.split(), after.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            next_start = int(next_fields[0].split("-")[0], 16)
            if start % ARENA_ALIGNMENT == 0 and len(fields) == 5 and fields[1] == "rw-p" and \
                    next_fields[1] == "---p" and next_start == end and len(next_fields) == 5:
                arenas += 1
        sample["arenas"] = arenas
    except (OSError, ValueError, IndexError):
        return None
    return sample


def where_it_lives(pid):
    """Resident KiB by kind of mapping: the threads' stacks, the malloc heaps
    (the main one and the arenas), other anonymous memory, and the program
    and its libraries."""
    kinds = {"stacks": 0, "heaps": 0, "other anonymous": 0, "files": 0}
    try:
        with open(f"/proc/{pid}/smaps") as f:
            lines = f.read().splitlines()
    except OSError:
        return kinds
    kind = None
    for line in lines:
        fields = line.split()
        if "-" in fields[0] and len(fields) >= 5 and ":" not in fields[0]:
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if name == "[heap]" or (not name and start % ARENA_ALIGNMENT == 0):
                kind = "heaps"
            elif name.startswith("/"):
                kind = "files"
            elif not name and end - start == 8 << 20 and fields[1] == "rw-p":
                kind = "stacks"
            else:
                kind = "other anonymous"
        elif fields[0] == "Rss:" and kind:
            kinds[kind] += int(fields[1])
    return kinds


LOADS = {
    "idle": [],
    "commands": ["command storm"],
    "http": ["http"],
    "events": ["event streams"],
    "broker": ["broker kill", "broker refusal"],
    "all": ["broker kill", "broker refusal", "command storm", "http", "event streams",
            "line closes", "SIGHUP"],
}


def main():
    parser = argparse.ArgumentParser(description="dtud's resident memory over a long run")
    parser.add_argument("--dtud", required=True)
    parser.add_argument("--dtu-sim", required=True)
    parser.add_argument("--load", choices=sorted(LOADS), default="all")
    parser.add_argument("--minutes", type=float, default=20)
    parser.add_argument("--every", type=float, default=5, help="seconds between samples")
    parser.add_argument("--interval", type=float, default=0.2, help="dtud's refresh interval")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", default=None, help="CSV of the samples")
    args = parser.parse_args()
    args.max_pause = 4

    figures = __import__("collections").defaultdict(int)
    scenario = serviceSoak.Scenario(args, args.seed, figures)
    # The soak's parts, set up as its run() does, with one dtud for the whole run.
    scenario.draw_plant()
    scenario.link = os.path.join(scenario.folder, "dtu")
    scenario.config = os.path.join(scenario.folder, "dtud.toml")
    scenario.notify_path = os.path.join(scenario.folder, "notify")
    scenario.speed = 60
    scenario.start_time = "06:00"
    scenario.interval = args.interval
    scenario.http_port = serviceSoak.free_port()
    scenario.broker = serviceSoak.Broker(scenario.folder, serviceSoak.free_port())
    scenario.broker.start()
    scenario.notifications = serviceSoak.Notifications(scenario.notify_path)
    scenario.notifications.start()
    scenario.subscriber = serviceSoak.Subscriber(scenario.broker.port, scenario.on_message)
    scenario.subscriber.start()
    scenario.start_sim()
    scenario.write_config()
    scenario.start_dtud()
    time.sleep(2)  # dtud takes its signals once it runs
    events = {"broker kill": scenario.broker_kill, "broker refusal": scenario.broker_refusing,
              "command storm": scenario.command_storm, "http": scenario.http_requests,
              "event streams": scenario.event_streams, "line closes": scenario.line_closes,
              "SIGHUP": scenario.sighup}
    load = [events[name] for name in LOADS[args.load]]
    out = open(args.out, "w") if args.out else None
    if out:
        out.write("seconds,rss_kib,anon_kib,threads,arenas\n")
    samples = []
    start = time.monotonic()
    end = start + args.minutes * 60
    done = threading.Event()

    # Sampled on a thread of its own, so that a long event delays no sample.
    def sampler():
        while not done.wait(args.every):
            sample = memory_of(scenario.dtud.pid)
            if sample:
                seconds = time.monotonic() - start
                samples.append((seconds, sample))
                if out:
                    out.write(f"{seconds:.0f},{sample['VmRSS']},{sample['RssAnon']},"
                              f"{sample['Threads']},{sample['arenas']}\n")
                    out.flush()

    sampling = threading.Thread(target=sampler, daemon=True)
    sampling.start()
    status = 0
    try:
        while time.monotonic() < end:
            if load:
                scenario.rng.choice(load)()
                time.sleep(scenario.rng.uniform(0.1, 1.5))
            else:
                time.sleep(0.5)
            if scenario.dtud.poll() is not None:
                print(f"dtudMemory: dtud died with status {scenario.dtud.returncode}",
                      file=sys.stderr)
                status = 1
                break
    finally:
        done.set()
        sampling.join()
        if scenario.dtud.poll() is None:
            lives = where_it_lives(scenario.dtud.pid)
            print("dtudMemory: resident at the end: " +
                  ", ".join(f"{k} {v} KiB" for k, v in lives.items()), flush=True)
        scenario.subscriber.close()
        scenario.notifications.stop = True
        if scenario.dtud.poll() is None:
            scenario.dtud.send_signal(signal.SIGTERM)
            scenario.dtud.wait(30)
        scenario.stop_sim()
        scenario.broker.kill()
        if out:
            out.close()
    if scenario.failures:
        print("dtudMemory: the soak's checks failed: " + "; ".join(scenario.failures[:5]),
              file=sys.stderr)
        status = 1
    if samples:
        rss = [s["VmRSS"] for _, s in samples]
        minute = [s["VmRSS"] for t, s in samples if t >= 60 and t < 180] or rss[:1]
        late = [s["VmRSS"] for t, s in samples if t >= samples[-1][0] - 120] or rss[-1:]
        print(f"dtudMemory: load {args.load}, {samples[-1][0] / 60:.1f} min, interval "
              f"{args.interval} s: RSS start {rss[0]} KiB, minutes 1-3 median "
              f"{statistics.median(minute):.0f} KiB, last 2 minutes median "
              f"{statistics.median(late):.0f} KiB, peak {max(rss)} KiB, end {rss[-1]} KiB; "
              f"threads {samples[-1][1]['Threads']}, arenas {samples[-1][1]['arenas']}; "
              f"{', '.join(f'{k} {v}' for k, v in sorted(figures.items()))}", flush=True)
    if status == 0:
        import shutil
        shutil.rmtree(scenario.folder, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
