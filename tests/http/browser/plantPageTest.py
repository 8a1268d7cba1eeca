#!/usr/bin/python3
"""The plant page in a real browser, against dtud on a simulated DTU.

Starts scripted-dtu (a simulated DTU driven over its standard input) and
dtud with HTTP and control on, opens the page in Debian's headless Chromium
through chromedriver and checks what a user sees: the simulator's values,
new values without a reload, a stale microinverter, a limit written with the
token and nothing written without it, and the plant controller: a cap set
over the API shows as the controller decided it, and the page's own cap
field writes limits only with the token; a named microinverter, port bars
scaled to the ports' rated power, the power chart from its first sample and
the day's energy. Then a dtud without control on the same DTU and the same
history, whose discovery stops early: the history and the day's energy are
still there, and the page says the plant is known only in part and shows no
plant total. Saves screenshots at phone and desktop widths into --artefacts,
and the README's screenshot with --readme-shot.

Run with Debian's own interpreter (/usr/bin/python3), which has selenium.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

TOKEN = "browser-test-token-7f3a"
# Every wait is bounded: long enough for a busy machine, never endless.
PATIENCE = 45.0

# The ports of scripted-dtu, in DTU order (tests/http/testPlant.cpp).
SERIAL_A, SERIAL_B, SERIAL_C = "116190000001", "116190000002", "116180000003"
FIRST_PORT = {SERIAL_A: 0, SERIAL_B: 3, SERIAL_C: 5}
STATUS_BASE = 0xD006


class Failure(Exception):
    pass


def wait_until(what, condition, patience=PATIENCE):
    deadline = time.monotonic() + patience
    last = None
    while time.monotonic() < deadline:
        try:
            last = condition()
            if last:
                return last
        except Exception as error:  # an element not there yet
            last = error
        time.sleep(0.1)
    raise Failure(f"{what}: not within {patience:.0f} s (last: {last!r})")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ScriptedDtu:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            raise Failure("scripted-dtu did not print its device")

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def ports(self):
        return json.loads(self.ask("ports"))

    def writes(self):
        words = self.ask("writes").split()[1:]
        return [tuple(int(part) for part in word.split("=")) for word in words]

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.write("quit\n")
                self.process.stdin.flush()
                self.process.wait(timeout=5)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


class Dtud:
    def __init__(self, program, device, folder, control=True):
        token_file = os.path.join(folder, "http-token")
        with open(token_file, "w") as out:
            out.write(TOKEN + "\n")
        self.port = free_port()
        config = os.path.join(folder, "dtud.toml")
        with open(config, "w") as out:
            out.write(f"""id = "browser"
