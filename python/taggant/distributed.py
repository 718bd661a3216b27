# SPDX-License-Identifier: Apache-2.0
"""One taggant scan spread over a Dask cluster.

The walk runs once, on the client, in the same order as the ``taggant``
program walks. Batches of paths go to the workers, each of which analyses its
files with :func:`taggant.analyze`. The client alone writes the results, as
JSON Lines in walk order: a worker that dies mid-batch makes Dask run the
batch again elsewhere, and since nothing was written for it yet, no file is
lost or written twice. The client holds a bounded window of batches in
flight, never the whole run.

Command line::

    python3 -m taggant.distributed [--scheduler ADDRESS] -i ROOT --json OUT
        [--anchor FILE] [--anchor-tsa FILE] [--revoked FILE]... [--batch N] [--keep-going]

Without ``--scheduler`` a LocalCluster with one worker process per core runs
the scan on this machine.
"""

import argparse
import collections
import os
import sys
import time

import taggant

__all__ = ["scan", "local_cluster", "main"]

# Batches in flight per worker thread: enough to keep every worker busy while
# the client waits for the oldest batch, few enough to bound the client.
_WINDOW_PER_THREAD = 4

# Each task costs the scheduler, the client and the worker a fixed amount,
# whatever its size. On two cores, client and scheduler took about 190 us of
# processor time per file with tasks of 64 paths, about 115 us with 256
# (bench/python_bench.py); the window stays bounded either way.
_DEFAULT_BATCH = 256


def _analyze_batch(items, anchor, anchor_tsa, revoked, delay=0.0):
    """Runs on a worker: ("line", json_line) or ("error", (path, message)) per item.

    The walk hands over skipped entries (keep_going) as (path, reason) pairs;
    they pass through. A file that cannot be opened becomes an error too, so
    that the client decides, in walk order, whether it ends the run.
    """
    if delay:
        # Test hook: keeps the first batch running long enough to kill its worker.
        time.sleep(delay)
    # The anchors and revocation files once per batch: they are the same for
    # every file in it. The client resolved them: the worker's environment
    # plays no part.
    taggant._native.apply_trust(anchor, anchor_tsa, revoked)
    analyze_line = taggant._native.analyze_line
    out = []
    for item in items:
        if isinstance(item, tuple):
            out.append(("error", item))
            continue
        try:
            out.append(("line", analyze_line(item)))
        except taggant.Error as error:
            out.append(("error", (item, str(error))))
    return out


def _batches(walk, size):
    """Batches of up to ``size`` items of the walk, taken from it a batch at a time.

    When the walk ends in an error, the batch of the items before it comes
    first: those files are analysed and written before the error ends the
    scan.
    """
    batch = []
    while True:
        try:
            batch.extend(walk.take(size - len(batch)))
        except StopIteration:
            break
        except taggant.Error:
            if batch:
                yield batch
            raise
        if len(batch) == size:
            yield batch
            batch = []
    if batch:
        yield batch


