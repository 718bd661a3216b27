# SPDX-License-Identifier: Apache-2.0
"""One taggant scan spread over a Dask cluster.

The walk runs once, on the client, in the same order as the ``taggant``
program walks. Batches of paths go to the workers, each of which analyses its
files as :func:`taggant.analyze` does, under the client's trust: the client
reads the anchors, the anchor folder and the revocation files once, and the
workers build their analyzers from those bytes (a worker's own files and
environment play no part). Paths reach the workers absolute, resolved in the
client's folder, and are reported as the client spelt them. The client alone
writes the results, as
JSON Lines in walk order: a worker that dies mid-batch makes Dask run the
batch again elsewhere, and since nothing was written for it yet, no file is
lost or written twice. The client holds a bounded window of batches in
flight, never the whole run.

Command line::

    python3 -m taggant.distributed [--scheduler ADDRESS] -i ROOT... --json OUT
        [--anchor FILE]... [--anchor-tsa FILE]... [--revoked FILE]... [--batch N]
        [--keep-going] [--exit-code] [--sha256]

``-i``, ``--anchor``, ``--anchor-tsa`` and ``--revoked`` are repeatable, as
the program's: the inputs are scanned in the order given, and every anchor
file given is trusted.

Without ``--scheduler`` a LocalCluster with one worker process per core runs
the scan on this machine.

Where its options are those of ``taggant``, the command behaves as the
program does:

- Warnings go to standard error, as the program prints them: a file's own
  warnings, and with ``--keep-going`` one ``Warning: skipped "PATH": REASON``
  line per file or directory left out, which also makes the exit status 1.
- An error prints one ``Error: MESSAGE`` line on standard error and exits
  with status 1, never a traceback. A scheduler that does not answer is an
  error within 10 seconds.
- ``--exit-code``: 2 when any file had an INVALID taggant (even when files
  were skipped or an error ended the run), else 1 after an error or a
  skipped file, else 3 when a file had no taggant or was no PE image, or no
  file was analysed at all, else 0 (every file VALID).
- OUT is written to a temporary file in its folder, renamed over OUT when
  the scan is done; OUT is checked to be writable before the cluster is
  reached. A write that fails (a full disk, an I/O error) removes the
  temporary file, keeps any earlier OUT, and ends with ``Error: Failed to
  write JSON lines to OUT`` and status 1, whatever ``--exit-code`` says.
  ``--json -`` writes to standard output, whose failure is an error too. An
  OUT that is not a regular file (``/dev/null``, a pipe) is written in place.
- OUT is never an input: OUT that is the file given with ``-i`` is refused
  with an error before anything is written, and OUT (and its temporary
  file) inside the scanned tree is left out of the walk, both by device and
  inode.
- SIGINT (Ctrl-C) ends the run with status 130, SIGTERM with 143: the
  temporary file is removed, any earlier OUT is kept, and the local cluster
  is shut down. Its worker processes do not take the terminal's Ctrl-C; a
  Ctrl-C while that cluster starts (a second or two) is held until it is up,
  then ends the run the same way. A second signal during the shutdown ends
  the command at once.
"""

import collections
import hashlib
import os
import threading
import time

import taggant

__all__ = ["scan", "local_cluster", "main", "Verdicts"]

# Batches in flight per worker thread: enough to keep every worker busy while
# the client waits for the oldest batch, few enough to bound the client.
_WINDOW_PER_THREAD = 4

# Each task costs the scheduler, the client and the worker a fixed amount,
# whatever its size. On two cores, client and scheduler took about 190 us of
# processor time per file with tasks of 64 paths, about 115 us with 256
# (bench/python_bench.py); the window stays bounded either way.
_DEFAULT_BATCH = 256

class Verdicts:
    """What a scan wrote, counted as the ``taggant`` program counts it for ``--exit-code``."""

    def __init__(self):
        self.valid = 0
        self.invalid = 0
        self.unverified = 0  # no taggant, or no PE image
        self.skipped = 0

    def count(self, status):
        """One file, by the status it alone would give: 0 VALID, 2 INVALID, 3 neither."""
        if status == 0:
            self.valid += 1
        elif status == 2:
            self.invalid += 1
        else:
            self.unverified += 1

    def exit_status(self, failed, exit_code):
        """The program's exit status after the scan, ``failed`` when an error ended it."""
        return taggant._native.exit_status(valid=self.valid, invalid=self.invalid, unverified=self.unverified,
                                           skipped=self.skipped, failed=bool(failed), output_failed=False,
                                           by_verdict=bool(exit_code))