device = "{device}"
interval = 0.5
[link]
timeout = 0.2
[commands]
limit_interval = 0
[plant]
rated_power_per_port = 400
[history]
file = "{os.path.join(folder, 'history.sqlite')}"
[microinverters."{SERIAL_A}"]
name = "Garage roof"
[mqtt]
host = "127.0.0.1"
port = {free_port()}
reconnect_min = 30
reconnect_max = 60
[http]
enabled = true
listen = "127.0.0.1"
port = {self.port}
control = {"true" if control else "false"}
token_file = "{token_file}"
""")
        self.log = open(os.path.join(folder, "dtud.log"), "w+")
        # A plant cache of its own: each dtud here discovers its plant.
        env = dict(os.environ, XDG_CACHE_HOME=tempfile.mkdtemp(prefix="cache-", dir=folder))
        self.process = subprocess.Popen([program, "-c", config], stdout=self.log, stderr=self.log,
                                        env=env)
        self.url = f"http://127.0.0.1:{self.port}"
        wait_until("dtud serves a refreshed plant", self.refreshed)

    def refreshed(self):
        if self.process.poll() is not None:
            self.log.seek(0)
            raise Failure(f"dtud ended with {self.process.returncode}: {self.log.read()}")
        try:
            with urllib.request.urlopen(self.url + "/api/plant", timeout=5) as reply:
                plant = json.load(reply)
        except (urllib.error.URLError, ConnectionError):
            return False
        return plant if plant.get("refreshedAt") and plant.get("microinverters") else False

    def plant(self):
        with urllib.request.urlopen(self.url + "/api/plant", timeout=5) as reply:
            return json.load(reply)

    def stop(self):
        if self.log.closed:
            return ""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.seek(0)
        text = self.log.read()
        self.log.close()
        return text


def browser(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    options.add_argument("--headless=new")
    options.add_argument("--disable-dev-shm-usage")
    options.add_argument("--disable-gpu")
    options.add_argument(f"--user-data-dir={os.path.join(folder, 'chromium')}")
    # Chromium's sandbox refuses to run as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    driver = webdriver.Chrome(service=Service(driver_path), options=options)
    driver.set_window_size(1280, 1000)
    return driver


def card(driver, serial):
    return driver.find_element(By.CSS_SELECTOR, f'.card[data-serial="{serial}"]')


def port_power(driver, serial, port):
    return float(driver.find_element(
        By.CSS_SELECTOR, f'.card[data-serial="{serial}"] .port[data-port="{port}"] [data-field=pvPower]'
    ).get_attribute("data-value"))


def page_sequence(driver):
    return int(driver.execute_script("return Number(document.body.dataset.sequence || 0)"))


def wait_for_refreshes(driver, count):
    start = page_sequence(driver)
    wait_until(f"{count} more refreshes on the page", lambda: page_sequence(driver) >= start + count)


def move_limit(driver, serial, percent):
    # What a user's drag ends with: the slider's value, then its change event.
    driver.execute_script("""
        const slider = document.querySelector(`.card[data-serial="${arguments[0]}"] input[data-control=limit]`);
        slider.value = arguments[1];
        slider.dispatchEvent(new Event('input', {bubbles: true}));
        slider.dispatchEvent(new Event('change', {bubbles: true}));
    """, serial, percent)


def post(dtud, path, body, token=TOKEN):
    request = urllib.request.Request(dtud.url + path, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json",
                                              "Authorization": "Bearer " + token})
    try:
        with urllib.request.urlopen(request, timeout=10) as reply:
            return reply.status, json.load(reply)
    except urllib.error.HTTPError as error:
        return error.code, json.load(error)


def control_state(dtud):
    with urllib.request.urlopen(dtud.url + "/api/plant/control", timeout=5) as reply:
        return json.load(reply)


def control_field(driver, name):
    return driver.execute_script(
        "return document.querySelector(`#plant-control [data-field='${arguments[0]}']`).textContent",
        name)


def control_rows(driver):
    """Per microinverter on the page: (computed percent, last write's percent, its result).

    Read in one script: the page renders the rows anew with every event."""
    rows = driver.execute_script("""
        return [...document.querySelectorAll('#plant-control tr[data-serial]')].map((row) => {
            const computed = row.querySelector('[data-field=computed]');
            const write = row.querySelector('[data-field=write]');
            return [row.dataset.serial, computed.dataset.percent || null,
                    write.dataset.percent || null, write.dataset.result || null];
        });""")
    return {serial: (computed, written, result) for serial, computed, written, result in rows}


def limit_writes(dtu, percent):
    """The limit registers written with `percent`, by microinverter."""
    registers = {STATUS_BASE + 6 * first + 1: serial for serial, first in FIRST_PORT.items()}
    return {registers[address] for address, value in dtu.writes()
            if address in registers and value == percent}


def set_cap_on_page(driver, value):
    field = driver.find_element(By.ID, "cap-value")
    field.clear()
    field.send_keys(value)
    driver.execute_script("document.getElementById('cap-result').dataset.status = ''")
    driver.find_element(By.ID, "cap-set").click()


def cap_status(driver):
    return driver.find_element(By.ID, "cap-result").get_attribute("data-status")


def check_plant_control(driver, dtu, dtud):
    everyone = {SERIAL_A, SERIAL_B, SERIAL_C}
    wait_until("the Plant control section", lambda: driver.find_element(By.ID, "plant-control").is_displayed())
    wait_until("no cap at the start", lambda: control_field(driver, "target") == "none")

    # A cap over the API: the page shows what the controller decided, and
    # the limits it wrote. 600 W of 2400 W is a quarter each.
    status, answer = post(dtud, "/api/plant/max_power", {"value": "600W"})
    if status != 200 or answer.get("target") != "600 W":
        raise Failure(f"the cap over the API was answered {status} {answer}")
    wait_until("the cap on the page", lambda: control_field(driver, "target") == "600 W")
    wait_until("every write of the cap shown as ok", lambda: control_rows(driver) == {
        serial: ("25", "25", "ok") for serial in everyone})
    state = control_state(dtud)
    shown = control_rows(driver)
    for limit in state["computation"]["limits"]:
        if shown[limit["serialNumber"]][0] != str(limit["percent"]):
            raise Failure(f"the page shows {shown}, the controller computed {state['computation']}")
    if control_field(driver, "allowed") != "600.0 W" or control_field(driver, "basis") != "cap":
        raise Failure(f"the computation shows {control_field(driver, 'basis')} "
                      f"{control_field(driver, 'allowed')}, not cap 600.0 W")
    if limit_writes(dtu, 25) != everyone:
        raise Failure(f"the cap's limits are not on the line: {dtu.writes()}")

    # The page's cap field without the token: refused, nothing written.
    driver.find_element(By.ID, "token").clear()
    set_cap_on_page(driver, "1200W")
    wait_until("the page shows the cap's refusal", lambda: cap_status(driver) == "HTTP 401")
    before = dtu.writes()
    wait_for_refreshes(driver, 2)
    if dtu.writes() != before or control_field(driver, "target") != "600 W":
        raise Failure(f"a cap without the token changed something: {dtu.writes()}")

    # With it: taken, shared out and written.
    driver.find_element(By.ID, "token").send_keys(TOKEN)
    set_cap_on_page(driver, "1200W")
    wait_until("the page shows the cap taken", lambda: cap_status(driver) == "ok")
    wait_until("the new cap's writes on the page", lambda: control_rows(driver) == {
        serial: ("50", "50", "ok") for serial in everyone})
    if limit_writes(dtu, 50) != everyone or control_field(driver, "target") != "1200 W":
        raise Failure(f"the page's cap did not reach the line: {dtu.writes()}")

    # Lifting it frees the plant.
    driver.execute_script("document.getElementById('cap-result').dataset.status = ''")
    driver.find_element(By.ID, "cap-lift").click()
    wait_until("the cap lifted", lambda: cap_status(driver) == "ok" and control_field(driver, "target") == "none")
    wait_until("every microinverter back at 100 %", lambda: limit_writes(dtu, 100) == everyone)
    rated = card(driver, SERIAL_A).find_element(By.CSS_SELECTOR, "[data-field=ratedPower]").text
    if rated != "1.20 kW":
        raise Failure(f"A's rated power shows {rated!r}")


def command_status(driver, serial):
    return card(driver, serial).find_element(By.CSS_SELECTOR, "[data-field=result]").get_attribute(
        "data-status")


def screenshot(driver, path, width):
    # The whole page at exactly this width, as a phone or a desktop lays it out.
    def emulate(height):
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600})
    emulate(900)
    driver.execute_script("window.dispatchEvent(new Event('resize'))")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    emulate(min(max(height, 600), 4000))
    driver.execute_script("window.dispatchEvent(new Event('resize'))")
    time.sleep(0.3)  # a frame for the chart to be drawn at the new size
    driver.save_screenshot(path)
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
    return path


def check_page(driver, dtu, dtud, artefacts, readme_shot):
    driver.get(dtud.url + "/")
    wait_until("three microinverter cards", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 3)

    # The simulator's values, port by port.
    ports = dtu.ports()
    for port in ports:
        wait_until(f"{port['serial']} port {port['port']} shows {port['pvPower']} W",
                   lambda: abs(port_power(driver, port["serial"], port["port"]) - port["pvPower"]) < 0.05)
    total = sum(port["pvPower"] for port in ports)
    shown = float(driver.find_element(By.ID, "plant-power").get_attribute("data-value"))
    if abs(shown - total) > 0.05:
        raise Failure(f"plant power shows {shown}, the simulator's ports add up to {total}")
    for serial in (SERIAL_A, SERIAL_B, SERIAL_C):
        if card(driver, serial).get_attribute("data-state") != "fresh":
            raise Failure(f"{serial} is not shown as fresh at the start")

    # A's name stands above its serial number; the others have theirs.
    title = card(driver, SERIAL_A).find_element(By.CSS_SELECTOR, "[data-field=name]").text
    number = card(driver, SERIAL_A).find_element(By.CSS_SELECTOR, ".number").text
    if (title, number) != ("Garage roof", SERIAL_A):
        raise Failure(f"A's card is titled {title!r} over {number!r}")
    if card(driver, SERIAL_B).find_element(By.CSS_SELECTOR, "[data-field=name]").text != SERIAL_B:
        raise Failure("an unnamed microinverter is not titled by its serial number")

    # Nothing but this server: no CDN, no font, no script from elsewhere.
    foreign = driver.execute_script("""
        return performance.getEntriesByType('resource').map(e => e.name)
            .filter(name => !name.startsWith(location.origin));""")
    if foreign:
        raise Failure(f"the page loaded from elsewhere: {foreign}")

    # New values arrive without a reload.
    driver.execute_script("window.notReloaded = true")
    if dtu.ask(f"power {FIRST_PORT[SERIAL_A]} 250.5") != "ok":
        raise Failure("scripted-dtu did not take the new power")
    wait_until("the new power of A's port 1 on the page",
               lambda: abs(port_power(driver, SERIAL_A, 1) - 250.5) < 0.05)
    if driver.execute_script("return window.notReloaded") is not True:
        raise Failure("the page was reloaded to show the new value")
    # Its bar is its share of the port's 400 W rating, not of the largest port.
    bar = driver.execute_script("""
        const bar = document.querySelector(`.card[data-serial="${arguments[0]}"] .port[data-port="1"] .bar`);
        return [bar.dataset.scale, bar.firstChild.style.width];""", SERIAL_A)
    if bar != ["400", "62.6%"]:
        raise Failure(f"A's port 1 bar is scaled to {bar[0]} W and {bar[1]} wide, not 400 W and 62.6%")

    # The power chart starts at its first sample (a minute back at least),
    # not 24 hours back, and the day's energy stands as today's bar.
    start, first = chart_start(driver)
    if first - start > 1 and time.time() - start > 61:
        raise Failure(f"the power chart starts {time.time() - start:.0f} s back, before its first sample")
    wait_until("today's bar of energy", lambda: driver.find_element(By.ID, "days").get_attribute(
        "data-days") == "1")
    dtud.first_sample = first

    # Without the token: refused, and nothing reaches the line.
    move_limit(driver, SERIAL_B, 30)
    wait_until("the page shows the refusal", lambda: command_status(driver, SERIAL_B) == "HTTP 401")
    wait_for_refreshes(driver, 2)
    if dtu.writes():
        raise Failure(f"a command without the token was written: {dtu.writes()}")

    # With the token: written to the line, and the page shows the result
    # and then the limit in force.
    driver.find_element(By.ID, "token").send_keys(TOKEN)
    move_limit(driver, SERIAL_B, 40)
    wait_until("the page shows the command's result", lambda: command_status(driver, SERIAL_B) == "ok")
    limit_register = STATUS_BASE + 6 * FIRST_PORT[SERIAL_B] + 1
    writes = dtu.writes()
    if writes != [(limit_register, 40)]:
        raise Failure(f"expected one write of 40 to register {limit_register}, the line saw {writes}")
    wait_until("B's limit in force on the page", lambda: card(driver, SERIAL_B).find_element(
        By.CSS_SELECTOR, "[data-field=limit]").text == "40 %")
    if TOKEN in driver.page_source:
        raise Failure("the token is in the page")

    check_plant_control(driver, dtu, dtud)

    # The README's picture: a plant whose microinverters all answer.
    if readme_shot:
        wait_for_refreshes(driver, 1)
        print("saved", screenshot(driver, readme_shot, 1100))

    # A microinverter that stops answering looks stale.
    dtu.ask(f"silence {FIRST_PORT[SERIAL_C]}")
    wait_until("C shown as stale", lambda: card(driver, SERIAL_C).get_attribute("data-state") == "stale")
    stale = card(driver, SERIAL_C)
    if "stale" not in stale.get_attribute("class").split() or \
            stale.find_element(By.CSS_SELECTOR, "[data-field=state]").text != "stale":
        raise Failure("C is not marked stale where a user looks")
    if card(driver, SERIAL_A).get_attribute("data-state") != "fresh":
        raise Failure("A went stale with C")
    wait_until("no plant total without C",
               lambda: driver.find_element(By.ID, "plant-power").text == "–")

    os.makedirs(artefacts, exist_ok=True)
    print("saved", screenshot(driver, os.path.join(artefacts, "page-phone.png"), 390))
    print("saved", screenshot(driver, os.path.join(artefacts, "page-desktop.png"), 1280))


def chart_start(driver):
    """The power chart's start and its first sample's time."""
    chart = driver.find_element(By.ID, "chart")
    wait_until("the power chart", lambda: int(chart.get_attribute("data-samples") or 0) >= 2)
    return float(chart.get_attribute("data-start")), float(chart.get_attribute("data-first"))


def check_page_without_control(driver, dtud, before):
    # Discovery stops at C's block: A and B are found.
    driver.get(dtud.url + "/")
    wait_until("two microinverter cards", lambda: len(driver.find_elements(By.CSS_SELECTOR, ".card")) == 2)
    # The restarted dtud kept the history: the chart's first sample is the
    # first run's (placed by its age, so within a refresh of where it was).
    _, first = chart_start(driver)
    if abs(first - before.first_sample) > 1:
        raise Failure(f"after the restart the first sample is at {first}, not at {before.first_sample}")
    if driver.find_element(By.ID, "days").get_attribute("data-days") != "1":
        raise Failure("after the restart the day's energy is not shown")
    partial = driver.find_element(By.ID, "partial")
    wait_until("the page says the plant is known only in part", lambda: partial.is_displayed())
    if "known only in part" not in partial.text or "0x407D" not in partial.text:
        raise Failure(f"the partial plant's notice says: {partial.text!r}")
    if driver.find_element(By.ID, "plant-power").text != "–":
        raise Failure("a plant known only in part shows a plant total")
    # B's last block comes right before the cut: it may have more ports there.
    wait_until("B shown as stale", lambda: card(driver, SERIAL_B).get_attribute("data-state") == "stale")
    controls = driver.find_elements(By.CSS_SELECTOR, "input[data-control], #token, #cap-value, #cap-set")
    if any(control.is_displayed() for control in controls) or \
            driver.find_elements(By.CSS_SELECTOR, "input[data-control]"):
        raise Failure("a page without control over HTTP shows controls")
    # The controller's state is there for everyone to see.
    wait_until("the Plant control section", lambda: driver.find_element(By.ID, "plant-control").is_displayed())


def check_log(log):
    if TOKEN in log:
        raise Failure("dtud logged the token")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dtud", required=True)
    parser.add_argument("--scripted-dtu", required=True)
    parser.add_argument("--artefacts", required=True)
    parser.add_argument("--readme-shot", help="also save the README's screenshot here")
    arguments = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="http-browser-", dir=os.environ.get("TMPDIR") or "/tmp")
    dtu = dtud = driver = None
    status = 1
    try:
        dtu = ScriptedDtu(arguments.scripted_dtu)
        dtud = Dtud(arguments.dtud, dtu.path, folder)
        driver = browser(folder)
        check_page(driver, dtu, dtud, arguments.artefacts, arguments.readme_shot)
        # The same plant from a dtud without control: nothing to press; and
        # its discovery never gets a reply at C's block.
        check_log(dtud.stop())
        before = dtud
        if dtu.ask(f"cut {FIRST_PORT[SERIAL_C]}") != "ok":
            raise Failure("scripted-dtu did not cut the discovery")
        dtud = Dtud(arguments.dtud, dtu.path, folder, control=False)
        check_page_without_control(driver, dtud, before)
        status = 0
    except Failure as failure:
        print(f"plantPageTest: {failure}", file=sys.stderr)
        if driver is not None:
            os.makedirs(arguments.artefacts, exist_ok=True)
            driver.save_screenshot(os.path.join(arguments.artefacts, "page-failure.png"))
        status = 1
    finally:
        if driver is not None:
            driver.quit()
        if dtud is not None and TOKEN in dtud.stop():
            print("plantPageTest: dtud logged the token", file=sys.stderr)
            status = 1
        if dtu is not None:
            dtu.stop()
        shutil.rmtree(folder, ignore_errors=True)
    if status == 0:
        print("the plant page passed every check")
    return status


if __name__ == "__main__":
    sys.exit(main())
