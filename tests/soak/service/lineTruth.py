"""What the simulated DTU served, read back from dtu-sim's --served-log, and
the checks of what dtud published against it: no value the simulator did not
serve for that port shortly before, no availability or data age 0 without a
reply behind it, no write that no command asked for, no command answered ok
that the line did not see done, no two limit writes to one microinverter
closer than the rate rule allows.

The log's lines (see dtu-sim --help):
  plant TIME SERIAL:PORTS ...
  rx TAG TIME UNIT FUNCTION ADDRESS COUNT-OR-VALUE FAULT
  tx TAG TIME HEX-BYTES
Times are CLOCK_MONOTONIC seconds, the clock of Python's time.monotonic().
"""

import bisect
import collections
import json

DATA_BASE = 0x4000
STATUS_BASE = 0xD006
DATA_SIZE = 25
STATUS_SIZE = 6
WRITE_SINGLE = 6
BLOCK_MARKER = 12
# The simulator stamps a frame once it has written it, and a request once it
# has taken it in: on a busy machine the stamp can come after dtud's answer
# to it has reached the soak. A frame stamped this little after a message may
# be behind it.
STAMP_SLACK = 0.5

# Values of a port, and of a microinverter from its first port: topic leaf ->
# how the value comes from the data block's words.
PORT_VALUES = {
    "pv_voltage": lambda w, scale: w[5] / 10,
    "pv_current": lambda w, scale: w[6] / scale,
    "pv_power": lambda w, scale: w[9] / 10,
    "today_production": lambda w, scale: w[10],
    "total_production": lambda w, scale: int(f"{w[11]}{w[12]}"),
}
FIRST_PORT_VALUES = {
    "grid_voltage": lambda w: w[7] / 10,
    "grid_frequency": lambda w: w[8] / 100,
    "temperature": lambda w: (w[13] - 0x10000 if w[13] >= 0x8000 else w[13]) / 10,
    "operating_status": lambda w: w[14],
    "alarm_code": lambda w: w[15],
    "alarm_count": lambda w: w[16],
    "link_status": lambda w: w[17],
}


def is_removal(topic, payload):
    """An empty message on a microinverter's value topic: dtud removing what
    the broker kept there (it empties the value topics it does not
    publish), which shows no value."""
    if payload != "" or "/cmd/" in topic or topic.startswith("homeassistant/"):
        return False
    return any(part.isdigit() and len(part) >= 10 for part in topic.split("/"))


def expand_states(messages):
    """Each microinverter's JSON state (<root>/<serial>/state) also as the
    value topics it stands for, at the same moment: the checks below hold
    every value, in whichever form dtud published it. Numbers keep the text
    dtud wrote, so that a value's decimal places still give its tolerance; a
    null (a value not read) is no value."""
    expanded = []
    for when, topic, payload, retained in messages:
        expanded.append((when, topic, payload, retained))
        if not topic.endswith("/state") or not topic.rsplit("/", 2)[-2].isdigit():
            continue
        base = topic[:-len("/state")]
        try:
            state = json.loads(payload, parse_float=str, parse_int=str)
        except ValueError:
            continue
        for key, value in state.items():
            if key == "ports":
                for port, values in value.items():
                    for leaf, text in values.items():
                        if text is not None:
                            expanded.append((when, f"{base}/{port}/{leaf}", text, retained))
            elif value is not None:
                expanded.append((when, f"{base}/{key}", value, retained))
    return expanded


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def registers_of(frame, unit, function, count):
    """The registers of a whole, valid read reply to that request, or None."""
    if len(frame) < 5 or frame[0] != unit or frame[1] != function:
        return None
    if crc16(frame[:-2]) != frame[-2] | (frame[-1] << 8):
        return None
    if frame[2] != 2 * count or len(frame) != 5 + 2 * count:
        return None
    return [(frame[3 + 2 * i] << 8) | frame[4 + 2 * i] for i in range(count)]


def tolerance(text):
    """Half of the last decimal place a published number shows."""
    _, dot, decimals = text.partition(".")
    return 0.5 * 10 ** -len(decimals) + 1e-9 if dot else 1e-9


