#!/usr/bin/env python3
"""What the program costs while nothing happens: the CPU of each of its processes.

Starts the program on a private Xvfb display (in a network namespace of its own when run as
root, so its ports are its own) with a fresh configuration folder, lets it settle, and reads
each process's CPU time from /proc over a measuring span: first with the main window open on
the devices page, then with the window closed to the tray. Prints one line per process and the
total of all of them beside its goal, as a share of one core.

With --controlling (root), a second copy of the program runs on a display and in a network
namespace of its own as the machine that this one drives, so that the measured program holds
a live controlling session (its input capture, its heartbeats) while nothing happens; the main
process of the measured program is then held to its own goal as well.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "integration"))
from desktop_two_displays import (SCREEN, Failure, Network, Program, Xvfb,  # noqa: E402
                                  machine, run_cleanups, settings, wait_until, xdotool)

GOALS = {"window open": 1.0, "hidden to the tray": 0.3}  # percent of one core, all processes
MAIN_HIDDEN_GOAL = 0.3  # percent of one core: the main process, hidden, while controlling


def process_tree(root):
    """The root and every process below it, as {pid: name}."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        ppid = int(text[text.rindex(")") + 2:].split()[1])
        parents[int(entry)] = (ppid, name)
    tree = {root: parents.get(root, (0, "?"))[1]}
    grew = True
    while grew:
        grew = False
        for pid, (ppid, name) in parents.items():
            if ppid in tree and pid not in tree:
                tree[pid] = name
                grew = True
    return tree


def thread_times(pid):
    """Time on a processor of each present thread of a process, in nanoseconds (where the clock
    ticks of /proc/<pid>/stat would round 10 ms at a time), with the number of times it was
    put on a processor; None once the process is gone."""
    times = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                fields = f.read().split()
            times[task] = (int(fields[0]), int(fields[2]))
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return times


def spent(before, after):
    """Seconds the threads ran between two readings: a thread that ended in between is not
    counted (its total would otherwise come off the sum), one that started is counted whole."""
    return sum(t - before.get(task, (0, 0))[0] for task, (t, _) in after.items()) / 1e9