class _Trust:
    """A scan's trust as the client read it: the roots of each role as DER
    (the anchor files given, else the built-in roots with the client's
    system anchor folder) and the revocation files as (name, bytes). It
    travels to the workers as data, so that what they trust is the client's,
    whatever their own files and environment hold."""

    def __init__(self, signer_roots, tsa_roots, revocations):
        self.signer_roots = list(signer_roots)
        self.tsa_roots = list(tsa_roots)
        self.revocations = [tuple(pair) for pair in revocations]
        digest = hashlib.sha256()
        for group in (self.signer_roots, self.tsa_roots, [part for pair in self.revocations for part in pair]):
            digest.update(b"%d;" % len(group))
            for part in group:
                digest.update(b"%d:" % len(part))
                digest.update(part)
        self.key = digest.hexdigest()


def _read_trust(anchor, anchor_tsa, revoked):
    """The client's trust: files given (a path or a list of them) or the
    environment's, read and checked now; a bad file raises taggant.Error
    naming it, before anything reaches a worker."""

    def given(files):
        if files is None:
            return None
        if isinstance(files, (str, bytes, os.PathLike)):
            files = [files]
        return [taggant._fs_path(file) for file in files]

    signers, tsa, files = taggant._native.resolve_environment(given(anchor), given(anchor_tsa), given(revoked))
    return _Trust(*taggant._native.read_trust(signers, tsa, files or []))


def _hold(trust):
    """The trust as a task's result: sent to the scheduler once, fetched by
    each worker that needs it, and made again from the task should every
    worker holding it die."""
    return trust


# A worker process's analyzers, by the digest of the trust they were made
# from; the last few kept.
_WORKER_ANALYZERS = collections.OrderedDict()
_WORKER_ANALYZERS_KEPT = 4
_worker_lock = threading.Lock()


def _worker_analyzer(trust):
    with _worker_lock:
        analyzer = _WORKER_ANALYZERS.get(trust.key)
        if analyzer is None:
            analyzer = taggant._native.Analyzer(signer_roots=trust.signer_roots, tsa_roots=trust.tsa_roots,
                                                revocations=trust.revocations)
            _WORKER_ANALYZERS[trust.key] = analyzer
            while len(_WORKER_ANALYZERS) > _WORKER_ANALYZERS_KEPT:
                _WORKER_ANALYZERS.popitem(last=False)
        else:
            _WORKER_ANALYZERS.move_to_end(trust.key)
    return analyzer


def _analyze_batch(items, trust, folder, delay=0.0, sha256=False):
    """Runs on a worker: ("file", status, json_line, warnings) or ("error", path, message) per item.

    The walk hands over skipped entries (keep_going) as (path, reason) pairs;
    they pass through. A file that cannot be opened becomes an error too, so
    that the client decides, in walk order, whether it ends the run. Paths
    as the client spelt them, relative ones to ``folder``, the client's: the
    worker opens them there and reports them as spelt.
    """
    if delay:
        # Test hook: keeps the first batch running long enough to kill its worker.
        time.sleep(delay)
    analyze_report = _worker_analyzer(trust).analyze_report
    fsencode = os.fsencode
    folder = fsencode(folder)
    out = []
    for item in items:
        if isinstance(item, tuple):
            out.append(("error",) + item)
            continue
        name = fsencode(item)
        try:
            out.append(("file",) + analyze_report(os.path.join(folder, name), sha256, name))
        except taggant.Error as error:
            out.append(("error", item, str(error)))
    return out


def _batches(walks, size):
    """Batches of up to ``size`` items of the walks, one after the other,
    taken from them a batch at a time.

    When a walk ends in an error, the batch of the items before it comes
    first: those files are analysed and written before the error ends the
    scan.
    """
    batch = []
    for walk in walks:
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


def _file_id(path):
    """(device, inode) of an existing file, else None."""
    try:
        info = os.stat(path)
    except (OSError, ValueError):
        return None
    return info.st_dev, info.st_ino


