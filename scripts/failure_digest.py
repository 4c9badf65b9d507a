#!/usr/bin/env python3
"""Prints what went wrong in the tests of the last ctest run, briefly.

ctest --output-on-failure prints a failed entry's whole output, and a test
binary that runs as one entry prints hundreds of lines in which the failure
is easy to lose (a log that keeps only a run's head and tail loses it
outright). This reads the build folder's Testing/Temporary logs and prints,
for each failed entry, its failed cases with their assertion messages,
sanitizer reports and crash lines, or the end of its output when none of
those is there (a timeout, a killed process).

    failure_digest.py BUILD_DIR
"""
import re
import sys
from pathlib import Path

MAX_LINES_PER_TEST = 160
TAIL_WHEN_NOTHING_FOUND = 40

# A line that starts one of the blocks worth keeping, and how many lines
# after it belong to it at most.
BLOCK_STARTS = [
    (re.compile(r"^.*:\d+: Failure$"), 25),                    # an assertion
    (re.compile(r"^==\d+==\s*(ERROR|WARNING): \w+Sanitizer"), 60),
    (re.compile(r"^.*runtime error: "), 25),                   # UBSan
    (re.compile(r"^.*(Assertion .* failed|terminate called|Segmentation fault|Aborted)"), 10),
    (re.compile(r"^Death test: "), 15),
    (re.compile(r"^\[  FAILED  \] "), 0),
    (re.compile(r"^\[ RUN      \] "), 0),                       # kept only before a failure
]
BLOCK_END = re.compile(r"^\[[ =A-Z-]{10}\] ")  # any of Google Test's own lines


def failed_names(build: Path):
    path = build / "Testing" / "Temporary" / "LastTestsFailed.log"
    if not path.exists():
        return []
    names = []
    for line in path.read_text(errors="replace").splitlines():
        number, _, name = line.partition(":")
        if name:
            names.append(name.strip())
    return names


def outputs(build: Path):
    """Maps each entry's name to its output and run time, from LastTest.log."""
    path = build / "Testing" / "Temporary" / "LastTest.log"
    if not path.exists():
        return {}
    result = {}
    times = {}
    name = None
    lines = None
    ended = None
    for line in path.read_text(errors="replace").splitlines():
        m = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if m:
            name, lines, ended = m.group(1).strip(), None, None
            continue
        if ended is not None and line.startswith("Test time ="):
            times[ended] = line.split("=", 1)[1].strip()
            ended = None
            continue
        if name is not None and line.startswith("Output:"):
            lines = []
            continue
        if lines is not None:
            if line == "<end of output>":
                result[name] = lines[1:] if lines and set(lines[0]) == {"-"} else lines
                ended, name, lines = name, None, None
            else:
                lines.append(line)
    return result, times


def digest(lines):
    kept = []
    last_run = None
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("[ RUN      ] "):
            last_run = line
            i += 1
            continue
        for pattern, length in BLOCK_STARTS[:-1]:
            if pattern.match(line):
                # The case a message belongs to (Google Test's own
                # FAILED lines name it themselves).
                if last_run is not None and not line.startswith("[  FAILED  ]"):
                    kept.append(last_run)
                    last_run = None
                kept.append(line)
                j = i + 1
                while j < len(lines) and j <= i + length and not BLOCK_END.match(lines[j]):
                    kept.append(lines[j])
                    j += 1
                i = j - 1
                break
        i += 1
    if not lines:
        kept = ["(no output: killed at its time limit, or it printed nothing)"]
    elif not kept:
        kept = ["(no failure message found; the output's last lines:)"] + lines[-TAIL_WHEN_NOTHING_FOUND:]
    if len(kept) > MAX_LINES_PER_TEST:
        kept = kept[:MAX_LINES_PER_TEST] + ["(%d more lines)" % (len(kept) - MAX_LINES_PER_TEST)]
    return kept


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    build = Path(sys.argv[1])
    names = failed_names(build)
    if not names:
        return 0
    found, times = outputs(build)
    print("=== what failed, in brief (%d entries) ===" % len(names))
    for name in names:
        print("--- %s (%s)" % (name, times.get(name, "time not known")))
        for line in digest(found.get(name, [])):
            print("    " + line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