def thread_name(pid, task):
    try:
        with open(f"/proc/{pid}/task/{task}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def busiest_threads(pid, before, after, elapsed, count=6):
    """The threads that ran most in the span: (name, tid, percent of a core, runs a second)."""
    rows = []
    for task, (t, runs) in after.items():
        was_t, was_runs = before.get(task, (0, 0))
        rows.append((thread_name(pid, task), task, 100.0 * (t - was_t) / 1e9 / elapsed,
                     (runs - was_runs) / elapsed))
    rows.sort(key=lambda row: -row[2])
    return rows[:count]


def measure(root, seconds, extra):
    """Percent of one core used by each process of the tree (and the extra ones) over the span."""
    watched = process_tree(root)
    watched.update(extra)
    start = {pid: thread_times(pid) for pid in watched}
    began = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - began
    shares = {}
    for pid, name in watched.items():
        before, after = start[pid], thread_times(pid)
        if before is None or after is None:
            continue
        shares[pid] = (name, 100.0 * spent(before, after) / elapsed,
                       busiest_threads(pid, before, after, elapsed))
    return shares


def report(label, shares, program_pids, threads=False):
    total = 0.0
    print(f"{label}:")
    for pid, (name, share, busiest) in sorted(shares.items()):
        mine = pid in program_pids
        if mine:
            total += share
        print(f"  {name:<24} pid {pid:<8} {share:6.3f}% of a core{'' if mine else '  (not counted)'}")
        if threads:
            for thread, tid, thread_share, runs in busiest:
                print(f"    {thread:<22} tid {tid:<8} {thread_share:6.3f}%  {runs:7.1f} runs/s")
    goal = GOALS[label]
    verdict = "meets" if total <= goal else "MISSES"
    print(f"  all program processes    {total:6.3f}% of a core   goal <= {goal}%  ({verdict} it)")
    return total <= goal


def report_main(shares, main_pid):
    share = shares.get(main_pid, ("", 0.0, []))[1]
    verdict = "meets" if share <= MAIN_HIDDEN_GOAL else "MISSES"
    print(f"  main process while controlling {share:6.3f}% of a core   goal <= {MAIN_HIDDEN_GOAL}%"
          f"  ({verdict} it)")
    return share <= MAIN_HIDDEN_GOAL


def start_peer(work, cleanups):
    """A second program, the machine that the measured one drives; gives the namespace the
    measured program runs in and its settings."""
    peer_display = Xvfb()
    cleanups.append(peer_display.stop)
    network = Network(f"{os.getpid() % 100000}i")
    cleanups.append(network.remove)
    token = "0" * 64
    peer = Program(os.path.abspath(work.program), network.names[1], peer_display.display,
                   os.path.join(work.folder, "peer"))
    peer.write_settings(settings("pc-b", [
        machine("pc-b", "B", 0, True, role="controller"),
        machine("pc-a", "A", -SCREEN[0] / 10, False, token=token),
    ]))
    cleanups.append(peer.stop)
    peer.start()
    document = settings("pc-a", [
        machine("pc-a", "A", 0, True, role="controller"),
        machine("pc-b", "B", SCREEN[0] / 10, True, addr=f"{network.addresses[1]}:24801",
                token=token),
    ])
    return network.names[0], document


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/quorvex", help="the quorvex executable")
    parser.add_argument("--settle", type=float, default=8.0, help="seconds before each span")
    parser.add_argument("--seconds", type=float, default=20.0, help="length of each span")
    parser.add_argument("--no-float-window", action="store_true",
                        help="with the floating status window switched off")
    parser.add_argument("--threads", action="store_true",
                        help="also list each process's busiest threads and how often they ran")
    parser.add_argument("--controlling", action="store_true",
                        help="with a live session to a second program that this one drives")
    args = parser.parse_args()
    if args.controlling and os.geteuid() != 0:
        print("skipped: --controlling needs root for network namespaces")
        return 77
    for tool in ("Xvfb", "xdotool"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return 77
    program = os.path.abspath(args.program)

    work = tempfile.mkdtemp(prefix="qx-idle-")
    screen = Xvfb()
    process = None
    cleanups = []
    try:
        config = os.path.join(work, "config")
        os.makedirs(config, mode=0o700)
        document = {"version": 1}
        namespace = None
        if args.controlling:
            peer_work = argparse.Namespace(program=program, folder=work)
            namespace, document = start_peer(peer_work, cleanups)
        if args.no_float_window:
            document["appearance"] = {"float_window": False}
        if len(document) > 1:
            with open(os.path.join(config, "settings.json"), "w") as f:
                json.dump(document, f)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
               "XDG_CONFIG_HOME": os.path.join(work, ".config"), "XDG_RUNTIME_DIR": work,
               "DISPLAY": screen.display, "QUORVEX_CONFIG_DIR": config,
               "QUORVEX_AUTH_API": "http://127.0.0.1:9", "QUORVEX_RELAY_URL": "ws://127.0.0.1:9"}
        command = [program]
        if namespace:
            command = ["ip", "netns", "exec", namespace, program]
        elif os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip"):
            command = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$0"', program]
        output = open(os.path.join(work, "program.out"), "w")
        process = subprocess.Popen(command, env=env, stdout=output, stderr=subprocess.STDOUT)

        def phase():
            if process.poll() is not None:
                raise Failure(f"the program ended early with status {process.returncode}")
            try:
                with open(os.path.join(config, "engine-status.json")) as f:
                    return json.load(f).get("phase")
            except (OSError, ValueError):
                return None

        wait_until("the engine " + ("connected" if namespace else "listening"),
                   lambda: phase() == ("connected" if namespace else "listening"))
        window = wait_until("the main window", lambda: xdotool(
            screen.display, "search", "--onlyvisible", "--name", "^Quorvex$").split())[0]
        xserver = {screen.process.pid: "Xvfb"}

        time.sleep(args.settle)
        open_shares = measure(process.pid, args.seconds, xserver)
        ok = report("window open", open_shares, set(process_tree(process.pid)), args.threads)

        # The title bar's own close button: with the default close behaviour the window goes
        # to the tray.
        geometry = xdotool(screen.display, "getwindowgeometry", "--shell", window)
        size = dict(line.split("=") for line in geometry.split())
        xdotool(screen.display, "mousemove", "--window", window, str(int(size["WIDTH"]) - 23),
                "18", "click", "1")
        wait_until("the main window hidden", lambda: not subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^Quorvex$"],
            env={**os.environ, "DISPLAY": screen.display}, capture_output=True).stdout.strip())
        xdotool(screen.display, "mousemove", "0", "0")
        time.sleep(args.settle)
        hidden_shares = measure(process.pid, args.seconds, xserver)
        phase()  # still running
        ok = report("hidden to the tray", hidden_shares, set(process_tree(process.pid)),
                    args.threads) and ok
        if namespace:
            ok = report_main(hidden_shares, process.pid) and ok
        return 0 if ok else 1
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 2
    finally:
        if process and process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        screen.stop()
        run_cleanups(cleanups, lambda text: print(text, file=sys.stderr))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
