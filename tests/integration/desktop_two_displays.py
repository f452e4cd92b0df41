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
  5. Text copied on A by another X client (xclip owns A's CLIPBOARD) can be pasted on B.
  6. A file copied on A (a URI list on A's CLIPBOARD) arrives in B's received folder with the
     same bytes.
  7. A's display has a window manager. A's main window keeps its size, 880 x 640: its size
     hints hold it there, and the window manager neither maximises nor resizes it when asked.
  8. A's screen viewer (the main window's screen page, started with its button) shows B's
     display: the pixels of a window of a known colour drawn on B appear on A's display. Its
     full-screen button lays the main window over A's whole screen, Escape gives its size back.
  9. A right click in A's main window opens no browser menu, except in a text field, where
     the editing menu opens.
 10. Closing A's main window hides it in the tray and brings up the floating window, 336 x 248.

A second pair of programs has each machine on the other's canvas: A crosses into B and
moves along B's edge that faces A; B's pointer follows, B never takes that injected input for
its own user's, and moving back over that edge returns control to A.

Exit status: 0 when every step passed, 1 on a failure, 77 when something this test needs is
missing (Xvfb, xdotool, xev, xclip, xmessage, openbox, wmctrl, iproute2, root rights for
namespaces, the program).

With --lan-pairing it runs what a new user does instead: A and B start knowing only themselves;
A asks B to pair by B's address on the devices page, B accepts on its request card, A drags B
(which A also hears announce itself) beside its own block on the canvas, and A's pointer crosses.
Last B's close button, set to "直接退出应用", ends B.
"""

import ctypes
import ctypes.util

import argparse
import contextlib
import array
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
# Upper bound of every wait; each returns as soon as its condition holds, so a generous bound
# costs nothing when things work. It must hold on a cold machine under load: the first start
# builds the font and web-engine caches while other test suites run beside it.
WAIT_S = 90.0
TOOL_S = 60.0  # one run of xdotool or xclip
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
        deadline = time.monotonic() + WAIT_S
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
                            capture_output=True, text=True, timeout=TOOL_S)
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
            # Read only by a sanitizer build of the program.
            "LSAN_OPTIONS": "suppressions=" + os.path.join(
                os.path.dirname(os.path.abspath(__file__)), "gui_leaks.supp"),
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
        for name in ("program.out", os.path.join("config", "logs", "engine.log")):
            path = os.path.join(os.path.dirname(self.config), name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read()[-4000:]
                log(f"--- {label} {name} ---\n{tail}")


class WindowManager:
    """A window manager on a display, as a user's desktop has one: openbox with its own
    configuration folder."""

    def __init__(self, display, home):
        os.makedirs(home, exist_ok=True)
        self.env = {**os.environ, "DISPLAY": display, "HOME": home,
                    "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        self.process = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until("the window manager", self.running)

    def running(self):
        if self.process.poll() is not None:
            raise Failure(f"openbox ended with status {self.process.returncode}")
        answer = subprocess.run(["wmctrl", "-m"], env=self.env, capture_output=True, text=True,
                                timeout=TOOL_S)
        return answer.returncode == 0 and "Openbox" in answer.stdout

    def maximize(self, window):
        """What Super+Up asks of the window manager."""
        subprocess.run(["wmctrl", "-i", "-r", window, "-b", "add,maximized_vert,maximized_horz"],
                       env=self.env, check=True, capture_output=True, timeout=TOOL_S)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def size_hints(display, window):
    """The minimum and maximum sizes of the window's WM_NORMAL_HINTS (None where unset)."""
    answer = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"],
                            env={**os.environ, "DISPLAY": display}, capture_output=True,
                            text=True, timeout=TOOL_S).stdout

    def size(which):
        match = re.search(rf"program specified {which} size: (\d+) by (\d+)", answer)
        return (int(match.group(1)), int(match.group(2))) if match else None
    return size("minimum"), size("maximum")


