#!/usr/bin/env python3
"""Two machines' worth of Quorvex on one Linux host, each on its own X display.

Machine A and machine B each get a private Xvfb server, a configuration folder and a network
namespace of their own (so each program has its own loopback and ports), joined by a veth
pair. Their settings pair them with one token; A has B to its right on the canvas, B keeps A
off its canvas and only accepts control. xdotool then drives A's display:

  1. A's pointer goes to its right edge and rests; the next move along the edge crosses, and
     B's pointer appears at B's left edge.
  2. Later moves of A's pointer move B's pointer by the same amounts.
  3. A click and a key typed on A reach a small X client (xev) on B.
  4. Pushing B's pointer over B's left edge gives control back to A: A's pointer is free
     again and B's stays where it was.

Exit status: 0 when every step passed, 1 on a failure, 77 when something this test needs is
missing (Xvfb, xdotool, xev, iproute2, root rights for namespaces, the program).
"""

import argparse
import json
import os
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
SCREEN = (1280, 800)
DWELL_MS = 100
WAIT_S = 30.0  # upper bound of every wait; each returns as soon as its condition holds
SUBNET = "10.231.{}"


class Failure(Exception):
    pass


def log(text):
    print(f"[desktop] {text}", flush=True)


def wait_until(what, check, limit=WAIT_S, every=0.05):
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(every)