def scan(client, root, out, *, anchor=None, anchor_tsa=None, revoked=None, batch=_DEFAULT_BATCH,
         keep_going=False, _first_batch_delay=0.0):
    """Scans ROOT on the cluster behind ``client`` and writes JSON Lines to ``out``.

    ``out`` is a text stream. Lines are written in walk order, as the batches
    complete, and are byte for byte those of ``taggant --json``. Returns the
    number of files written. A run-ending error (a file that cannot be
    opened, a directory that cannot be listed) raises :class:`taggant.Error`
    after every line before it has been written, as the ``taggant`` program
    does; with ``keep_going`` such a file is written as
    ``{"path": ..., "error": ...}`` and the scan goes on.

    ``anchor``, ``anchor_tsa`` and ``revoked`` are those of
    :func:`taggant.analyze`, resolved here, with this process's environment,
    and read by the workers under the same names (a shared mount). A worker
    process keeps the anchors and revocation files of its first scan.
    """
    if batch < 1:
        raise ValueError("batch must be at least 1")
    anchor, anchor_tsa, revoked = taggant._trust(anchor, anchor_tsa, revoked)
    revoked = revoked or []
    # A bad anchor or revocation file fails here, before anything is sent to
    # a worker.
    taggant._native.apply_trust(anchor, anchor_tsa, revoked)
    threads = sum(client.nthreads().values()) or 1
    window = max(2, _WINDOW_PER_THREAD * threads)
    pending = collections.deque()
    written = 0

    def emit(future):
        nonlocal written
        for kind, value in future.result():
            if kind == "line":
                out.write(value)
                out.write("\n")
                written += 1
            elif keep_going:
                out.write(taggant._skipped_line(*value))
                out.write("\n")
                written += 1
            else:
                out.flush()
                raise taggant.Error(value[1])
        out.flush()

    walk = taggant._walk(root, keep_going)
    first = True
    try:
        for paths in _batches(walk, batch):
            delay = _first_batch_delay if first else 0.0
            first = False
            pending.append(client.submit(_analyze_batch, paths, anchor, anchor_tsa, revoked, delay,
                                         pure=False, retries=3))
            while len(pending) >= window:
                emit(pending.popleft())
    except taggant.Error:
        # The walk itself failed at this place: what came before it is still
        # written, then the error ends the scan.
        while pending:
            emit(pending.popleft())
        raise
    while pending:
        emit(pending.popleft())
    return written


def local_cluster(n_workers=None):
    """A LocalCluster for a scan on this machine: one single-threaded worker
    process per core (``n_workers``, default all).

    The workers' statistical profiler is off: it wakes every 10 ms to take
    the GIL and walk the analysing thread's stack, work that tells nothing
    about a scan whose time is spent in the native analysis.
    """
    import dask
    from distributed import LocalCluster

    with dask.config.set({"distributed.worker.profile.enabled": False}):
        return LocalCluster(n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1,
                            processes=True, dashboard_address=None)


def _parse(argv):
    parser = argparse.ArgumentParser(
        prog="python3 -m taggant.distributed",
        description="Scan a file or directory tree for taggants on a Dask cluster and write JSON Lines.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a local cluster, one worker process per core)")
    parser.add_argument("-i", "--input", required=True, metavar="ROOT", help="file or directory to scan")
    parser.add_argument("--json", required=True, metavar="OUT", help="JSON Lines output file, - for standard output")
    parser.add_argument("--anchor", metavar="FILE", default=os.environ.get("TAGGANT_ANCHOR") or None,
                        help="trust this certificate as the taggant signers' root")
    parser.add_argument("--anchor-tsa", metavar="FILE", default=os.environ.get("TAGGANT_ANCHOR_TSA") or None,
                        help="trust this certificate as the time-stamping root")
    parser.add_argument("--revoked", metavar="FILE", action="append",
                        help="revocation list: a CRL (PEM or DER) or a list of SHA-256 thumbprints; "
                             "repeatable (default: TAGGANT_REVOKED, files separated by ':')")
    parser.add_argument("--batch", type=int, default=_DEFAULT_BATCH, metavar="N",
                        help="paths per task (default %d)" % _DEFAULT_BATCH)
    parser.add_argument("--keep-going", action="store_true",
                        help="report files that cannot be read and go on")
    return parser.parse_args(argv)


def main(argv=None):
    args = _parse(argv)
    from distributed import Client

    out = sys.stdout if args.json == "-" else open(args.json, "w", encoding="utf-8", newline="\n")
    try:
        if args.scheduler:
            client = Client(args.scheduler)
            cluster = None
        else:
            cluster = local_cluster()
            client = Client(cluster)
        try:
            scan(client, args.input, out, anchor=args.anchor, anchor_tsa=args.anchor_tsa,
                 revoked=args.revoked, batch=args.batch, keep_going=args.keep_going)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    except taggant.Error as error:
        print("Error: " + str(error), file=sys.stderr)
        return 1
    finally:
        if out is not sys.stdout:
            out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