def check_held_size(display, wm):
    """A's main window under a window manager: its size hints hold it at its size, and a
    request to maximise or to resize it leaves that size."""
    window, width, height = main_window(display)
    if (width, height) != MAIN_SIZE:
        raise Failure(f"the main window is {width} x {height}, not {MAIN_SIZE[0]} x {MAIN_SIZE[1]}")
    hints = size_hints(display, window)
    if hints != (MAIN_SIZE, MAIN_SIZE):
        raise Failure(f"the main window's size hints (minimum, maximum) are {hints}")
    wm.maximize(window)
    xdotool(display, "windowsize", window, "1000", "700")
    time.sleep(1.0)  # the window manager has answered both by now
    _, width, height = main_window(display)
    if (width, height) != MAIN_SIZE:
        raise Failure(f"asked to maximise and to resize, the main window became {width} x {height}")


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
        # Searched again until found rather than with --sync: a search fails outright when
        # another window on the display goes away while it is being looked at.
        window = wait_until("xev's window",
                            lambda: visible_windows(display, "--name", "qx-recorder"))[0]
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


class Clipboard:
    """An X client that owns a display's CLIPBOARD with one content until another owner
    takes it, as a program the user copied from would."""

    def __init__(self, display, data, target=None):
        command = ["xclip", "-quiet", "-selection", "clipboard", "-i"]
        if target:
            command += ["-t", target]
        self.process = subprocess.Popen(command, env={**os.environ, "DISPLAY": display},
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.process.stdin.write(data)
        self.process.stdin.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=5)


def clipboard_text(display):
    """What a paste on the display gives as text, or None while the clipboard holds none."""
    result = subprocess.run(["xclip", "-selection", "clipboard", "-o"],
                            env={**os.environ, "DISPLAY": display}, capture_output=True,
                            timeout=TOOL_S)
    return result.stdout.decode(errors="replace") if result.returncode == 0 else None


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Reads what a display shows, as 32-bit pixels (blue, green, red, unused)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                       ctypes.c_ulong, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.handle = self.x11.XOpenDisplay(display.encode())
        if not self.handle:
            raise Failure(f"cannot open display {display}")

    def grab(self, left=0, top=0, width=SCREEN[0], height=SCREEN[1]):
        """The pixels of a rectangle as (a 32-bit array, pixels per row)."""
        z_pixmap, all_planes = 2, 0xFFFFFFFF
        image = self.x11.XGetImage(self.handle, self.x11.XDefaultRootWindow(self.handle), left,
                                   top, width, height, all_planes, z_pixmap)
        if not image or image.contents.bits_per_pixel != 32:
            raise Failure("the screen cannot be read as 32-bit pixels")
        img = image.contents
        pixels = array.array("I")
        pixels.frombytes(ctypes.string_at(img.data, img.bytes_per_line * img.height))
        stride = img.bytes_per_line // 4
        self.x11.XFree(ctypes.c_void_p(img.data))
        self.x11.XFree(image)
        return pixels, stride

    def count(self, rgb):
        """How many pixels of the screen have exactly this colour."""
        pixels, _ = self.grab()
        value = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]
        return pixels.count(value) + pixels.count(value | 0xFF000000)

    def close(self):
        self.x11.XCloseDisplay(self.handle)


def main_window(display):
    """The id and the size of the main window of the program on the display."""
    window = wait_until("the main window",
                        lambda: program_windows(display, "NORMAL", "--name", "^Quorvex$"))[0]
    geometry = xdotool(display, "getwindowgeometry", "--shell", window)
    size = dict(line.split("=") for line in geometry.split())
    return window, int(size["WIDTH"]), int(size["HEIGHT"])


def window_pixels(display, window, width, height):
    """What the window shows, as (32-bit pixels, pixels per row)."""
    geometry = xdotool(display, "getwindowgeometry", "--shell", window)
    origin = dict(line.split("=") for line in geometry.split())
    screen = Screen(display)
    try:
        return screen.grab(int(origin["X"]), int(origin["Y"]), width, height)
    finally:
        screen.close()


def green_button(display):
    """Where the screen page's start button is, inside the main window: the box (left, top,
    right, bottom) of the block of the accent colour right of the sidebar; None while there is
    none. The pointer must be elsewhere: over the button it shows another green."""
    window, width, height = main_window(display)
    pixels, stride = window_pixels(display, window, width, height)
    xs, ys = [], []
    for y in range(36, min(height, 300)):
        row = pixels[y * stride:y * stride + width]
        for x in range(230, width):
            if row[x] & 0xFFFFFF == ACCENT:
                xs.append(x)
                ys.append(y)
    if len(xs) < 200:
        return None
    return min(xs), min(ys), max(xs), max(ys)


def middle(box):
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2