class Xvfb:
    """A private X server; Xvfb picks a free display number and reports it when ready."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while b"\n" not in number and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.5)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if b"\n" not in number:
            self.stop()
            raise Failure("Xvfb did not report a display")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def xdotool(display, *args):
    result = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                            capture_output=True, text=True, timeout=20)
    if result.returncode != 0:
        raise Failure(f"xdotool {' '.join(args)} on {display}: {result.stderr.strip()}")
    return result.stdout


def pointer(display):
    out = xdotool(display, "getmouselocation")
    match = re.search(r"x:(-?\d+) y:(-?\d+)", out)
    if not match:
        raise Failure(f"unreadable pointer location: {out!r}")
    return int(match.group(1)), int(match.group(2))


def run(*args):
    subprocess.run(args, check=True, capture_output=True)


class Network:
    """Two namespaces joined by a veth pair: A at .1, B at .2."""

    def __init__(self, tag):
        self.names = [f"qxd{tag}a", f"qxd{tag}b"]
        self.addresses = [SUBNET.format("0.1"), SUBNET.format("0.2")]
        links = [f"qxv{tag}a", f"qxv{tag}b"]
        for name in self.names:
            run("ip", "netns", "add", name)
        run("ip", "link", "add", links[0], "netns", self.names[0], "type", "veth", "peer",
            "name", links[1], "netns", self.names[1])
        for name, link, address in zip(self.names, links, self.addresses):
            run("ip", "-n", name, "link", "set", "lo", "up")
            run("ip", "-n", name, "addr", "add", f"{address}/24", "dev", link)
            run("ip", "-n", name, "link", "set", link, "up")

    def remove(self):
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def machine(id_, name, x, on_canvas, addr=None, token=None, role="controlled"):
    entry = {"id": id_, "name": name, "os": "linux", "role": role,
             "resolution": list(SCREEN), "x": x, "y": 0}
    if addr:
        entry["addr"] = addr
    if token:
        entry["token"] = token
    entry["on_canvas"] = on_canvas
    return entry


def settings(self_id, machines):
    return {
        "version": 1,
        "install_id": f"desktop-test-{self_id}",
        "self_id": self_id,
        "general": {"autostart": False, "close_behavior": "tray", "auto_reconnect": True,
                    "auto_update": False, "discovery": False, "discoverable": False},
        "crossing": {"enabled": True, "dwell_ms": DWELL_MS, "block_corners": True,
                     "swap_cmd_win": True, "wheel": "system", "locked": False},
        "machines": machines,
    }


class Program:
    """One Quorvex process inside its namespace, on its display, with its own folders."""

    def __init__(self, program, namespace, display, home):
        self.config = os.path.join(home, "config")
        os.makedirs(self.config, mode=0o700)
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_RUNTIME_DIR": home,
            "DISPLAY": display,
            "QUORVEX_CONFIG_DIR": self.config,
            # Nothing outside the namespaces: services the program might call are absent.
            "QUORVEX_AUTH_API": "http://127.0.0.1:9",
            "QUORVEX_RELAY_URL": "ws://127.0.0.1:9",
        }
        self.output = open(os.path.join(home, "program.out"), "w")
        self.env = env
        self.command = ["ip", "netns", "exec", namespace, program]
        self.process = None

    def write_settings(self, document):
        with open(os.path.join(self.config, "settings.json"), "w") as f:
            json.dump(document, f, ensure_ascii=False, indent=2)

    def start(self):
        self.process = subprocess.Popen(self.command, env=self.env, stdout=self.output,
                                        stderr=subprocess.STDOUT)

    def phase(self):
        if self.process.poll() is not None:
            raise Failure(f"program ended early with status {self.process.returncode}")
        try:
            with open(os.path.join(self.config, "engine-status.json")) as f:
                return json.load(f).get("phase")
        except (OSError, ValueError):
            return None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()

    def dump(self, label):
        for name in ("program.out", os.path.join("config", "engine.log")):
            path = os.path.join(os.path.dirname(self.config), name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read()[-4000:]
                log(f"--- {label} {name} ---\n{tail}")


class Recorder:
    """xev on a display: a window over the whole screen that holds the focus and prints the
    buttons and keys it receives."""

    def __init__(self, display):
        self.display = display
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "xev", "-display", display, "-name", "qx-recorder",
             "-geometry", f"{SCREEN[0]}x{SCREEN[1]}+0+0", "-event", "button", "-event",
             "keyboard"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        window = xdotool(display, "search", "--sync", "--name", "qx-recorder").split()[0]
        # Above the program's own windows, and the one that keys go to.
        xdotool(display, "windowraise", window)
        xdotool(display, "windowfocus", window)
        self.text = ""

    def wait_for(self, what, pattern, limit=WAIT_S):
        deadline = time.monotonic() + limit
        regex = re.compile(pattern)
        fd = self.process.stdout.fileno()
        while not regex.search(self.text):
            if time.monotonic() > deadline:
                raise Failure(f"{what} never reached the X client on B")
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                self.text += os.read(fd, 65536).decode(errors="replace")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=5)


def near(point, target, slack):
    return abs(point[0] - target[0]) <= slack and abs(point[1] - target[1]) <= slack


def scenario(program_path, work):
    a_display, b_display = Xvfb(), Xvfb()
    cleanups = [a_display.stop, b_display.stop]
    programs = []
    try:
        network = Network(f"{os.getpid() % 100000}")
        cleanups.append(network.remove)
        token = secrets.token_hex(32)
        a_addr, b_addr = (f"{ip}:24801" for ip in network.addresses)

        a = Program(program_path, network.names[0], a_display.display, os.path.join(work, "a"))
        b = Program(program_path, network.names[1], b_display.display, os.path.join(work, "b"))
        programs = [("A", a), ("B", b)]
        a.write_settings(settings("pc-a", [
            machine("pc-a", "A", 0, True, role="controller"),
            machine("peer-b", "B", SCREEN[0] / 10, True, addr=b_addr, token=token),
        ]))
        # B knows A's token, so it accepts A's control, but has no target of its own.
        b.write_settings(settings("pc-b", [
            machine("pc-b", "B", 0, True, role="controller"),
            machine("peer-a", "A", -SCREEN[0] / 10, False, addr=a_addr, token=token),
        ]))
        for _, p in programs:
            cleanups.append(p.stop)

        xdotool(a_display.display, "mousemove", "640", "400")
        xdotool(b_display.display, "mousemove", "900", "100")
        b.start()
        a.start()
        log("waiting for A's session to B")
        wait_until("A connected to B", lambda: a.phase() == "connected")
        recorder = Recorder(b_display.display)
        cleanups.append(recorder.stop)

        log("step 1: rest at A's right edge, then cross")
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "400")
        time.sleep(3 * DWELL_MS / 1000)  # the rest the crossing asks for
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "420")
        entry = wait_until("B's pointer at its left edge",
                           lambda: (p := pointer(b_display.display))[0] <= 2 and p)
        log(f"B's pointer entered at {entry}")

        log("step 2: A's movements drive B's pointer")
        xdotool(a_display.display, "mousemove_relative", "--", "200", "100")
        target = (entry[0] + 200, entry[1] + 100)
        wait_until(f"B's pointer near {target}", lambda: near(pointer(b_display.display), target, 3))

        log("step 3: a click and a key typed on A reach B")
        xdotool(a_display.display, "click", "1")
        recorder.wait_for("the click", r"ButtonPress event")
        recorder.wait_for("the click's release", r"ButtonRelease event")
        xdotool(a_display.display, "key", "a")
        recorder.wait_for("the key", r"keysym 0x61, a\)")

        log("step 4: over B's left edge back to A")
        xdotool(a_display.display, "mousemove_relative", "--", "-2000", "0")
        wait_until("B's pointer at its left edge", lambda: pointer(b_display.display)[0] == 0)
        time.sleep(3 * DWELL_MS / 1000)
        xdotool(a_display.display, "mousemove_relative", "--", "-20", "0")
        wait_until("A's pointer back at its right edge",
                   lambda: pointer(a_display.display)[0] >= SCREEN[0] - 3)
        b_rest = pointer(b_display.display)
        xdotool(a_display.display, "mousemove", "600", "300")
        time.sleep(0.3)  # long enough for a session that still held control to pull it back
        if pointer(a_display.display) != (600, 300):
            raise Failure(f"A's pointer is not free: {pointer(a_display.display)}")
        if pointer(b_display.display) != b_rest:
            raise Failure("B's pointer still follows A after control came back")
        log("all steps passed")
    except Failure:
        for label, p in programs:
            p.dump(label)
        raise
    finally:
        for cleanup in reversed(cleanups):
            try:
                cleanup()
            except Exception as error:  # keep cleaning up
                log(f"cleanup: {error}")


def missing_prerequisite(program):
    for tool in ("Xvfb", "xdotool", "xev", "ip", "stdbuf"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if os.geteuid() != 0:
        return "network namespaces need root"
    if not os.access(program, os.X_OK):
        return f"no program at {program}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the quorvex executable")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()

    reason = missing_prerequisite(args.program)
    if reason:
        log(f"skipped: {reason}")
        return SKIP
    work = tempfile.mkdtemp(prefix="qx-desktop-")
    try:
        scenario(os.path.abspath(args.program), work)
        return 0
    except Failure as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        if args.keep:
            log(f"working folder kept at {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
