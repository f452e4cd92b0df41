#!/usr/bin/env python3
"""The Linux program pairs with quorvex.exe under Wine and drives it, each on its own X display.

Machine A runs the Linux program on a private Xvfb server; machine B runs quorvex.exe under
Wine (a prefix and a Wine server of its own) on another, with the test build's fake web-view
runtime (fake-webview2 beside quorvex.exe) standing in for the real one, which does not run
under Wine. Each is in its own network namespace, joined by a veth pair, and each starts
knowing only itself. xdotool drives A; B's pages are played by the fake runtime's control
channel, which delivers their requests as the pages would send them:

  0. B makes both its windows, the main one at 880 x 640 and shown, the floating one at
     336 x 248, hidden, on top and out of the task bar, each with its page loaded.
  P. A asks B to pair by B's address on its devices page; B's devices page accepts the
     request it reads (get_pair_request, then answer_pair_request with the request's number
     and accept true), and each side records the other: quorvex.exe is paired without its settings.json being edited.
     A drags B, which it hears announce itself, beside its own block on the canvas.

On B a Win32 window (qx_input_witness.exe) then covers the screen and reports what reaches it:

  1. A's pointer rests at its right edge; the next move along the edge crosses, and the
     Windows pointer appears at B's left edge.
  2. Later moves of A's pointer move the Windows pointer by the same amounts.
  3. A click and a key typed on A reach the witness window as WM_LBUTTONDOWN/UP and
     WM_KEYDOWN/UP.
  4. Pushing the Windows pointer over B's left edge gives control back to A: A's pointer is
     free again and B's stays where it was.
  5. Text copied on A by another X client (xclip owns A's CLIPBOARD) can be read through the
     Win32 clipboard on B.

Exit status: 0 when every step passed, 1 on a failure, 77 when something this test needs is
missing (Xvfb, xdotool, xclip, iproute2, Wine, root rights for namespaces, the programs, the
fake runtime) or when quorvex.exe reports that it cannot inject input (its injection probe
fails).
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

from desktop_two_displays import (SCREEN, DWELL_MS, WAIT_S, Clipboard, Failure, Network, Program,
                                  Xvfb, ask_to_pair_by_address, machine, main_window,
                                  missing_tools_or_root, near, place_heard_peer, pointer, run,
                                  run_cleanups, settings, stored_machine, wait_until, xdotool)

SKIP = 77
WINE_WAIT_S = 120.0  # a new Wine prefix takes this long at most to set itself up
# The whole road, inside the caller's limit, so that a stall still ends in the clean-up.
ROAD_LIMIT_S = 360


class Skipped(Exception):
    pass


def log(text):
    print(f"[windows road] {text}", flush=True)


class Wine:
    """A Wine prefix whose server runs inside a network namespace: Wine's sockets are made by
    its server, so every Windows program of the prefix gets the namespace's network."""

    def __init__(self, wine, wineserver, namespace, display, prefix):
        self.wine, self.wineserver, self.namespace = wine, wineserver, namespace
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.environ.get("HOME", "/root"),
            "DISPLAY": display,
            "WINEPREFIX": prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        }
        self.errors = open(os.path.join(prefix, "wine.err"), "w")

    def boot(self):
        # The server first, persistent so that it outlives the programs between the steps. It
        # returns once its socket accepts clients: a Wine program started earlier would start
        # a server of its own.
        try:
            subprocess.run(["ip", "netns", "exec", self.namespace, self.wineserver, "--persistent"],
                           env=self.env, stdout=subprocess.DEVNULL, stderr=self.errors,
                           timeout=30, check=True)
            subprocess.run(self.command("wineboot", "-i"), env=self.env, stdout=subprocess.DEVNULL,
                           stderr=self.errors, timeout=WINE_WAIT_S, check=True)
        except (subprocess.TimeoutExpired, subprocess.CalledProcessError) as error:
            raise Failure(f"the Wine prefix did not set itself up: {error}")

    def command(self, *args):
        return ["ip", "netns", "exec", self.namespace, self.wine, *args]

    def stop(self):
        # Ends every Windows process of the prefix, then the server itself (if one runs).
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True, timeout=30)
        self.errors.close()