def next_button(display, box):
    """The middle of the button right of the one in the box (inside the main window): along the
    row through the box's middle, the run of pixels after the box that differ from the
    background between the two buttons."""
    window, width, height = main_window(display)
    pixels, stride = window_pixels(display, window, width, height)
    y = middle(box)[1]
    row = [p & 0xFFFFFF for p in pixels[y * stride + box[2] + 1:y * stride + width]]
    background = row[2]
    start = next((x for x in range(2, len(row)) if row[x] != background), None)
    if start is None:
        raise Failure("no button right of the start button")
    end = next((x for x in range(start, len(row)) if row[x:x + 4] == [background] * 4), len(row))
    return box[2] + 1 + (start + end) // 2, y


def click_in(display, window, x, y):
    xdotool(display, "mousemove", "--window", window, str(x), str(y))
    time.sleep(0.1)  # the page sees the pointer arrive before the press
    xdotool(display, "click", "1")


def visible_windows(display, *criteria):
    """The ids of the mapped windows that match. A search fails part way when a window goes
    away while it is being looked at (the program's pages and menus come and go), so such a
    search is run again rather than read half done."""
    deadline = time.monotonic() + WAIT_S
    while True:
        result = subprocess.run(["xdotool", "search", "--onlyvisible", *criteria],
                                env={**os.environ, "DISPLAY": display}, capture_output=True,
                                text=True, timeout=TOOL_S)
        if "BadWindow" not in result.stderr or time.monotonic() > deadline:
            return result.stdout.split()
        time.sleep(0.01)


def program_windows(display, kind, *criteria):
    """The ids of the program's mapped windows (or of those that match the criteria) of one
    kind, as their window type names it: "NORMAL" for a window of its own, "POPUP_MENU" for a
    menu. A tooltip, which the pointer resting over a titled element brings up and takes away,
    is of neither kind; a window that went away meanwhile is left out."""
    env = {**os.environ, "DISPLAY": display}
    found = []
    for window in visible_windows(display, *(criteria or ("--class", "quorvex"))):
        answer = subprocess.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"], env=env,
                                capture_output=True, text=True, timeout=TOOL_S)
        types = [name.strip() for name in answer.stdout.partition("=")[2].split(",")]
        if f"_NET_WM_WINDOW_TYPE_{kind}" in types:
            found.append(window)
    return found


MAIN_SIZE = (880, 640)
FLOAT_SIZE = (336, 248)


def check_floating_window(display, window):
    """Closing the main window hides it in the tray, and the floating window comes up at its
    own size (not the height its page would like)."""
    def float_window():
        # The program's other visible window (its title does not read the same in every locale).
        return [w for w in program_windows(display, "NORMAL") if w != window]

    def floating():
        if not float_window() and window in program_windows(display, "NORMAL"):
            click_in(display, window, 857, 18)  # the title bar's close button (again: idempotent)
        try:
            return wait_until("the floating window", float_window, limit=3.0)
        except Failure:
            return None
    wait_until("the floating window after the main window's close", floating, every=0)

    # Under load a window can show before it has its final size, so the size is waited for;
    # a failure names every size seen.
    seen = set()

    def at_its_size():
        for shown in float_window():
            try:
                answer = xdotool(display, "getwindowgeometry", "--shell", shown)
            except Failure:
                continue  # a window that went away between the list and the question
            geometry = dict(line.split("=") for line in answer.split())
            size = (int(geometry["WIDTH"]), int(geometry["HEIGHT"]))
            if size == FLOAT_SIZE:
                return True
            seen.add(size)
        return False
    try:
        wait_until("the floating window at its size", at_its_size, limit=15.0)
    except Failure:
        sizes = ", ".join(f"{w} x {h}" for w, h in sorted(seen))
        raise Failure(f"the floating window is {sizes}, not {FLOAT_SIZE[0]} x {FLOAT_SIZE[1]}")


def near(point, target, slack):
    return abs(point[0] - target[0]) <= slack and abs(point[1] - target[1]) <= slack


