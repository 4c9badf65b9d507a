#!/usr/bin/env python3
"""SIGHUP at varied moments of a run that binds a DESTROY handler.

Runs the program many times, several side by side, on a start script that
binds a DESTROY handler first and then draws no frames but steps ADVANCE
events, and sends each run one SIGHUP at a random delay after one of three
marks in its output:

  before   the site module ran (the host's handlers are armed, the start
           script has not run yet)
  during   the start script bound its DESTROY handler and returned; the
           ADVANCE handler steps
  ending   the ADVANCE handler called event.shutdown()

Every run must end with 129 (128 + SIGHUP), through the normal shut-down,
and a run whose script printed that it bound the handler must print the
handler's line. A run that was already in the system's exit when the
signal went (its main thread exiting, a zombie: a sanitizer build's exit
takes a while), or was found there just after it, is counted apart: the
program's own code, 0, is right there.

    bench/sighup_soak.py [path/to/zentorix] [--runs N] [--jobs J] [--keep DIR] [--moments before,during,ending]

For the sanitizer build, point it at build-asan/App/zentorix and set
ASAN_OPTIONS as .ci/run does. Prints one line per failed run (its output
goes to DIR with --keep) and a summary per moment.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

args = sys.argv[1:]


def option(name, default):
    if name in args:
        at = args.index(name)
        value = args[at + 1]
        del args[at:at + 2]
        return value
    return default


RUNS = int(option("--runs", "600"))
JOBS = int(option("--jobs", str(max(2, (os.cpu_count() or 4) // 2))))
KEEP = option("--keep", "")
ONLY = option("--moments", "")
PROGRAM = os.path.abspath(args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build", "App",
                                                               "zentorix"))
GUARD = 120.0  # seconds a run may take before it counts as hung

SITE = "import atexit, os\natexit.register(os.write, 1, b'atexit ran\\n')\nos.write(1, b'site\\n')\n"
SCRIPT = """import event, os, time
def destroy():
    os.write(1, b'destroy ran\\n')
    sum(range(200000))
event.register(event.DESTROY, destroy)
os.write(1, b'bound\\n')
began = []
def advance(dt):
    if not began:
        began.append(time.monotonic())
        os.write(1, b'stepping\\n')
    elif time.monotonic() - began[0] > 0.3:
        os.write(1, b'ending\\n')
        event.unregister(event.ADVANCE, advance)
        event.shutdown()
event.register(event.ADVANCE, advance)
"""

# The mark each moment counts from, and the span its random delay is drawn
# from (set from a calibration run: the time from the mark to the next one,
# or to the end).
MOMENTS = {"before": ["site", 0.0], "during": ["stepping", 0.3], "ending": ["ending", 0.0]}


PF_EXITING = 0x4


def gone(pid):
    """True when the process is ending or has ended: its main thread is in
    the system's exit (a signal is no longer handled), a zombie, or reaped.
    The exit of a sanitizer build takes a while (its shadow memory goes)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return True
    return fields[0] in ("Z", "X") or (int(fields[6]) & PF_EXITING) != 0


class Run:
    """One run of the program on the script, its output read as it comes
    with the time each line arrived."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zx-sighup-")
        os.mkdir(os.path.join(self.folder, "site"))
        with open(os.path.join(self.folder, "site", "sitecustomize.py"), "w") as f:
            f.write(SITE)
        with open(os.path.join(self.folder, "start.py"), "w") as f:
            f.write(SCRIPT)
        env = dict(os.environ, PYTHONPATH=os.path.join(self.folder, "site"))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.out = bytearray()
        self.marks = {}
        self.changed = threading.Condition()
        self.proc = subprocess.Popen([PROGRAM, os.path.join(self.folder, "start.py")], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=self.folder)
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            with self.changed:
                if not chunk:
                    self.marks.setdefault("eof", time.monotonic())
                    self.changed.notify_all()
                    return
                self.out.extend(chunk)
                for line in self.out.decode("utf-8", "replace").splitlines():
                    self.marks.setdefault(line, time.monotonic())
                self.changed.notify_all()

    def wait_for(self, mark):
        with self.changed:
            self.changed.wait_for(lambda: mark in self.marks or "eof" in self.marks, GUARD)

    def end(self):
        try:
            code = self.proc.wait(GUARD)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            code = "hung"
        self.reader.join()
        shutil.rmtree(self.folder, ignore_errors=True)
        return code

    def text(self):
        return self.out.decode("utf-8", "replace")


def chosen():
    return [m for m in MOMENTS if not ONLY or m in ONLY.split(",")]


def calibrate():
    """Spans of the moments from a run without a signal."""
    run = Run()
    code = run.end()
    marks = run.marks
    if code != 0 or any(m not in marks for m in ("site", "stepping", "ending")):
        sys.exit("the calibration run failed (%s):\n%s" % (code, run.text()))
    MOMENTS["before"][1] = marks["stepping"] - marks["site"]
    MOMENTS["ending"][1] = (marks["eof"] - marks["ending"]) * 1.1


def one_run(index):
    moment = chosen()[index % len(chosen())]
    mark, spread = MOMENTS[moment]
    delay = random.uniform(0.0, spread)
    run = Run()
    run.wait_for(mark)
    time.sleep(delay)
    after_end = gone(run.proc.pid)
    if not after_end:
        run.proc.send_signal(signal.SIGHUP)
        # In the exit at once after it (the reader may not have the last
        # lines yet): the signal came as the process ended.
        after_end = gone(run.proc.pid)
    code = run.end()
    text = run.text()
    problems = []
    if after_end:
        if code not in (0, 128 + signal.SIGHUP):
            problems.append("ended %s as the signal came" % code)
    elif code != 128 + signal.SIGHUP:
        problems.append("exit %s" % code)
    if "bound\n" in text and "destroy ran\n" not in text:
        problems.append("no DESTROY handler")
    if "atexit ran\n" not in text:
        problems.append("no atexit")
    if problems and KEEP:
        os.makedirs(KEEP, exist_ok=True)
        with open(os.path.join(KEEP, "run%04d-%s.out" % (index, moment)), "w") as f:
            f.write("delay %.4f s after %r: %s\n%s" % (delay, mark, ", ".join(problems), text))
    return moment, after_end, problems, delay, text


def main():
    if not os.access(PROGRAM, os.X_OK):
        sys.exit("no program at " + PROGRAM)
    calibrate()
    print("spans: " + ", ".join("%s %.3f s after %r" % (m, span, mark) for m, (mark, span) in MOMENTS.items()),
          flush=True)
    totals = {m: [0, 0, 0] for m in chosen()}  # runs, ended before the signal, failed
    with ThreadPoolExecutor(JOBS) as pool:
        for index, (moment, after_end, problems, delay, text) in enumerate(pool.map(one_run, range(RUNS))):
            totals[moment][0] += 1
            totals[moment][1] += after_end
            if problems:
                totals[moment][2] += 1
                print("run %d (%s, %.4f s): %s\n%s" % (index, moment, delay, ", ".join(problems), text[-2000:]),
                      flush=True)
    failed = 0
    for moment, (runs, early, bad) in totals.items():
        print("%-7s %4d runs, %3d ended before the signal, %3d failed" % (moment, runs, early, bad))
        failed += bad
    print("total   %4d runs, %3d failed" % (RUNS, failed))
    sys.exit(1 if failed else 0)


main()