def windows_path(path):
    """A path of this machine as Wine's programs name it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class FakeRuntime:
    """The fake web-view runtime in quorvex.exe on B, through its control channel: the events it
    appends to events.txt (web views made, navigations, what the program posts to a page) and
    the lines it takes from inbox.txt (a page's message)."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.next_id = 9000

    def lines(self):
        try:
            with open(os.path.join(self.folder, "events.txt"), encoding="utf-8",
                      errors="replace") as f:
                return [line.rstrip("\r\n") for line in f]
        except OSError:
            return []

    def wait_for(self, what, pattern, limit=WINE_WAIT_S):
        regex = re.compile(pattern)
        return wait_until(what, lambda: next(
            (m for line in self.lines() if (m := regex.search(line))), None), limit=limit)

    def command(self, page, name, args):
        """What the page (its file name) gets back for a command it sends, as a parsed reply."""
        self.next_id += 1
        request = {"id": self.next_id, "kind": "command", "name": name, "args": args}
        with open(os.path.join(self.folder, "inbox.txt"), "a", encoding="utf-8") as f:
            f.write(f"message {page} {json.dumps(request, ensure_ascii=False)}\n")

        def replied():
            for line in self.lines():
                found = re.match(r"^posted \d+ (\{.*\})$", line)
                if found:
                    message = json.loads(found.group(1))
                    if message.get("id") == request["id"]:
                        return message
            return None
        return wait_until(f"B's answer to {name}", replied)


def check_windows(wine, witness, runtime):
    """Step 0: B's two windows, each with its page loaded, as the window descriptions ask."""
    expected = {"shell.html": "880 640 visible normal taskbar",
                "float.html": "336 248 hidden topmost tool"}
    for page, looks in expected.items():
        view = runtime.wait_for(f"B's {page} loaded",
                                rf"^navigated (\d+) ok https://quorvex\.invalid/{page}$").group(1)
        parent = runtime.wait_for(f"B's web view {view}",
                                  rf"^view {view} created parent=(0x[0-9a-f]+)$").group(1)
        result = subprocess.run(wine.command(witness, "--window", parent), env=wine.env,
                                capture_output=True, timeout=60)
        said = result.stdout.decode(errors="replace").strip()
        if said != f"window {looks}":
            raise Failure(f"B's window of {page} is \"{said}\", not \"window {looks}\"")
        log(f"B's window of {page}: {looks}")


def pair_through_the_pages(a, b, a_display, runtime, b_ip):
    """Step P: A asks by address on its devices page, B's devices page accepts; then A places
    B on its canvas."""
    a_window, _, _ = main_window(a_display.display)
    peer_id = "peer-" + b_ip.replace(".", "-")

    def pending():
        reply = runtime.command("shell.html", "get_pair_request", {})
        value = json.loads(reply["value"]) if reply.get("ok") else None
        return value if isinstance(value, dict) and value.get("id") else None

    def asked():
        ask_to_pair_by_address(a_display.display, a_window, b_ip)
        try:
            return wait_until("A's request pending on B", pending, limit=10.0, every=0.5)
        except Failure:
            return None
    request = wait_until("A's request on B", asked, every=0)
    log(f"B's devices page reads the request of {request.get('name')!r} and accepts it")
    # The card answers the request it showed, by the number B gave it.
    reply = runtime.command("shell.html", "answer_pair_request",
                            {"number": request["number"], "accept": True})
    if not reply.get("ok") or reply.get("value") is not True:
        raise Failure(f"B's answer_pair_request failed: {reply}")
    paired = wait_until("B in A's settings",
                        lambda: (m := stored_machine(a, peer_id)) and m.get("token") and m)
    wait_until("A in B's settings, with the same token", lambda: any(
        m.get("token") == paired["token"] for m in stored_machines(b)))
    log("placing: A drags the B it hears beside itself on the canvas")
    wait_until("B placed on A's canvas",
               lambda: place_heard_peer(a_display.display, a_window, a, peer_id), every=0)


def stored_machines(program):
    try:
        with open(os.path.join(program.config, "settings.json")) as f:
            return json.load(f).get("machines", [])
    except (OSError, ValueError):
        return []


class Witness:
    """The witness window on B and the lines it prints, one per event."""

    MOVE = re.compile(r"^move (-?\d+) (-?\d+)$")

    def __init__(self, wine, program):
        self.process = subprocess.Popen(wine.command(program), env=wine.env,
                                        stdout=subprocess.PIPE, stderr=wine.errors)
        self.pending = ""
        self.lines = []
        self.wait_for("the window to open", r"^ready \d+ \d+$", limit=WINE_WAIT_S)

    def _read(self, timeout):
        fd = self.process.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            return
        chunk = os.read(fd, 65536).decode(errors="replace")
        if not chunk:
            raise Failure(f"the witness window ended with status {self.process.wait()}")
        self.pending += chunk.replace("\r", "")
        *done, self.pending = self.pending.split("\n")
        self.lines.extend(done)

    def mark(self):
        """Where the lines to come begin, for a wait that must ignore earlier events."""
        self._read(0)
        return len(self.lines)

    def wait_for(self, what, pattern, since=0, limit=WAIT_S):
        """The first line from `since` on that matches, as a match object."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + limit
        while True:
            for line in self.lines[since:]:
                if found := regex.search(line):
                    return found
            if time.monotonic() > deadline:
                raise Failure(f"timed out waiting for {what} in the witness's report "
                              f"(last lines: {self.lines[-5:]})")
            self._read(0.2)

    def pointer_after(self, since):
        """The last position the window saw from `since` on, or None."""
        self.mark()
        for line in reversed(self.lines[since:]):
            if found := self.MOVE.match(line):
                return int(found.group(1)), int(found.group(2))
        return None

    def wait_pointer(self, what, check, since, limit=WAIT_S):
        return wait_until(what, lambda: (p := self.pointer_after(since)) and check(p) and p,
                          limit=limit)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)


def windows_clipboard(wine, witness):
    """The Win32 clipboard's text on B, or None while it holds none."""
    result = subprocess.run(wine.command(witness, "--clipboard"), env=wine.env,
                            capture_output=True, timeout=60)
    return result.stdout.decode(errors="replace") if result.returncode == 0 else None


def engine_log(config):
    try:
        with open(os.path.join(config, "logs", "engine.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def dump(label, home):
    for name in ("program.out", os.path.join("config", "logs", "engine.log"), "prefix/wine.err",
                 os.path.join("webview", "events.txt")):
        path = os.path.join(home, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                log(f"--- {label} {name} ---\n{f.read()[-4000:]}")


def scenario(args, work):
    a_display, b_display = Xvfb(), Xvfb()
    cleanups = [a_display.stop, b_display.stop]
    homes = {"A": os.path.join(work, "a"), "B": os.path.join(work, "b")}
    try:
        tag = f"w{os.getpid() % 10000}"
        network = Network(tag)
        cleanups.append(network.remove)
        # Announcements go to the broadcast address, which needs a route in each namespace.
        for name, link in zip(network.names, (f"qxv{tag}a", f"qxv{tag}b")):
            run("ip", "-n", name, "route", "add", "default", "dev", link)
        b_ip = network.addresses[1]

        a = Program(args.program, network.names[0], a_display.display, homes["A"])
        b = Program(args.windows_program, network.names[1], b_display.display, homes["B"])
        cleanups.extend([a.stop, b.stop])
        prefix = os.path.join(homes["B"], "prefix")
        os.makedirs(prefix)
        log("setting up B's Wine prefix")
        wine = Wine(args.wine, args.wineserver, network.names[1], b_display.display, prefix)
        cleanups.append(wine.stop)
        wine.boot()
        b.command = wine.command(args.windows_program)
        b.env.update(wine.env)
        runtime = FakeRuntime(os.path.join(homes["B"], "webview"))
        b.env.update({"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": windows_path(args.fake_runtime),
                      "QX_FAKE_WEBVIEW2_CONTROL": windows_path(runtime.folder)})

        # Each knows only itself. A listens for announcements; B, switched on to be found by
        # new machines, makes them.
        a_settings = settings("pc-a", [machine("pc-a", "A", 0, True, role="controller")])
        a_settings["general"]["discovery"] = True
        a.write_settings(a_settings)
        b_self = machine("pc-b", "B", 0, True, role="controller")
        b_self["os"] = "windows"
        b_settings = settings("pc-b", [b_self])
        b_settings["general"].update(discovery=True, discoverable=True)
        b.write_settings(b_settings)

        xdotool(a_display.display, "mousemove", "640", "400")
        xdotool(b_display.display, "mousemove", "900", "100")
        b.start()
        a.start()

        log("step 0: B's windows and pages, made with the fake runtime")
        check_windows(wine, args.witness, runtime)

        log("step P: A asks to pair by B's address, B's devices page accepts")
        pair_through_the_pages(a, b, a_display, runtime, b_ip)
        log("waiting for A's session to B")

        # quorvex.exe says in its log when it has no keyboard and mouse, and in any case it
        # refuses the injection probe of A's session.
        def connected_or_refused():
            if a.phase() == "connected":
                return "connected"
            lines = engine_log(b.config)
            if said := re.search(r"keyboard and mouse unavailable.*", lines):
                return said.group(0)
            if "injection probe FAILED" in lines:
                started = re.search(r"quorvex .* started on .*", lines)
                return ("it failed A's injection probe"
                        + (f" ({started.group(0)})" if started else ""))
            return None
        outcome = wait_until("A connected to B", connected_or_refused, limit=WINE_WAIT_S)
        if outcome != "connected":
            raise Skipped(f"quorvex.exe has no input backend: {outcome}")

        witness = Witness(wine, args.witness)
        cleanups.append(witness.stop)

        log("step 1: rest at A's right edge, then cross")
        since = witness.mark()
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "400")
        time.sleep(3 * DWELL_MS / 1000)  # the rest the crossing asks for
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "420")
        entry = witness.wait_pointer("the Windows pointer at B's left edge",
                                     lambda p: p[0] <= 2, since)
        log(f"the Windows pointer entered at {entry}")

        log("step 2: A's movements drive the Windows pointer")
        xdotool(a_display.display, "mousemove_relative", "--", "200", "100")
        target = (entry[0] + 200, entry[1] + 100)
        witness.wait_pointer(f"the Windows pointer near {target}", lambda p: near(p, target, 3),
                             since)

        log("step 3: a click and a key typed on A reach the witness window")
        since = witness.mark()
        xdotool(a_display.display, "click", "1")
        down = witness.wait_for("the click", r"^down left (\d+) (\d+)$", since)
        if not near((int(down.group(1)), int(down.group(2))), target, 3):
            raise Failure(f"the click landed at {down.group(0)}, not near {target}")
        witness.wait_for("the click's release", r"^up left ", since)
        xdotool(a_display.display, "key", "a")
        vk_a = ord("A")
        witness.wait_for("the key", rf"^keydown {vk_a}$", since)
        witness.wait_for("the key's release", rf"^keyup {vk_a}$", since)

        log("step 4: over B's left edge back to A")
        since = witness.mark()
        xdotool(a_display.display, "mousemove_relative", "--", "-2000", "0")
        witness.wait_pointer("the Windows pointer at B's left edge", lambda p: p[0] == 0, since)
        time.sleep(3 * DWELL_MS / 1000)
        xdotool(a_display.display, "mousemove_relative", "--", "-20", "0")
        wait_until("A's pointer back at its right edge",
                   lambda: pointer(a_display.display)[0] >= SCREEN[0] - 3)
        rest = witness.mark()
        xdotool(a_display.display, "mousemove", "600", "300")
        time.sleep(0.3)  # long enough for a session that still held control to pull it back
        if pointer(a_display.display) != (600, 300):
            raise Failure(f"A's pointer is not free: {pointer(a_display.display)}")
        if moved := witness.pointer_after(rest):
            raise Failure(f"the Windows pointer still follows A after control came back: {moved}")

        log("step 5: text copied on A is read through the Win32 clipboard on B")
        text = f"copied on A {secrets.token_hex(4)} 你好"
        owner = Clipboard(a_display.display, text.encode())
        cleanups.append(owner.stop)

        def arrived():
            if "inject failed (ClipboardText" in engine_log(b.config):
                raise Skipped("quorvex.exe has no clipboard backend (steps 1-4 passed)")
            return windows_clipboard(wine, args.witness) == text
        wait_until("the text on B's Win32 clipboard", arrived, every=0.5)
        log("all steps passed")
    except (Failure, Skipped) as problem:
        if isinstance(problem, Failure):
            for label, home in homes.items():
                dump(label, home)
        raise
    finally:
        signal.alarm(0)  # the clean-up runs whole
        run_cleanups(cleanups, log)


def missing_prerequisite(args):
    reason = missing_tools_or_root(("Xvfb", "xdotool", "xclip", "ip"))
    if reason:
        return reason
    for path in (args.program, args.wine, args.wineserver):
        if not os.access(path, os.X_OK):
            return f"nothing to run at {path}"
    for path in (args.windows_program, args.witness):
        if not os.path.isfile(path):
            return f"no program at {path}"
    if not os.path.isfile(os.path.join(args.fake_runtime, "EBWebView", "x64",
                                       "EmbeddedBrowserWebView.dll")):
        return f"no fake web-view runtime in {args.fake_runtime}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the Linux quorvex executable")
    parser.add_argument("--windows-program", required=True, help="quorvex.exe")
    parser.add_argument("--witness", help="qx_input_witness.exe (default: beside quorvex.exe)")
    parser.add_argument("--fake-runtime",
                        help="the fake web-view runtime's folder (default: fake-webview2 beside "
                             "quorvex.exe)")
    parser.add_argument("--wine", default=shutil.which("wine64") or "/usr/lib/wine/wine64")
    parser.add_argument("--wineserver",
                        default=shutil.which("wineserver") or "/usr/lib/wine/wineserver64")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    args = parser.parse_args()
    if not args.witness:
        args.witness = os.path.join(os.path.dirname(args.windows_program), "qx_input_witness.exe")
    if not args.fake_runtime:
        args.fake_runtime = os.path.join(os.path.dirname(args.windows_program), "fake-webview2")
    for name in ("program", "windows_program", "witness", "fake_runtime"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    reason = missing_prerequisite(args)
    if reason:
        log(f"skipped: {reason}")
        return SKIP
    work = tempfile.mkdtemp(prefix="qx-windows-road-")

    def overdue(*_):
        raise Failure(f"the road took longer than {ROAD_LIMIT_S}s")
    signal.signal(signal.SIGALRM, overdue)
    signal.alarm(ROAD_LIMIT_S)
    try:
        scenario(args, work)
        return 0
    except Skipped as skipped:
        log(f"skipped: {skipped}")
        return SKIP
    except Failure as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        signal.alarm(0)
        if args.keep:
            log(f"working folder kept at {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