class ServedLine:
    """Everything the simulator served over a scenario, from its logs (one a
    simulator process)."""

    def __init__(self, client_timeout):
        self.client_timeout = client_timeout
        self.plants = []  # (time, [(serial, ports)])
        self.data = collections.defaultdict(list)    # (serial, port) -> [(time, words)]
        self.status = collections.defaultdict(list)  # (serial, port) -> [(time, on_off, limit)]
        self.writes = []  # (time, serial or None, word offset, value)
        self.faults = collections.Counter()
        self.disturbed = []

    def plant_at(self, when):
        """[(serial, ports)] in map order as the simulator served it then."""
        index = bisect.bisect_right([p[0] for p in self.plants], when) - 1
        return self.plants[index][1] if index >= 0 else []

    def port_at(self, when, port_index):
        index = 0
        for serial, ports in self.plant_at(when):
            if port_index < index + ports:
                return serial, port_index - index + 1
            index += ports
        return None

    def read(self, path):
        requests = {}
        recent_faults = collections.deque(maxlen=5)
        with open(path, errors="replace") as log:
            for line in log:
                parts = line.split()
                if not parts:
                    continue
                if parts[0] == "plant" and len(parts) >= 2:
                    plant = []
                    for item in parts[2:]:
                        serial, _, ports = item.partition(":")
                        plant.append((serial, int(ports)))
                    self.plants.append((float(parts[1]), plant))
                elif parts[0] == "rx" and len(parts) == 8:
                    tag, when = int(parts[1]), float(parts[2])
                    unit, function, address, value = (int(p) for p in parts[3:7])
                    fault = None if parts[7] == "-" else parts[7]
                    recent_faults.append(fault)
                    requests[tag] = (when, unit, function, address, value, fault,
                                     any(recent_faults))
                    if fault:
                        self.faults[fault] += 1
                    if function == WRITE_SINGLE and address >= STATUS_BASE:
                        offset = address - STATUS_BASE
                        port = self.port_at(when, offset // STATUS_SIZE)
                        self.writes.append((when, port, offset % STATUS_SIZE, value))
                elif parts[0] == "tx" and len(parts) == 4:
                    self.sent(requests.get(int(parts[1])), float(parts[2]),
                              bytes.fromhex(parts[3]))

    def sent(self, request, when, frame):
        if request is None:
            return
        received, unit, function, address, count, fault, faults_near = request
        if when - received > self.client_timeout and not faults_near and \
                len(self.disturbed) < 5:
            self.disturbed.append(f"a reply left {when - received:.2f} s after its request "
                                  "with no fault asking for it")
        if function == WRITE_SINGLE:
            return
        words = registers_of(frame, unit, function, count)
        if words is None:
            return
        if address < STATUS_BASE:
            # A data block says whose it is, whatever address it came from.
            for start in range(0, len(words) - DATA_SIZE + 1, DATA_SIZE):
                block = words[start:start + DATA_SIZE]
                if block[0] == BLOCK_MARKER:
                    serial = "%04x%04x%04x" % tuple(block[1:4])
                    self.data[(serial, block[4])].append((when, block))
        elif (address - STATUS_BASE) % STATUS_SIZE == 0:
            first = (address - STATUS_BASE) // STATUS_SIZE
            for k in range(len(words) // STATUS_SIZE):
                port = self.port_at(received, first + k)
                if port:
                    block = words[k * STATUS_SIZE:(k + 1) * STATUS_SIZE]
                    self.status[port].append((when, block[0], block[1]))

    def finish(self):
        for frames in list(self.data.values()) + list(self.status.values()):
            frames.sort(key=lambda frame: frame[0])
        self.plants.sort(key=lambda plant: plant[0])
        self.writes.sort(key=lambda write: write[0])

    @staticmethod
    def candidates(frames, when, window):
        """The frames sent in the `window` seconds before `when`, and the last
        one before those: what the refresh behind a message may have read."""
        times = [frame[0] for frame in frames]
        end = bisect.bisect_right(times, when + STAMP_SLACK)
        start = bisect.bisect_left(times, when - window)
        return frames[max(0, start - 1):end]

    def fresh(self, key, when, window):
        """A data block of this port was sent in the `window` seconds before."""
        frames = self.data.get(key, [])
        times = [frame[0] for frame in frames]
        return bisect.bisect_right(times, when + STAMP_SLACK) > \
            bisect.bisect_left(times, when - window)


class TruthCheck:
    """Holds dtud's messages against what the simulator served."""

    def __init__(self, served, interval, root="dtu/soak"):
        self.served = served
        self.root = root + "/"
        # A refresh reads a port once; the message of it may come a little
        # later than the next refresh's reply on a busy machine.
        self.window = max(1.0, 2 * interval) + 0.5
        # A refresh under faults lasts up to a few seconds.
        self.fresh_window = interval + 4.0
        # How long after a plant change dtud may show the plant it knew: the
        # soak's own bound for finding a new plant.
        self.plant_settle = 15 + 6 * interval
        self.failures = []
        self.checked = 0
        self.held_totals = {}

    def fail(self, what):
        if len(self.failures) < 20:
            self.failures.append(what)

    def value_matches(self, payload, frames, value_of):
        try:
            published = float(payload)
        except ValueError:
            return False
        slack = tolerance(payload)
        return any(abs(value_of(frame) - published) <= slack for frame in frames)

    def ports_of(self, serial, when):
        counts = [ports for plant in (self.served.plant_at(when),
                                      self.served.plant_at(when - self.fresh_window))
                  for s, ports in plant if s == serial]
        return min(counts) if counts else 0

    def message(self, when, topic, payload):
        if not topic.startswith(self.root):
            return
        parts = topic[len(self.root):].split("/")
        if len(parts) == 3 and parts[1].isdigit() and parts[2] in PORT_VALUES:
            serial, port, leaf = parts[0], int(parts[1]), parts[2]
            frames = self.served.candidates(self.served.data.get((serial, port), []), when,
                                            self.window)
            if leaf == "pv_current":
                ok = any(self.value_matches(payload, frames,
                                            lambda f, s=scale: PORT_VALUES[leaf](f[1], s))
                         for scale in (10, 100))
            else:
                ok = self.value_matches(payload, frames, lambda f: PORT_VALUES[leaf](f[1], 1))
            if leaf == "total_production" and not ok:
                ok = payload == self.held_totals.get(topic)
            if leaf == "total_production":
                self.held_totals[topic] = payload
            self.checked += 1
            if not ok:
                self.fail(f"{topic} published {payload}, which the simulator did not serve for "
                          f"that port in the {self.window:.1f} s before")
        elif len(parts) == 2 and parts[1] in FIRST_PORT_VALUES:
            serial, leaf = parts
            frames = self.served.candidates(self.served.data.get((serial, 1), []), when,
                                            self.window)
            self.checked += 1
            if not self.value_matches(payload, frames, lambda f: FIRST_PORT_VALUES[leaf](f[1])):
                self.fail(f"{topic} published {payload}, which the simulator did not serve for "
                          f"its first port in the {self.window:.1f} s before")
        elif len(parts) == 2 and parts[0] == "plant" and parts[1] in ("limit", "on_off"):
            # The one value every microinverter shows, or None (unknown)
            # where they differ; a value must be one each could have shown.
            leaf = parts[1]
            if payload == "None":
                return
            self.checked += 1
            changing = any(abs(when - p[0]) < self.window + 1 for p in self.served.plants[1:])
            # Right after a plant change dtud may not know the new plant yet,
            # for a while (as for the totals): a microinverter whose status
            # it has not been served is not one it could count.
            settling = any(when - self.plant_settle < p[0] <= when + 1
                           for p in self.served.plants[1:])
            for serial, _ in self.served.plant_at(when):
                frames = self.served.candidates(self.served.status.get((serial, 1), []), when,
                                                self.window)
                expected = {str(f[2]) if leaf == "limit" else ("ON" if f[1] else "OFF")
                            for f in frames}
                if not expected and settling:
                    continue
                if payload not in expected and not changing:
                    self.fail(f"{topic} published {payload}; the simulator served "
                              f"{sorted(expected)} for {serial} in the {self.window:.1f} s "
                              "before")
                    break
        elif len(parts) == 2 and parts[1] in ("limit", "on_off"):
            serial, leaf = parts
            frames = self.served.candidates(self.served.status.get((serial, 1), []), when,
                                            self.window)
            expected = {f[2] if leaf == "limit" else ("ON" if f[1] else "OFF") for f in frames}
            wanted = int(payload) if leaf == "limit" and payload.isdigit() else payload
            self.checked += 1
            # A status block is told apart by its address only: at the moment
            # the plant changed, the old and the new map both hold.
            changing = any(abs(when - p[0]) < self.window + 1 for p in self.served.plants[1:])
            if wanted not in expected and not changing:
                self.fail(f"{topic} published {payload}; the simulator served {sorted(expected)} "
                          f"in the {self.window:.1f} s before")
        elif len(parts) == 2 and (parts[1] == "available" and payload == "online" or
                                  parts[1] == "data_age" and payload == "0"):
            serial = parts[0]
            ports = self.ports_of(serial, when)
            self.checked += 1
            stale = [p for p in range(1, ports + 1)
                     if not self.served.fresh((serial, p), when, self.fresh_window)]
            if stale:
                self.fail(f"{topic} said {payload} at a time when the simulator had sent no "
                          f"data block of port(s) {stale} for {self.fresh_window:.1f} s")

    def whole_plants(self, messages):
        """A plant total stands for every microinverter the simulator serves:
        each of them is published available in the same publication, which
        follows the plant's values within a moment. One published without
        some of them is a partial plant shown as the whole (a discovery cut
        short by line faults). Right after a plant change dtud may not know
        the new plant yet, for a while."""
        availability = collections.defaultdict(list)  # serial -> [(time, payload)]
        for when, topic, payload, _ in messages:
            parts = topic[len(self.root):].split("/") if topic.startswith(self.root) else []
            if len(parts) == 2 and parts[1] == "available":
                availability[parts[0]].append((when, payload))
        within = max(2.0, self.window)
        for when, topic, payload, retained in messages:
            if retained or topic != self.root + "plant/power":
                continue
            if any(when - self.plant_settle < p[0] <= when + 1 for p in self.served.plants[1:]):
                continue
            missing = []
            for serial, _ in self.served.plant_at(when):
                seen = availability.get(serial, [])
                first = bisect.bisect_right([t for t, _ in seen], when)
                if first == len(seen) or seen[first][0] > when + within or \
                        seen[first][1] != "online":
                    missing.append(serial)
            self.checked += 1
            if missing:
                self.fail(f"{topic} published {payload}, but microinverter(s) {missing}, which "
                          f"the simulator served, were not published available with it")

    def batches(self, messages):
        """The sums: a microinverter's power and production are its ports',
        the plant's its microinverters', within one publication. Its messages
        come in one burst, though not in order (status and availability go at
        another QoS): a silence of 50 ms ends a burst. `messages` holds the
        retained ones too: they come when the subscriber subscribed again, and
        start a burst afresh."""
        burst = []
        last = None
        for when, topic, payload, retained in messages:
            if retained or (last is not None and when - last > 0.05):
                self.burst_sums(burst)
                burst = []
            last = when
            if not retained and topic.startswith(self.root):
                burst.append((when, topic[len(self.root):].split("/"), payload))
        self.burst_sums(burst)

    def burst_sums(self, burst):
        if not burst:
            return
        micro = collections.defaultdict(lambda: {"ports": {}})
        plant = {}
        for _, parts, payload in burst:
            if parts[0] == "plant" and len(parts) == 2:
                plant[parts[1]] = payload
            elif len(parts) == 2 and parts[1] in ("power", "today_production"):
                micro[parts[0]][parts[1]] = payload
            elif len(parts) == 3 and parts[2] in ("pv_power", "today_production"):
                micro[parts[0]]["ports"].setdefault(parts[1], {})[parts[2]] = payload
        when = burst[0][0]
        ports = {serial: count for serial, count in self.served.plant_at(when)}
        for serial, seen in micro.items():
            if serial in ports and len(seen["ports"]) == ports[serial]:
                self.micro_sums(serial, seen)
        if set(micro) == set(ports) and ports:
            self.plant_sums(plant, micro)

    def micro_sums(self, serial, seen):
        for total, leaf in (("power", "pv_power"), ("today_production", "today_production")):
            values = [p.get(leaf) for p in seen["ports"].values()]
            if total not in seen or not values or None in values:
                continue
            try:
                summed = sum(float(v) for v in values)
                published = float(seen[total])
            except ValueError:
                continue
            self.checked += 1
            if abs(summed - published) > 0.05 * (len(values) + 1) + 1e-6:
                self.fail(f"{self.root}{serial}/{total} published {seen[total]}, its ports "
                          f"{values} in the same refresh")

    def plant_sums(self, plant, micro):
        for total in ("power", "today_production"):
            values = [seen.get(total) for seen in micro.values()]
            if total not in plant or None in values:
                continue
            self.checked += 1
            summed = sum(float(v) for v in values)
            if abs(summed - float(plant[total])) > 0.05 * (len(values) + 1) + 1e-6:
                self.fail(f"{self.root}plant/{total} published {plant[total]}, its "
                          f"microinverters {values} in the same refresh")


def check_writes(served, asked, dtud_starts, limit_interval):
    """The writes the simulator received: each asked for by a command before
    it, and no two limits to one microinverter within `limit_interval`
    seconds of one process of dtud. `asked`: (time, serial or "plant", kind,
    value)."""
    failures = []
    last_limit = {}
    for when, port, offset, value in served.writes:
        if port is None:
            failures.append(f"a write of {value} reached a status register outside the plant")
            continue
        serial, number = port
        kind = {0: "power", 1: "limit"}.get(offset)
        if kind is None or number != 1:
            failures.append(f"a write of {value} to word {offset} of {serial}'s port {number}")
            continue
        wanted = [a for a in asked if a[0] <= when and a[1] in (serial, "plant") and a[2] == kind]
        values = {int(a[3]) if kind == "limit" else (1 if a[3] in ("ON", "1") else 0)
                  for a in wanted}
        if value not in values:
            failures.append(f"the simulator got the {kind} {value} for {serial}, which no "
                            "command asked for")
        if kind == "limit":
            before = last_limit.get(serial)
            restarted = before is not None and any(before < s <= when for s in dtud_starts)
            # dtud times its slots as it sends; the simulator logs as it receives.
            if before is not None and not restarted and when - before < limit_interval - 1.0:
                failures.append(f"two limit writes to {serial} {when - before:.1f} s apart")
            last_limit[serial] = when
    return failures[:20]


def check_answers(served, answers):
    """Each command answered "ok" happened on the line: the simulator got
    the write before the answer, or, for a value dtud found in force, a
    status the simulator served between the last one before the command
    reached dtud and the answer showed it. `answers`: (time, the answer's
    JSON document, the time the command reached dtud or None)."""
    failures = []
    for when, answer, delivered in answers:
        kind = answer.get("command")
        if answer.get("notice") or kind not in ("limit", "power"):
            continue
        raw = answer.get("value")
        value = raw if kind == "limit" else (1 if raw in ("ON", 1, "1") else 0)
        offset = 0 if kind == "power" else 1
        if "microinverters" in answer:
            entries = [(m.get("serial"), m.get("result")) for m in answer["microinverters"]]
        else:
            entries = [(answer.get("serial"), answer.get("result"))]
        for serial, result in entries:
            if result != "ok":
                continue
            # A command waits at most a few limit slots for its write.
            wrote = any(when - 60 <= w[0] <= when + STAMP_SLACK and w[1] == (serial, 1) and
                        w[2] == offset and w[3] == value for w in served.writes)
            # In force: dtud judged it after the command came, by a status
            # served before its judgement (the last one before the command
            # came, or a later one), or by one stamped just after the answer.
            status = served.status.get((serial, 1), [])
            since = when if delivered is None else min(delivered, when)
            first = [s for s in status if s[0] <= since][-1:]
            later = [s for s in status if since < s[0] <= when + STAMP_SLACK]
            shown = any(s[1 + offset] == value for s in first + later)
            if not wrote and not shown:
                failures.append(f"{kind} {raw} for {serial} was answered ok, but the simulator "
                                "got no such write and did not show it in force")
    return failures[:20]


def check_answer_order(answers, delivered, asked):
    """A command found in force was judged behind every command for the same
    setting that reached dtud before it: when an earlier command for another
    value was written, its answer comes first, since dtud answers a write
    once it is acknowledged and must not call a value in force while another
    one is still to be written. `answers`: correlation -> (the place of its
    first answer among the messages seen, that answer's JSON); `delivered`: correlation -> its place in the order the
    commands reached dtud; `asked`: correlation -> (serial, kind, value) of
    single-microinverter commands."""
    def normal(kind, value):
        return int(value) if kind == "limit" else (1 if value in ("ON", "1") else 0)

    def written(answer):
        return answer.get("result") == "ok" and "applied" not in answer

    def in_force(answer):
        return answer.get("result") == "ok" and answer.get("applied") is True

    failures = []
    order = sorted((place, c) for c, place in delivered.items() if c in asked and c in answers)
    for index, (came, c) in enumerate(order):
        if not in_force(answers[c][1]):
            continue
        serial, kind, value = asked[c]
        for _, d in order[:index]:
            other = asked[d]
            if other[:2] != (serial, kind) or normal(*other[1:]) == normal(kind, value):
                continue
            if written(answers[d][1]) and answers[d][0] > answers[c][0]:
                failures.append(f"{kind} {value} for {serial} was answered in force while "
                                f"{other[2]}, asked before it, was still to be written")
    return failures[:20]