def scan(client, root, out, *, anchor=None, anchor_tsa=None, revoked=None, batch=_DEFAULT_BATCH,
         keep_going=False, exclude=(), verdicts=None, warnings=None, sha256=False, _first_batch_delay=0.0):
    """Scans ROOT (a path, or a list of paths scanned in turn) on the cluster
    behind ``client`` and writes JSON Lines to ``out``.

    ``out`` is a text stream. Lines are written in walk order, as the batches
    complete, and are byte for byte those of ``taggant --json``. Returns the
    number of files written. A run-ending error (a file that cannot be
    opened, a directory that cannot be listed) raises :class:`taggant.Error`
    after every line before it has been written, as the ``taggant`` program
    does; with ``keep_going`` such a file is written as
    ``{"path": ..., "error": ...}`` and the scan goes on.

    ``anchor``, ``anchor_tsa`` and ``revoked`` are those of
    :func:`taggant.analyze` (``anchor`` and ``anchor_tsa`` may also be lists
    of files, all trusted), resolved and read here, with this process's
    folder and environment; the workers get their bytes, and build one
    analyzer per distinct trust. The files scanned are read by the workers:
    they belong on a shared mount, under the same absolute paths.

    ``exclude`` holds the (``st_dev``, ``st_ino``) pairs of files the walk
    leaves out wherever it meets them: the outputs of the run. ``verdicts`` (a
    :class:`Verdicts`) counts what was written. ``warnings`` (a binary
    stream) receives the program's warning lines: each file's, and one per
    skipped file; ``out`` is flushed before each, so that on a shared
    terminal they stand where the program prints them. ``sha256`` adds each
    file's SHA-256, as ``taggant --sha256`` does.
    """
    if batch < 1:
        raise ValueError("batch must be at least 1")
    roots = [root] if isinstance(root, (str, bytes, os.PathLike)) else list(root)
    roots = [taggant._fs_path(each) for each in roots]
    trust = client.submit(_hold, _read_trust(anchor, anchor_tsa, revoked), pure=False)
    folder = os.getcwd()
    threads = sum(client.nthreads().values()) or 1
    window = max(2, _WINDOW_PER_THREAD * threads)
    pending = collections.deque()
    written = 0

    def warn(text):
        out.flush()
        warnings.write(text)
        warnings.flush()

    def emit(future):
        nonlocal written
        for item in future.result():
            if item[0] == "file":
                _, status, line, notes = item
                if notes and warnings is not None:
                    warn(notes)
                out.write(line)
                out.write("\n")
                if verdicts is not None:
                    verdicts.count(status)
            elif keep_going:
                _, path, reason = item
                if warnings is not None:
                    warn(taggant._native.skipped_warning(os.fsencode(path), os.fsencode(reason)))
                out.write(taggant._skipped_line(path, reason))
                out.write("\n")
                if verdicts is not None:
                    verdicts.skipped += 1
            else:
                out.flush()
                raise taggant.Error(item[2])
            written += 1
        out.flush()

    walks = (taggant._walk(each, keep_going, set(exclude)) for each in roots)
    first = True
    try:
        for paths in _batches(walks, batch):
            delay = _first_batch_delay if first else 0.0
            first = False
            pending.append(client.submit(_analyze_batch, paths, trust, folder, delay, sha256,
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


def local_cluster(n_workers=None, **options):
    """A LocalCluster for a scan on this machine: one single-threaded worker
    process per core (``n_workers``, default all). Other keyword arguments go
    to LocalCluster.

    The workers' statistical profiler is off: it wakes every 10 ms to take
    the GIL and walk the analysing thread's stack, work that tells nothing
    about a scan whose time is spent in the native analysis.
    """
    import dask
    from distributed import LocalCluster

    with dask.config.set({"distributed.worker.profile.enabled": False}):
        return LocalCluster(**{"n_workers": n_workers or os.cpu_count() or 1, "threads_per_worker": 1,
                               "processes": True, "dashboard_address": None, **options})


def main(argv=None):
    """The command line (``python3 -m taggant.distributed``); returns the exit status."""
    from . import _distributed_command

    return _distributed_command.main(argv)


if __name__ == "__main__":
    # Run as the modules of their own names, which the workers import: the
    # tasks sent to them then go by reference to this module's functions,
    # not by value from __main__ with the locks of this process.
    import taggant._distributed_command as command

    command.run_as_program()
