#!/usr/bin/env python3
"""End-to-end pointer latency between two programs on two X displays.

Machine A and machine B each run the program on a private Xvfb display in a network namespace
of their own (as the two-display desktop test sets them up). Once A's pointer has crossed into
B, a harness injects one-pixel moves on A with XTest and waits for B's pointer to change
(XInput 2 raw motion on B's root window). Its floor is the same harness seeing a move on A on
A itself. Prints p50 (median of the blocks' medians) and p99 of both and their ratio; then a
burst of 10,000 one-pixel moves on A, sent as fast as the server takes them, whose sum must
arrive exactly: B's final position is compared with where the moves add up to.

With --reference, a second pair runs another build (today's tree, say) beside the first, and
blocks of the two alternate, so that both meet the same load; the ratio of each block's
medians is printed as well.
"""

import argparse
import ctypes
import ctypes.util
import os
import select
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from desktop_two_displays import (SCREEN, Failure, missing_tools_or_root,  # noqa: E402
                                  pointer, run_cleanups, start_paired, wait_until, xdotool)

X11 = ctypes.CDLL(ctypes.util.find_library("X11"))
XTST = ctypes.CDLL(ctypes.util.find_library("Xtst"))
XI = ctypes.CDLL(ctypes.util.find_library("Xi"))
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
for name in ("XFlush", "XPending", "XCloseDisplay", "XConnectionNumber"):
    getattr(X11, name).argtypes = [ctypes.c_void_p]
X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X11.XDefaultRootWindow.restype = ctypes.c_ulong
X11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
XTST.XTestFakeRelativeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                              ctypes.c_ulong]
XI.XIQueryVersion.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                              ctypes.POINTER(ctypes.c_int)]
XI.XISelectEvents.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int]

XI_ALL_MASTER_DEVICES = 1
XI_RAW_MOTION = 17
GENERIC_EVENT = 35


class XIEventMask(ctypes.Structure):
    _fields_ = [("deviceid", ctypes.c_int), ("mask_len", ctypes.c_int),
                ("mask", ctypes.POINTER(ctypes.c_ubyte))]


class Harness:
    """One client of a display: injects relative moves and waits for raw motion."""

    def __init__(self, display):
        self.dpy = X11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure(f"cannot open {display}")
        major, minor = ctypes.c_int(2), ctypes.c_int(2)
        XI.XIQueryVersion(self.dpy, ctypes.byref(major), ctypes.byref(minor))
        bits = (ctypes.c_ubyte * 4)()
        bits[XI_RAW_MOTION >> 3] |= 1 << (XI_RAW_MOTION & 7)
        mask = XIEventMask(XI_ALL_MASTER_DEVICES, 4, bits)
        XI.XISelectEvents(self.dpy, X11.XDefaultRootWindow(self.dpy), ctypes.byref(mask), 1)
        X11.XFlush(self.dpy)
        self.fd = X11.XConnectionNumber(self.dpy)
        self.event = ctypes.create_string_buffer(192)
        self.drain()

    def move(self, dx, dy):
        XTST.XTestFakeRelativeMotionEvent(self.dpy, dx, dy, 0)
        X11.XFlush(self.dpy)

    def drain(self):
        seen = 0
        while X11.XPending(self.dpy) > 0:
            X11.XNextEvent(self.dpy, self.event)
            seen += 1
        return seen

    def wait_motion(self, limit=2.0):
        """Seconds until raw motion arrives (after the caller's start), or None."""
        deadline = time.perf_counter() + limit
        while True:
            if self.drain() > 0:
                return time.perf_counter()
            left = deadline - time.perf_counter()
            if left <= 0:
                return None
            select.select([self.fd], [], [], left)

    def close(self):
        X11.XCloseDisplay(self.dpy)