def start_paired(program_path, work, tag, folders, a_on_b_canvas, cleanups, a_wm=False):
    """Starts A and B, each on a display and in a namespace of its own, paired by one token: A
    has B to its right on its canvas, B has A to its left (on its canvas or off it). With a_wm,
    A's display has a window manager, which comes last. Every step adds its undoing to
    `cleanups` as it goes. Gives both displays, both programs and A's window manager (or None)."""
    a_display = Xvfb()
    cleanups.append(a_display.stop)
    wm = None
    if a_wm:
        wm = WindowManager(a_display.display, os.path.join(work, folders[0] + "-wm"))
        cleanups.append(wm.stop)
    b_display = Xvfb()
    cleanups.append(b_display.stop)
    network = Network(tag)
    cleanups.append(network.remove)
    token = secrets.token_hex(32)
    a_addr, b_addr = (f"{ip}:24801" for ip in network.addresses)
    a = Program(program_path, network.names[0], a_display.display, os.path.join(work, folders[0]))
    b = Program(program_path, network.names[1], b_display.display, os.path.join(work, folders[1]))
    a.write_settings(settings("pc-a", [
        machine("pc-a", "A", 0, True, role="controller"),
        machine("peer-b", "B", SCREEN[0] / 10, True, addr=b_addr, token=token),
    ]))
    b.write_settings(settings("pc-b", [
        machine("pc-b", "B", 0, True, role="controller"),
        machine("peer-a", "A", -SCREEN[0] / 10, a_on_b_canvas, addr=a_addr, token=token),
    ]))
    cleanups.extend([a.stop, b.stop])
    xdotool(a_display.display, "mousemove", "640", "400")
    xdotool(b_display.display, "mousemove", "900", "100")
    b.start()
    a.start()
    return a_display, b_display, a, b, wm


