#!/usr/bin/python3
"""Start-up cost of the analyzer, paired with its yardstick in one run.

    /usr/bin/python3 bench/startup_bench.py [--build build] [--baseline DIR]
        [--rounds 15] [--runs 10]

Times, round after round and in a new order each round, every command below
run --runs times back to back (one warm-up run first), each run a process of
its own; per run the wall clock and the processor time (user + system, from
wait4, to the microsecond) are taken. Printed per command: the median of the
runs, and per round the ratio of the analyzer's processor time to the
yardstick's. The commands:

  - `taggant -s -i small.txt`: one small untagged file (2,700 bytes of
    text), against `openssl sha256 small.txt`, goal 1.2 at most;
  - `taggant -b -p -c --anchor ... -i timestamped-hash-map.exe`: one
    taggant file with a time stamp and a hash map (the demo file, made by
    scripts/make-demo-files.sh with this build's taggant-sign), goal 12 ms;
  - `taggant --version`, loading and leaving alone;
  - with --baseline, the same three with the taggant of that build directory
    (or that program), after checking that it prints the same bytes.

A loaded machine stretches the wall clock far more than the processor time:
the load average is printed before and after.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv):
    """(wall ms, processor ms) of one run; output to /dev/null."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        process = subprocess.Popen(argv, stdout=null, stderr=null)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode not in (0, 2, 3):
        sys.exit(f"startup_bench: {argv} failed with status {process.returncode}")
    return wall * 1e3, (usage.ru_utime + usage.ru_stime) * 1e3


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def machine():
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} online processors"


def program_of(path):
    return path if os.path.isfile(path) else os.path.join(path, "bin", "taggant")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--baseline", help="another build directory or taggant program")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    taggant = program_of(args.build)
    sign = os.path.join(args.build, "bin", "taggant-sign")
    for program in (taggant, sign):
        if not os.access(program, os.X_OK):
            sys.exit(f"startup_bench: {program} is missing; build the targets taggant taggant-sign")
    openssl = shutil.which("openssl")
    if openssl is None:
        sys.exit("startup_bench: the openssl command is missing")

    work = tempfile.mkdtemp(prefix="taggant-startup-")
    try:
        subprocess.run(["bash", os.path.join(root, "scripts", "make-demo-files.sh"), sign, work],
                       check=True, stdout=subprocess.DEVNULL)
        small = os.path.join(work, "small.txt")
        rng = random.Random(34)
        with open(small, "w") as out:
            for _ in range(36):
                out.write("".join(rng.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(74)) + "\n")
        tagged = os.path.join(work, "files", "timestamped-hash-map.exe")
        anchors = ["--anchor", os.path.join(work, "pki", "root.pem"),
                   "--anchor-tsa", os.path.join(work, "pki", "tsa-root.pem")]

        def commands_of(name, program):
            return [
                (f"{name} -s -i small.txt", [program, "-s", "-i", small]),
                (f"{name} -b -p -c (taggant file)", [program, "-b", "-p", "-c", *anchors, "-i", tagged]),
                (f"{name} --version", [program, "--version"]),
            ]

        commands = [("openssl sha256 small.txt", [openssl, "sha256", small])]
        commands += commands_of("taggant", taggant)
        if args.baseline:
            baseline = program_of(args.baseline)
            for _, argv in commands_of("", baseline)[:2]:
                new = [taggant] + argv[1:]
                if subprocess.run(argv, capture_output=True).stdout != subprocess.run(new, capture_output=True).stdout:
                    sys.exit(f"startup_bench: {baseline} prints otherwise than {taggant}: {argv[1:]}")
            commands += commands_of("baseline", baseline)

        print(f"machine: {machine()}")
        print(f"load average before: {load_average()}")
        print(f"{args.rounds} rounds of {args.runs} runs per command, order shuffled each round")
        walls = {name: [] for name, _ in commands}
        cpus = {name: [] for name, _ in commands}
        ratios = {name: [] for name, _ in commands}
        for round_number in range(args.rounds):
            order = list(commands)
            random.Random(round_number).shuffle(order)
            round_cpu = {}
            for name, argv in order:
                run_once(argv)  # warm-up: page cache, dynamic loader cache
                samples = [run_once(argv) for _ in range(args.runs)]
                walls[name] += [wall for wall, _ in samples]
                cpus[name] += [cpu for _, cpu in samples]
                round_cpu[name] = statistics.median(cpu for _, cpu in samples)
            for name, _ in commands:
                ratios[name].append(round_cpu[name] / round_cpu["openssl sha256 small.txt"])
        print(f"load average after: {load_average()}")
        print()
        print(f"{'command':<40} {'wall ms':>8} {'cpu ms':>8}   cpu / openssl per round (median, min-max)")
        for name, _ in commands:
            r = ratios[name]
            print(f"{name:<40} {statistics.median(walls[name]):8.2f} {statistics.median(cpus[name]):8.2f}"
                  f"   {statistics.median(r):.2f} ({min(r):.2f}-{max(r):.2f})")
        print()
        print("goals: `taggant -s -i small.txt` at most 1.2 x `openssl sha256`; the taggant file at most 12 ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