class Pair:
    """A drives B, each program on its own display and in its own namespace."""

    def __init__(self, program, work, tag):
        self.lost = 0
        self.cleanups = []
        self.a_display, self.b_display, self.a, self.b = start_paired(
            program, work, tag, (os.path.join(tag, "a"), os.path.join(tag, "b")), False,
            self.cleanups)
        wait_until("A connected to B", lambda: self.a.phase() == "connected")
        self.on_a = Harness(self.a_display.display)
        self.on_b = Harness(self.b_display.display)
        self.cleanups += [self.on_a.close, self.on_b.close]

    def cross(self):
        xdotool(self.a_display.display, "mousemove", str(SCREEN[0] - 1), "400")
        time.sleep(0.3)

        rests = iter(range(1_000_000))

        def crossed():
            # Resting at the edge, as the desktop test does (today's tree crosses only so).
            y = 400 + 20 * (next(rests) % 2)
            xdotool(self.a_display.display, "mousemove", str(SCREEN[0] - 1), str(y))
            time.sleep(0.15)
            # A holds its pointer at its centre while it drives B.
            return pointer(self.a_display.display) == (SCREEN[0] // 2, SCREEN[1] // 2)
        wait_until("A's pointer on B", crossed)
        # Away from B's edges, so that the moves below never rest on one.
        xdotool(self.a_display.display, "mousemove_relative", "--", "400", "0")
        wait_until("B's pointer inside", lambda: pointer(self.b_display.display)[0] >= 300)
        time.sleep(0.2)
        self.on_a.drain()
        self.on_b.drain()

    def block(self, samples):
        """Latency A to B and the floor (A to A), in microseconds, interleaved."""
        road, floor = [], []
        for i in range(samples):
            step = 1 if i % 2 == 0 else -1
            self.on_a.drain()
            self.on_b.drain()
            start = time.perf_counter()
            self.on_a.move(step, 0)
            seen_a = self.on_a.wait_motion()
            seen_b = self.on_b.wait_motion(limit=0.5)
            if seen_a is None:
                raise Failure("a move on A never reached A's own display")
            floor.append((seen_a - start) * 1e6)
            if seen_b is None:
                self.lost += 1  # B's pointer never moved: the move was lost on the road
            else:
                road.append((seen_b - start) * 1e6)
            time.sleep(0.002)
        return road, floor

    def burst(self, count=10_000):
        """B's final position error after `count` one-pixel moves on A sent at once, px."""
        start = pointer(self.b_display.display)
        moves = []
        for rep in range(count // 1000):
            moves += [(1, 0)] * 500 + [(-1, 0)] * 480 + [(0, 1)] * 20
        for dx, dy in moves:
            XTST.XTestFakeRelativeMotionEvent(self.on_a.dpy, dx, dy, 0)
        X11.XFlush(self.on_a.dpy)
        want = (start[0] + sum(m[0] for m in moves), start[1] + sum(m[1] for m in moves))
        last, still_since = None, time.monotonic()
        while time.monotonic() - still_since < 1.0:  # until B's pointer rests for a second
            now = pointer(self.b_display.display)
            if now != last:
                last, still_since = now, time.monotonic()
            time.sleep(0.05)
        return abs(last[0] - want[0]) + abs(last[1] - want[1]), last, want

    def stop(self):
        run_cleanups(self.cleanups, lambda text: print(text, file=sys.stderr))


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def summary(label, blocks):
    road = [v for r, _ in blocks for v in r]
    floor = [v for _, f in blocks for v in f]
    p50 = statistics.median(statistics.median(r) for r, _ in blocks)
    f50 = statistics.median(statistics.median(f) for _, f in blocks)
    print(f"{label}: A to B p50 {p50:.0f} us, p99 {percentile(road, 0.99):.0f} us; "
          f"floor (A seen on A) p50 {f50:.0f} us, p99 {percentile(floor, 0.99):.0f} us; "
          f"ratio p50 {p50 / f50:.1f}x the floor, {p50 - f50:.0f} us above it")
    return p50, f50


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/quorvex", help="the quorvex executable")
    parser.add_argument("--reference", help="another build measured beside it")
    parser.add_argument("--blocks", type=int, default=12)
    parser.add_argument("--samples", type=int, default=200, help="moves per block")
    args = parser.parse_args()
    reason = missing_tools_or_root(("Xvfb", "xdotool", "ip"))
    if reason:
        print(f"skipped: {reason}")
        return 77
    programs = [("program", os.path.abspath(args.program))]
    if args.reference:
        programs.append(("reference", os.path.abspath(args.reference)))
    work = tempfile.mkdtemp(prefix="qx-latency-")
    pairs = {}
    try:
        for i, (label, program) in enumerate(programs):
            pairs[label] = Pair(program, work, f"{os.getpid() % 10000}l{i}")
            pairs[label].cross()
        results = {label: [] for label, _ in programs}
        for _ in range(args.blocks):
            for label, _ in programs:
                results[label].append(pairs[label].block(args.samples))
        p50, floor = {}, {}
        for label, _ in programs:
            p50[label], floor[label] = summary(label, results[label])
        for label, _ in programs:
            print(f"{label}: moves that never reached B: {pairs[label].lost} of "
                  f"{args.blocks * args.samples}")
        if args.reference:
            per_block = [statistics.median(p[0]) / statistics.median(r[0])
                         for p, r in zip(results["program"], results["reference"])]
            print(f"program/reference p50: {p50['program'] / p50['reference']:.2f} "
                  f"(per block median {statistics.median(per_block):.2f}, "
                  f"{min(per_block):.2f} to {max(per_block):.2f})")
            # The harness's own floor moves with what the programs do meanwhile: the ratio of
            # what each adds is given over its own floor and over the reference's for both.
            added = p50["reference"] - floor["reference"]
            print(f"program/reference above the floor: "
                  f"{(p50['program'] - floor['program']) / added:.2f} (each its own), "
                  f"{(p50['program'] - floor['reference']) / added:.2f} (the reference's for both)")
        for label, _ in programs:
            error, last, want = pairs[label].burst()
            print(f"{label}: burst of 10,000 one-pixel moves: B ended at {last}, the sum says "
                  f"{want}: off by {error} px")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        for pair in pairs.values():
            pair.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