def scenario(program_path, work):
    cleanups = []
    programs = []
    with reporting(cleanups, programs):
        # B knows A's token, so it accepts A's control, but has no target of its own.
        a_display, b_display, a, b, wm = start_paired(
            program_path, work, f"{os.getpid() % 100000}", ("a", "b"), False, cleanups,
            a_wm=True)
        programs += [("A", a), ("B", b)]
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

        log("step 5: text copied on A can be pasted on B")
        text = f"copied on A {secrets.token_hex(4)} 你好"
        owner = Clipboard(a_display.display, text.encode())
        cleanups.append(owner.stop)
        wait_until("the text on B's clipboard", lambda: clipboard_text(b_display.display) == text)

        log("step 6: a file copied on A arrives in B's received folder")
        payload = secrets.token_bytes(300_000)  # several transfer chunks
        source = os.path.join(work, "a", "report.bin")
        with open(source, "wb") as f:
            f.write(payload)
        files = Clipboard(a_display.display, f"file://{source}\r\n".encode(), "text/uri-list")
        cleanups.append(files.stop)
        landed = os.path.join(work, "b", "Downloads", "Quorvex", "report.bin")

        def arrived():
            try:
                with open(landed, "rb") as f:
                    return f.read() == payload
            except OSError:
                return False
        wait_until("report.bin in B's received folder with the same bytes", arrived)

        log("step 7: under the window manager A's main window keeps its size")
        check_held_size(a_display.display, wm)

        log("step 8: A's screen viewer shows B's display")
        recorder.stop()
        cleanups.remove(recorder.stop)
        colour = (255, 136, 0)
        painted = subprocess.Popen(
            ["xmessage", "-display", b_display.display, "-name", "qx-colour", "-bg", "#ff8800",
             "-fg", "#ff8800", "-geometry", "500x300+300+200", "colour"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cleanups.append(lambda: (painted.terminate(), painted.wait(timeout=5)))
        on_b = Screen(b_display.display)
        on_a = Screen(a_display.display)
        cleanups.extend([on_a.close, on_b.close])
        wait_until("the coloured window on B", lambda: on_b.count(colour) > 50_000)
        if on_a.count(colour):
            raise Failure("A shows the colour before its viewer is open")
        window, _, _ = main_window(a_display.display)
        click_in(a_display.display, window, 80, 151)  # the sidebar's second link: the screen page
        start = wait_until("the screen page's start button", lambda: green_button(a_display.display))
        click_in(a_display.display, window, *middle(start))
        wait_until("B's coloured window on A's screen", lambda: on_a.count(colour) > 2_000)

        log("step 8b: the viewer's full-screen button fills A's screen; Escape gives the size back")
        _, width, height = main_window(a_display.display)
        # Pressed with the pointer, as a user does: a key press would depend on where the focus
        # is, and a key let go of late (a busy machine) repeats, so that a Tab jumps past the
        # button onto the viewer's canvas, which passes the keys on to B.
        click_in(a_display.display, window, *next_button(a_display.display, start))
        wait_until("the main window over the whole screen",
                   lambda: main_window(a_display.display)[1:] == SCREEN)
        xdotool(a_display.display, "key", "Escape")
        wait_until("the main window at its size again",
                   lambda: main_window(a_display.display)[1:] == (width, height))

        log("step 9: right clicks in A's main window")
        def menus():
            return len(program_windows(a_display.display, "POPUP_MENU"))
        xdotool(a_display.display, "mousemove", "--window", window, "400", "66", "click", "3")
        time.sleep(1.0)  # a menu would be up by now
        if menus():
            raise Failure("a right click on the page opened a menu")

        # Each try goes to the logs page (the sidebar's fourth link) and right-clicks its search
        # field: the page may still be loading (a slow build), where a right click finds no
        # field, and a busy program drops a click that comes while it still handles the right
        # click before it.
        def field_menu():
            click_in(a_display.display, window, 80, 226)
            xdotool(a_display.display, "mousemove", "--window", window, "460", "133", "click", "3")
            try:
                return wait_until("the menu", lambda: menus() == 1, limit=2.0)
            except Failure:
                return False
        wait_until("the editing menu of the logs page's search field", field_menu, every=0)

        # The menu must be gone before the next step looks for the floating window.
        def menu_closed():
            if not menus():
                return True
            xdotool(a_display.display, "key", "Escape")
            try:
                return wait_until("the menu to close", lambda: not menus(), limit=2.0)
            except Failure:
                return False
        wait_until("the editing menu to close", menu_closed, every=0)

        log("step 10: the main window closed to the tray, the floating window shows at its size")
        check_floating_window(a_display.display, window)
        log("all steps passed")


def drive_each_other_scenario(program_path, work):
    """A and B each have the other on their canvas. A crosses into B and moves along B's
    edge that faces A, where A's input holds B's pointer: B's pointer follows, and B never
    takes that injected input for its own user resting at the edge. Moving back over that
    edge returns control to A."""
    cleanups = []
    programs = []
    with reporting(cleanups, programs):
        a_display, b_display, a, b, _ = start_paired(
            program_path, work, f"{os.getpid() % 100000}e", ("ea", "eb"), True, cleanups)
        programs += [("A", a), ("B", b)]
        log("each drives the other: waiting for both sessions")

        def capturing(program, self_id):
            # Either side's status says "connected" once the other drives it: its own session
            # is live once its capture is.
            path = os.path.join(program.config, "logs", "engine.log")
            program.phase()  # still running
            try:
                with open(path, errors="replace") as f:
                    return f"[{self_id}] controller: capture self-check ok" in f.read()
            except OSError:
                return False
        wait_until("both sessions capturing",
                   lambda: capturing(a, "pc-a") and capturing(b, "pc-b"))

        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "400")
        time.sleep(3 * DWELL_MS / 1000)
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "420")
        entry = wait_until("B's pointer at its left edge",
                           lambda: (p := pointer(b_display.display))[0] == 0 and p)
        log(f"B's pointer entered at {entry}; along B's left edge for many dwell periods")
        y = entry[1]
        for i in range(16):
            step = 15 if (i // 4) % 2 == 0 else -10
            xdotool(a_display.display, "mousemove_relative", "--", "0", str(step))
            y += step
            wait_until(f"B's pointer at (0, {y})", lambda: pointer(b_display.display) == (0, y))
            time.sleep(DWELL_MS / 1000)
        # Had B taken control, its pointer would be held at its centre and A's would stand
        # where B entered A.
        if pointer(b_display.display) != (0, y):
            raise Failure(f"B's pointer left A's control: {pointer(b_display.display)}")
        if pointer(a_display.display) != (SCREEN[0] // 2, SCREEN[1] // 2):
            raise Failure(f"A's pointer is not held while A drives B: {pointer(a_display.display)}")

        log("over B's left edge back to A")
        xdotool(a_display.display, "mousemove_relative", "--", "-20", "0")
        time.sleep(3 * DWELL_MS / 1000)
        xdotool(a_display.display, "mousemove_relative", "--", "-20", "0")
        wait_until("A's pointer back at its right edge",
                   lambda: pointer(a_display.display)[0] >= SCREEN[0] - 3)
        xdotool(a_display.display, "mousemove", "600", "300")
        time.sleep(0.3)
        if pointer(a_display.display) != (600, 300):
            raise Failure(f"A's pointer is not free: {pointer(a_display.display)}")
        log("driving each other: all steps passed")


def run_cleanups(cleanups, report):
    """Undoes the steps in reverse order; one that fails is reported and the rest still run."""
    for cleanup in reversed(cleanups):
        try:
            cleanup()
        except Exception as error:  # keep cleaning up
            report(f"cleanup: {error}")


@contextlib.contextmanager
def reporting(cleanups, programs):
    """Runs a scenario's steps: on a failure each program's output and log are shown; the steps'
    undoing runs either way."""
    try:
        yield
    except Failure:
        for label, p in programs:
            p.dump(label)
        raise
    finally:
        run_cleanups(cleanups, log)


def missing_tools_or_root(tools):
    """Why a scenario in network namespaces of its own cannot run here, or None."""
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    if os.geteuid() != 0:
        return "network namespaces need root"
    return None


def missing_prerequisite(program):
    reason = missing_tools_or_root(("Xvfb", "xdotool", "xev", "xclip", "xmessage", "openbox",
                                    "wmctrl", "xprop", "ip", "stdbuf"))
    if reason:
        return reason
    if not os.access(program, os.X_OK):
        return f"no program at {program}"
    return None


ACCENT = (7 << 16) | (193 << 8) | 96


def accent_blocks(display, window, columns, rows):
    """The middles of the runs of rows, inside the window, in which the given columns show the
    accent colour of the primary buttons; top to bottom."""
    geometry = dict(line.split("=") for line in
                    xdotool(display, "getwindowgeometry", "--shell", window).split())
    left, top = int(geometry["X"]), int(geometry["Y"])
    width = columns[1] - columns[0]
    screen = Screen(display)
    try:
        pixels, stride = screen.grab(left + columns[0], top + rows[0], width, rows[1] - rows[0])
    finally:
        screen.close()
    blocks, start = [], None
    for y in range(rows[1] - rows[0] + 1):
        lit = y < rows[1] - rows[0] and any(
            p & 0xFFFFFF == ACCENT for p in pixels[y * stride:y * stride + width])
        if lit and start is None:
            start = y
        elif not lit and start is not None:
            if y - start >= 12:  # a button, not a line of text
                blocks.append((columns[0] + width // 2, rows[0] + (start + y) // 2))
            start = None
    return blocks


def stored_machine(program, machine_id):
    try:
        with open(os.path.join(program.config, "settings.json")) as f:
            machines = json.load(f).get("machines", [])
    except (OSError, ValueError):
        return None
    return next((m for m in machines if m.get("id") == machine_id), None)


def ask_to_pair_by_address(display, window, address):
    """On the devices page of the main window: "＋ 连接设备", "IP 直连", the address, Return.
    Each try starts afresh: a dialog an earlier try left open is closed first."""
    xdotool(display, "key", "Escape")
    click_in(display, window, 843, 68)  # the arrow of "＋ 连接设备"
    click_in(display, window, 738, 221)  # "IP 直连" in its menu
    click_in(display, window, 410, 354)  # the address field
    xdotool(display, "type", "--delay", "20", address)
    xdotool(display, "key", "Return")


def place_heard_peer(display, window, program, peer_id):
    """Drags the paired peer that the program hears announce itself, which the canvas offers
    right of the program's own block, against that block's right edge; whether it is on the
    canvas then. Before the peer is heard the press lands on the empty board, which only pans a
    view that needs no panning."""
    grab = (693, 472)
    xdotool(display, "mousemove", "--window", window, *map(str, grab))
    xdotool(display, "mousedown", "1")
    for step in range(1, 11):
        xdotool(display, "mousemove", "--window", window, str(grab[0] - 148 * step // 10),
                str(grab[1]))
        time.sleep(0.03)
    xdotool(display, "mouseup", "1")
    try:
        return wait_until("the peer on the canvas", lambda: (
            stored_machine(program, peer_id) or {}).get("on_canvas", True), limit=5.0)
    except Failure:
        return None


def lan_pairing_scenario(program_path, work):
    """What a new user does: A asks B to pair by B's address on the devices page, B accepts on
    its request card, A drags B (which it also hears announce itself) beside itself on the
    canvas, and A's pointer crosses."""
    a_display, b_display = Xvfb(), Xvfb()
    cleanups = [a_display.stop, b_display.stop]
    programs = []
    with reporting(cleanups, programs):
        tag = f"{os.getpid() % 10000}p"
        network = Network(tag)
        cleanups.append(network.remove)
        # Announcements go to the broadcast address, which needs a route in each namespace.
        for name, link in zip(network.names, (f"qxv{tag}a", f"qxv{tag}b")):
            run("ip", "-n", name, "route", "add", "default", "dev", link)
        b_ip = network.addresses[1]
        a = Program(program_path, network.names[0], a_display.display, os.path.join(work, "a"))
        b = Program(program_path, network.names[1], b_display.display, os.path.join(work, "b"))
        programs += [("A", a), ("B", b)]
        # A listens for announcements, and B (switched on to be found by new machines) makes
        # them: A's canvas then hears B under its install id as well.
        a_settings = settings("pc-a", [machine("pc-a", "A", 0, True, role="controller")])
        a_settings["general"]["discovery"] = True
        b_settings = settings("pc-b", [machine("pc-b", "B", 0, True, role="controller")])
        # B's user chose "直接退出应用" for the close button.
        b_settings["general"].update(discovery=True, discoverable=True, close_behavior="quit")
        a.write_settings(a_settings)
        b.write_settings(b_settings)
        for _, p in programs:
            cleanups.append(p.stop)
        xdotool(a_display.display, "mousemove", "640", "400")
        b.start()
        a.start()
        a_window, _, _ = main_window(a_display.display)
        b_window, _, _ = main_window(b_display.display)
        peer_id = "peer-" + b_ip.replace(".", "-")

        log("pairing: A asks B by its address, B accepts on its request card")

        def request_card():
            # Below the engine button, B's request card brings a second primary button.
            blocks = accent_blocks(b_display.display, b_window, (770, 840), (100, 420))
            return blocks[-1] if len(blocks) >= 2 else None

        def asked():
            ask_to_pair_by_address(a_display.display, a_window, b_ip)
            try:
                return wait_until("B's request card", request_card, limit=10.0)
            except Failure:
                return None
        accept = wait_until("A's request on B's devices page", asked, every=0)

        def accepted():
            card = request_card()
            if card:
                click_in(b_display.display, b_window, *card)  # "同意连接" while it shows
            try:
                return wait_until("B in A's settings", lambda: (
                    (m := stored_machine(a, peer_id)) and m.get("token") and m), limit=5.0)
            except Failure:
                return None
        click_in(b_display.display, b_window, *accept)
        paired = wait_until("the pairing recorded on A", accepted, every=0)
        if paired.get("on_canvas", True):
            raise Failure("a newly paired machine is put on the canvas without the user")

        log("placing: A drags the B it hears beside itself on the canvas")
        wait_until("B placed on A's canvas",
                   lambda: place_heard_peer(a_display.display, a_window, a, peer_id), every=0)

        log("crossing: A's pointer rests at its right edge and crosses to B")
        wait_until("A connected to B", lambda: a.phase() == "connected")
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "400")
        time.sleep(3 * DWELL_MS / 1000)  # the rest the crossing asks for
        xdotool(a_display.display, "mousemove", str(SCREEN[0] - 1), "420")
        wait_until("B's pointer at its left edge", lambda: pointer(b_display.display)[0] <= 2)

        log("quitting: B's close button ends B, as its tray's quit would")

        def ended():
            if b.process.poll() is None:
                click_in(b_display.display, b_window, 857, 18)  # the title bar's close button
            try:
                return wait_until("B's end", lambda: b.process.poll() is not None, limit=5.0)
            except Failure:
                return False
        wait_until("B ended by its close button", ended, every=0)
        if b.process.returncode != 0:
            raise Failure(f"B ended with status {b.process.returncode}")
        log("all steps passed")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the quorvex executable")
    parser.add_argument("--keep", action="store_true", help="keep the working folder")
    parser.add_argument("--lan-pairing", action="store_true",
                        help="pair through the devices page, place the peer, cross")
    args = parser.parse_args()

    reason = missing_prerequisite(args.program)
    if reason:
        log(f"skipped: {reason}")
        return SKIP
    work = tempfile.mkdtemp(prefix="qx-desktop-")
    try:
        if args.lan_pairing:
            lan_pairing_scenario(os.path.abspath(args.program), work)
            return 0
        scenario(os.path.abspath(args.program), work)
        drive_each_other_scenario(os.path.abspath(args.program), work)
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
