#!/usr/bin/env python3
"""Peak resident memory of every test process of a built tree.

Lists the tests of the tree (ctest --show-only=json-v1), runs each test's
command as ctest would (its folder, its environment) under /usr/bin/time -v,
a few at a time, and prints the largest peaks ("Maximum resident set size").

    scripts/test_peak_memory.py [build-dir] [-j N] [--top N] [-R regex]
                                [--limit-mb MB] [--timeout S] [--log FILE]

--log writes one line per test as it ends (kB, exit code, seconds, name), so a
run stopped early (Ctrl-C) still shows what it measured; the summary is
printed then too.

The desktop's display is never used (DISPLAY and WAYLAND_DISPLAY are unset,
as ./test.sh does). Exit code 1 when a test process went over the limit
(2048 MB by default) or a test could not be measured, else 0.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

TIME = "/usr/bin/time"


def list_tests(build, regex):
    args = ["ctest", "--test-dir", build, "--show-only=json-v1"]
    if regex:
        args += ["-R", regex]
    listing = json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)
    tests = []
    for test in listing.get("tests", []):
        command = test.get("command")
        if not command:
            continue
        folder, env, changes, timeout, disabled = build, {}, [], None, False
        for prop in test.get("properties", []):
            name, value = prop.get("name"), prop.get("value")
            if name == "DISABLED":
                disabled = bool(value)
            elif name == "WORKING_DIRECTORY":
                folder = value
            elif name == "ENVIRONMENT":
                for item in value:
                    key, _, val = item.partition("=")
                    env[key] = val
            elif name == "ENVIRONMENT_MODIFICATION":
                for item in value:
                    key, _, rest = item.partition("=")
                    op, _, val = rest.partition(":")
                    changes.append((key, op, val))
            elif name == "TIMEOUT":
                timeout = float(value)
        # ctest does not run a disabled test either.
        if disabled:
            continue
        tests.append({"name": test["name"], "command": command, "cwd": folder, "env": env, "changes": changes,
                      "timeout": timeout})
    return tests


def measure(test, default_timeout):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.update(test["env"])
    for key, op, val in test["changes"]:
        if op == "unset":
            env.pop(key, None)
        elif op == "set":
            env[key] = val
        elif op == "reset":
            if key in os.environ:
                env[key] = os.environ[key]
            else:
                env.pop(key, None)
        elif op in ("string_append", "path_list_append", "cmake_list_append"):
            sep = {"string_append": "", "path_list_append": ":", "cmake_list_append": ";"}[op]
            env[key] = env[key] + sep + val if env.get(key) else val
        elif op in ("string_prepend", "path_list_prepend", "cmake_list_prepend"):
            sep = {"string_prepend": "", "path_list_prepend": ":", "cmake_list_prepend": ";"}[op]
            env[key] = val + sep + env[key] if env.get(key) else val
    timeout = test["timeout"] or default_timeout
    with tempfile.NamedTemporaryFile(prefix="zx-peak-", suffix=".txt") as report:
        started = time.monotonic()
        try:
            done = subprocess.run([TIME, "-v", "-o", report.name] + test["command"], cwd=test["cwd"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
            code = done.returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
        seconds = time.monotonic() - started
        text = open(report.name, encoding="utf-8", errors="replace").read()
    found = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return {"name": test["name"], "kb": int(found.group(1)) if found else None, "code": code, "seconds": seconds}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("-j", type=int, default=3, help="tests at a time (at most 3)")
    parser.add_argument("--top", type=int, default=5)
    parser.add_argument("-R", dest="regex", default=None, help="only tests whose names match")
    parser.add_argument("--limit-mb", type=int, default=2048)
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds, for tests without their own")
    parser.add_argument("--log", default=None, help="one line per test as it ends")
    args = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing (Debian: apt-get install time)")
    jobs = max(1, min(args.j, 3))
    tests = list_tests(os.path.abspath(args.build), args.regex)
    if not tests:
        sys.exit("no tests listed; build the tree first")
    print(f"measuring {len(tests)} test processes, {jobs} at a time", flush=True)
    started = time.monotonic()
    results = []
    log = open(args.log, "w", encoding="utf-8") if args.log else None
    pool = ThreadPoolExecutor(max_workers=jobs)
    try:
        for future in as_completed([pool.submit(measure, t, args.timeout) for t in tests]):
            r = future.result()
            results.append(r)
            if log:
                log.write(f"{r['kb']} kB exit {r['code']} {r['seconds']:.1f} s {r['name']}\n")
                log.flush()
    except KeyboardInterrupt:
        print(f"stopped after {len(results)} of {len(tests)}")
        pool.shutdown(wait=False, cancel_futures=True)
    else:
        pool.shutdown()
    unmeasured = [r for r in results if r["kb"] is None]
    measured = sorted((r for r in results if r["kb"] is not None), key=lambda r: r["kb"], reverse=True)
    failed = [r for r in results if r["code"] != 0]
    print(f"done in {time.monotonic() - started:.0f} s; {len(failed)} test processes did not end with 0")
    print(f"largest peak resident memory (of {len(measured)}):")
    for r in measured[:args.top]:
        print(f"  {r['kb']:>10} kB  {r['name']}  (exit {r['code']}, {r['seconds']:.1f} s)")
    limit_kb = args.limit_mb * 1024
    over = [r for r in measured if r["kb"] > limit_kb]
    for r in over:
        print(f"OVER {args.limit_mb} MB: {r['kb']} kB  {r['name']}")
    for r in unmeasured:
        print(f"NOT MEASURED: {r['name']} (exit {r['code']})")
    for r in failed:
        print(f"exit {r['code']}: {r['name']}")
    return 1 if over or unmeasured else 0


if __name__ == "__main__":
    sys.exit(main())
