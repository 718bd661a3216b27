#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The Python module against the taggant program, in one run.

    /usr/bin/python3 bench/python_bench.py [--build DIR] [--files N] [--calls N] [--rounds N] [--processor K]

1. Per-file cost: ``taggant.analyze_bytes`` called again and again on one
   taggant file held in memory (and ``taggant.analyze`` on its path), against
   the taggant program's own per-file cost: ``taggant -j 1`` over a tree of N
   copies of that file, divided by N. Both are measured in processor seconds
   (user + system), which a shared machine disturbs far less than the wall
   clock, in alternating rounds on one processor, the best round of each.
   Goal: analyze_bytes within 10% of the program.
2. Throughput: ``taggant.distributed.scan`` on a LocalCluster of one worker
   process per core against ``taggant -j <cores> --json``, on the same tree,
   wall clock, the best of a few alternating rounds. The cluster is started
   once, before the rounds (its start-up is printed on its own). Goal: the
   Dask scan at 70% of the program's files per second or more.

The tree is made of the demo files (scripts/make-demo-files.sh with this
build's taggant-sign): a taggant file with a time stamp and a hash map,
copied into folders of 500. Files come from the page cache (each tree is
scanned once before it is timed).
"""

import argparse
import io
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_average():
    return "load average: %.2f %.2f %.2f" % os.getloadavg()


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_program(command):
    """Wall and processor seconds of one run of the program."""
    cpu = children_cpu()
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start, children_cpu() - cpu


def make_tree(sign, work, files):
    demo = work / "demo"
    subprocess.run(["bash", str(ROOT / "scripts/make-demo-files.sh"), sign, str(demo)], check=True,
                   stdout=subprocess.DEVNULL)
    source = demo / "files/timestamped-hash-map.exe"
    tree = work / "tree"
    for n in range(files):
        folder = tree / ("d%d" % (n // 500))
        if n % 500 == 0:
            folder.mkdir(parents=True)
        shutil.copyfile(source, folder / ("f%d.exe" % n))
    return demo, source, tree


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build directory (default: build)")
    parser.add_argument("--files", type=int, default=4000, help="files in the tree (default 4000)")
    parser.add_argument("--calls", type=int, default=4000, help="analyze_bytes calls (default 4000)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds of each kind (default 5)")
    parser.add_argument("--processor", type=int, default=None,
                        help="the processor of the per-file rounds (default: the highest this process may use)")
    parser.add_argument("--batch", type=int, default=256, help="paths per Dask task (default 256, as the module's)")
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    program = build / "bin/taggant"
    sign = build / "bin/taggant-sign"
    sys.path.insert(0, str(build / "python"))
    import taggant
    import taggant.distributed
    from distributed import Client

    cores = os.cpu_count() or 1
    cpu_name = ""
    try:
        for line in open("/proc/cpuinfo", encoding="utf-8"):
            if line.startswith("model name"):
                cpu_name = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    print("machine: %s, %d online processors" % (cpu_name or "unknown", cores))
    print(load_average())

    with tempfile.TemporaryDirectory(prefix="taggant-python-bench-") as scratch:
        work = pathlib.Path(scratch)
        demo, source, tree = make_tree(str(sign), work, args.files)
        anchor, anchor_tsa = str(demo / "pki/root.pem"), str(demo / "pki/tsa-root.pem")
        anchors = ["--anchor", anchor, "--anchor-tsa", anchor_tsa]
        data = source.read_bytes()
        first = taggant.analyze_bytes(data, anchor=anchor, anchor_tsa=anchor_tsa)
        if not (first["taggant"] and first["taggant"]["valid"]):
            sys.exit("python_bench: the demo file does not verify: %r" % first)
        print("file: %s, %d bytes, VALID; tree: %d copies" % (source.name, len(data), args.files))

        # --- 1. per-file cost -------------------------------------------
        cli = [str(program), *anchors, "-j", "1", "-i", str(tree), "-s", "-r", str(work / "report.xml")]
        run_program(cli)  # the page cache
        def per_call(function, argument):
            start = time.process_time()
            for _ in range(args.calls):
                function(argument)
            return (time.process_time() - start) / args.calls

        # Both on one processor: the processors of a virtual machine differ
        # (here one ran the same program a third slower than the other), and
        # the scheduler would otherwise hand each run whichever it liked.
        # Rounds alternate between the three, so that each sees the machine
        # in the same states; the best round of each counts.
        allowed = os.sched_getaffinity(0)
        processor = args.processor if args.processor is not None else max(allowed)
        os.sched_setaffinity(0, {processor})
        cli_runs, bytes_runs, path_runs = [], [], []
        try:
            for _ in range(args.rounds):
                cli_runs.append(run_program(cli)[1] / args.files)
                bytes_runs.append(per_call(taggant.analyze_bytes, data))
                path_runs.append(per_call(taggant.analyze, str(source)))
        finally:
            os.sched_setaffinity(0, allowed)
        cli_cpu, bytes_cpu, path_cpu = min(cli_runs), min(bytes_runs), min(path_runs)
        ratios = [b / c for b, c in zip(bytes_runs, cli_runs)]
        print()
        print("per-file processor time (best of %d, all on processor %d)" % (args.rounds, processor))
        print("  taggant -j 1 (XML report)  %8.1f us" % (cli_cpu * 1e6))
        print("  taggant.analyze_bytes      %8.1f us   %.2f of the program (goal: 1.10 at most)"
              % (bytes_cpu * 1e6, bytes_cpu / cli_cpu))
        print("  taggant.analyze (path)     %8.1f us   %.2f of the program" % (path_cpu * 1e6, path_cpu / cli_cpu))
        print("  analyze_bytes against the program, round by round: %s (the program: %s us)"
              % (", ".join("%.2f" % ratio for ratio in ratios), ", ".join("%.0f" % (c * 1e6) for c in cli_runs)))

        # --- 2. throughput ------------------------------------------------
        json_cli = [str(program), *anchors, "-j", str(cores), "-i", str(tree), "--json", str(work / "out.jsonl")]
        start = time.perf_counter()
        cluster = taggant.distributed.local_cluster(cores)
        client = Client(cluster)
        started = time.perf_counter() - start
        try:
            def workers_cpu():
                def own():
                    import resource as r
                    usage = r.getrusage(r.RUSAGE_SELF)
                    return usage.ru_utime + usage.ru_stime
                return sum(client.run(own).values())

            dask_cpu = {}

            def dask_scan():
                out = io.StringIO()
                workers = workers_cpu()
                mine = time.process_time()
                begin = time.perf_counter()
                taggant.distributed.scan(client, str(tree), out, anchor=anchor, anchor_tsa=anchor_tsa,
                                         batch=args.batch)
                wall = time.perf_counter() - begin
                # Where the processor time goes: the client (with the
                # scheduler, which a LocalCluster runs in this process) and
                # the workers.
                spent = (time.process_time() - mine, workers_cpu() - workers)
                if wall <= min(dask_cpu, default=wall):
                    dask_cpu[wall] = spent
                return wall, out.getvalue()

            run_program(json_cli)
            _, lines = dask_scan()  # warms the workers (module import, anchors)
            if lines.encode("utf-8") != (work / "out.jsonl").read_bytes():
                sys.exit("python_bench: the Dask scan's JSON Lines differ from the program's")
            cli_wall, dask_wall, cli_cpu_runs = [], [], []
            for _ in range(args.rounds):
                wall, cpu = run_program(json_cli)
                cli_wall.append(wall)
                cli_cpu_runs.append(cpu)
                dask_wall.append(dask_scan()[0])
        finally:
            client.close()
            cluster.close()
        cli_rate = args.files / min(cli_wall)
        dask_rate = args.files / min(dask_wall)
        print()
        print("scan of %d files, wall clock (best of %d), JSON Lines" % (args.files, args.rounds))
        print("  taggant -j %d               %8.0f files/s" % (cores, cli_rate))
        print("  Dask, %d worker processes   %8.0f files/s   %.2f of the program (goal: 0.70 at least)"
              % (cores, dask_rate, dask_rate / cli_rate))
        client_cpu, worker_cpu = dask_cpu[min(dask_cpu)]
        cli_scan_cpu = min(cli_cpu_runs)
        print("  processor time per file: taggant -j %d %.1f us; Dask %.1f us (client and scheduler %.1f, workers %.1f)"
              % (cores, cli_scan_cpu / args.files * 1e6, (client_cpu + worker_cpu) / args.files * 1e6,
                 client_cpu / args.files * 1e6, worker_cpu / args.files * 1e6))
        # With every core busy in both runs, the speed ratio is the ratio of
        # processor time per file: a figure the other users of a shared
        # machine disturb much less than the wall clock.
        print("  Dask at %.2f of the program by processor time (all cores busy in both)"
              % (cli_scan_cpu / (client_cpu + worker_cpu)))
        print("  (LocalCluster start-up %.1f s, not counted; batch %d)" % (started, args.batch))
    print()
    print(load_average())


if __name__ == "__main__":
    main()
