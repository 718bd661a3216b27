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

import argparse
import collections
import hashlib
import logging
import os
import signal
import stat
import sys
import tempfile
import threading
import time
import warnings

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

# Seconds the command tries to reach a scheduler: Dask's default of 30 leaves
# a mistyped address looking like a hung scan. With the start of Python and
# Dask, a bad address is reported within 10 seconds.
_CONNECT_TIMEOUT = 5

# Seconds the shutdown of the client and the local cluster may take before
# the command gives up on it; the workers die with their nannies anyway.
_CLOSE_TIMEOUT = 5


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
        if not exit_code:
            return 1 if failed or self.skipped else 0
        # An INVALID taggant is the finding a caller must not miss, whatever
        # else went wrong around it.
        if self.invalid:
            return 2
        if failed or self.skipped:
            return 1
        if self.unverified or not self.valid:
            return 3
        return 0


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

    def anchors(given, variable):
        if given is None:
            given = os.environ.get(variable) or None
        if given is None:
            return []
        if isinstance(given, (str, bytes, os.PathLike)):
            given = [given]
        return [taggant._fs_path(file) for file in given]

    files = [taggant._fs_path(file) for file in taggant._revoked(revoked) or ()]
    return _Trust(*taggant._native.read_trust(anchors(anchor, "TAGGANT_ANCHOR"),
                                              anchors(anchor_tsa, "TAGGANT_ANCHOR_TSA"), files))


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


# --- the command ------------------------------------------------------------

class _UsageError(Exception):
    pass


class _WriteFailed(Exception):
    """The output could not be written: ends the run with status 1."""


class _Stopped(BaseException):
    """A signal ends the run. Not an Exception, so that no handler on the way
    (Dask's included) takes it for an error it can deal with."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise _UsageError(message)


class _CheckedStream:
    """A stream of UTF-8 text, whatever the locale, whose failures are write
    failures, told apart from the cluster's own OSErrors."""

    def __init__(self, stream):
        self._stream = stream

    def write(self, text):
        try:
            return self._stream.write(text.encode("utf-8"))
        except OSError as error:
            raise _WriteFailed() from error

    def flush(self):
        try:
            self._stream.flush()
        except OSError as error:
            raise _WriteFailed() from error


class _Output:
    """Where --json goes: standard output, a file that is not a regular file
    (written in place), or a temporary file beside the target that commit()
    renames over it."""

    def __init__(self, name):
        self.name = name
        self.label = "on standard output" if name == "-" else "to " + name
        self.ids = set()  # (device, inode) of what this run writes
        self.stream = None
        self._temp = None
        self._target = None
        self._file = None

    def open(self):
        """Checks the output can be written and opens it; a signal meanwhile
        leaves nothing that discard() does not remove."""
        name = self.name
        if name == "-":
            sys.stdout.flush()
            self.stream = _CheckedStream(sys.stdout.buffer)
            info = os.fstat(sys.stdout.fileno())
            if stat.S_ISREG(info.st_mode):
                self.ids.add((info.st_dev, info.st_ino))
            return
        try:
            self._open(name)
        except OSError as error:
            self.discard()
            raise taggant.Error("Failed to create JSON file " + name) from error
        self.stream = _CheckedStream(self._file)

    def _open(self, name):
        # Through a link to the file it names, as opening it for writing
        # would go.
        target = os.path.realpath(name)
        try:
            info = os.stat(target)
        except FileNotFoundError:
            info = None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(21, os.strerror(21))
        if info is not None and not stat.S_ISREG(info.st_mode):
            self._file = open(name, "wb")
            return
        # A file this process may not write stays as it is, although the
        # folder would let a new one take its name.
        if info is not None and not os.access(target, os.W_OK):
            raise PermissionError(13, os.strerror(13))
        folder, base = os.path.split(target)
        fd, self._temp = tempfile.mkstemp(prefix="." + base + ".", suffix=".tmp", dir=folder)
        self._target = target
        if info is not None:
            self.ids.add((info.st_dev, info.st_ino))
            # The file replaced keeps its permissions and, where this process
            # may give it, its owner.
            os.fchmod(fd, stat.S_IMODE(info.st_mode))
            try:
                os.fchown(fd, info.st_uid, info.st_gid)
            except PermissionError:
                pass
        else:
            mask = os.umask(0)
            os.umask(mask)
            os.fchmod(fd, 0o666 & ~mask)
        self._file = os.fdopen(fd, "wb")
        info = os.fstat(fd)
        self.ids.add((info.st_dev, info.st_ino))

    def commit(self):
        """Everything written reaches the target, or _WriteFailed."""
        try:
            if self._file is None:
                sys.stdout.buffer.flush()
                return
            self._file.flush()
            if self._temp is not None:
                os.fsync(self._file.fileno())
            self._file.close()
            if self._temp is not None:
                os.replace(self._temp, self._target)
                self._temp = None
        except OSError as error:
            raise _WriteFailed() from error

    def discard(self):
        """Removes the temporary file; an earlier target stays as it was."""
        if self._file is not None:
            try:
                self._file.close()
            except OSError:
                pass
        if self._temp is not None:
            try:
                os.unlink(self._temp)
            except OSError:
                pass
            self._temp = None


def _parse(argv):
    parser = _Parser(
        prog="python3 -m taggant.distributed",
        description="Scan a file or directory tree for taggants on a Dask cluster and write JSON Lines.")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler (default: a local cluster, one worker process "
                             "per core); one that does not answer within %d s is an error" % _CONNECT_TIMEOUT)
    parser.add_argument("-i", "--input", required=True, action="append", metavar="ROOT",
                        help="file or directory to scan; repeatable, scanned in the order given")
    parser.add_argument("--json", required=True, metavar="OUT",
                        help="JSON Lines output file, - for standard output; written to a temporary file "
                             "renamed over OUT at the end")
    parser.add_argument("--anchor", metavar="FILE", action="append",
                        help="trust this file's certificates as the taggant signers' roots; repeatable "
                             "(default: TAGGANT_ANCHOR, else the built-in roots and the system anchor folder)")
    parser.add_argument("--anchor-tsa", metavar="FILE", action="append",
                        help="trust this file's certificates as the time-stamping roots; repeatable "
                             "(default: TAGGANT_ANCHOR_TSA, else the built-in roots and the system anchor folder)")
    parser.add_argument("--revoked", metavar="FILE", action="append",
                        help="revocation list: a CRL (PEM or DER) or a list of SHA-256 thumbprints; "
                             "repeatable (default: TAGGANT_REVOKED, files separated by ':')")
    parser.add_argument("--batch", type=int, default=_DEFAULT_BATCH, metavar="N",
                        help="paths per task (default %d)" % _DEFAULT_BATCH)
    parser.add_argument("--keep-going", action="store_true",
                        help="skip a file or directory that cannot be read, with a warning, instead of "
                             "stopping; exit status 1 when any was skipped")
    parser.add_argument("--sha256", action="store_true",
                        help="add each file's SHA-256 to the JSON lines")
    parser.add_argument("--exit-code", action="store_true",
                        help="exit status by verdict: 2 any INVALID, else 1 after an error or a skipped file, "
                             "else 3 when a file had no taggant or was no PE image or none was analysed, "
                             "else 0 (all VALID)")
    # "--s" abbreviated "--scheduler" before "--sha256" existed; it still
    # does. Only up to "--", after which nothing is an option.
    argv = list(sys.argv[1:] if argv is None else argv)
    for k, argument in enumerate(argv):
        if argument == "--":
            break
        if argument == "--s" or argument.startswith("--s="):
            argv[k] = "--scheduler" + argument[3:]
    return parser.parse_args(argv)


def _print_error(message):
    """One line, made console-safe as the program makes its messages."""
    text = b"Error: " + taggant._native.console_safe(os.fsencode(message)) + b"\n"
    try:
        sys.stderr.flush()
        sys.stderr.buffer.write(text)
        sys.stderr.buffer.flush()
    except (OSError, ValueError):
        pass


def _describe(error):
    text = str(error)
    return text if text else type(error).__name__


class _Signals:
    """SIGINT and SIGTERM end the run by raising _Stopped in the main thread;
    a second one, while the run shuts down, ends the process at once."""

    _SIGNALS = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.output = None
        self.status = None
        self._previous = {}

    def __enter__(self):
        try:
            for number in self._SIGNALS:
                self._previous[number] = signal.signal(number, self._first)
        except ValueError:
            # Not the main thread: signals stay with whoever handles them.
            self._previous.clear()
        return self

    def __exit__(self, *exc):
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        return False

    def _first(self, number, frame):
        self.status = 128 + number
        for other in self._previous:
            signal.signal(other, self._again)
        raise _Stopped(self.status)

    def _again(self, number, frame):
        if self.output is not None:
            self.output.discard()
        os._exit(self.status or 128 + number)


def _connect(args, quiet):
    """The client, and the local cluster when the command made one."""
    from distributed import Client

    # Importing Dask set its loggers' levels and handlers from its
    # configuration: quiet them again.
    quiet.apply()
    if args.scheduler:
        return Client(args.scheduler, timeout=_CONNECT_TIMEOUT), None
    import dask

    # The workers log from processes of their own, set up before any option
    # of ours reaches them: the environment they are spawned with quiets
    # them.
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", None) or {})
    environ["DASK_LOGGING__DISTRIBUTED"] = "critical"
    environ["PYTHONWARNINGS"] = "ignore"
    # The worker processes share the terminal's process group, so Ctrl-C
    # reaches them too; until their preload ignores it, one would die of it
    # with a traceback. The cluster is started with SIGINT blocked: its
    # threads and processes inherit the mask, so the workers never take it,
    # and a Ctrl-C meanwhile stays pending for this process, which takes it
    # when it unblocks the signal, once the cluster is up. SIGTERM is taken
    # at once.
    hold = threading.current_thread() is threading.main_thread()  # else signals are not ours
    if hold:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
            cluster = local_cluster(silence_logs=logging.CRITICAL, preload=["taggant._local_worker"])
    except BaseException:
        if hold:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        raise
    try:
        quiet.apply()
        if hold:
            # A Ctrl-C held during the start raises _Stopped here.
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        return Client(cluster, timeout=_CONNECT_TIMEOUT), cluster
    except BaseException:
        _close(None, cluster)
        raise


def _close(client, cluster):
    for closing in (client, cluster):
        if closing is not None:
            try:
                closing.close(timeout=_CLOSE_TIMEOUT)
            except Exception:
                pass


def _run(args, signals, verdicts, quiet):
    """The scan with its output; returns the exit status."""
    output = signals.output = _Output(args.json)
    output.open()
    for root in args.input:
        root_id = _file_id(root)
        if root_id is not None and root_id in output.ids and not os.path.isdir(root):
            raise taggant.Error("The JSON file %s is the input file %s" % (args.json, root))
    client = cluster = None
    failed = False
    try:
        client, cluster = _connect(args, quiet)
        try:
            scan(client, args.input, output.stream, anchor=args.anchor, anchor_tsa=args.anchor_tsa,
                 revoked=args.revoked, batch=args.batch, keep_going=args.keep_going, exclude=output.ids,
                 verdicts=verdicts, warnings=sys.stderr.buffer, sha256=args.sha256)
        except taggant.Error as error:
            # The program's own run-ending error: the lines before it stay.
            failed = error
    finally:
        _close(client, cluster)
    output.commit()
    if failed:
        _print_error(_describe(failed))
    return verdicts.exit_status(bool(failed), args.exit_code)


_QUIET_LOGGERS = ("distributed", "tornado", "asyncio")


class _QuietLogs:
    """The loggers of Dask and of the libraries under it, silenced: every
    one of ``distributed.*`` (Dask gives some, such as ``distributed.client``,
    levels and handlers of their own, which the parent's level does not
    reach), ``tornado.*`` and ``asyncio``. apply() again after an import
    that configures them; restore() gives each its level back."""

    def __init__(self):
        self._levels = {}

    def apply(self):
        names = set(logging.root.manager.loggerDict) | set(_QUIET_LOGGERS)
        for name in names:
            if name.split(".", 1)[0] in _QUIET_LOGGERS:
                logger = logging.getLogger(name)
                if name not in self._levels:
                    self._levels[name] = logger.level
                logger.setLevel(logging.CRITICAL + 1)

    def restore(self):
        for name, level in self._levels.items():
            logging.getLogger(name).setLevel(level)


def main(argv=None):
    """The command line; returns the exit status."""
    try:
        args = _parse(argv)
    except _UsageError as error:
        _print_error(str(error))
        return 1
    if args.batch < 1:
        _print_error("--batch must be at least 1")
        return 1
    # The run's one voice on standard error is its Error and Warning lines:
    # not Dask's logs, nor the warnings of the libraries under it (a port
    # taken by another cluster's HTTP server, deprecations).
    quiet = _QuietLogs()
    quiet.apply()
    verdicts = Verdicts()
    with _Signals() as signals, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return _run(args, signals, verdicts, quiet)
        except _Stopped as stopped:
            return stopped.status
        except _WriteFailed:
            _print_error("Failed to write JSON lines %s" % signals.output.label)
            if signals.output.name == "-":
                # What could not be written is still buffered: Python's
                # flush at exit would fail again, with a message of its own.
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, sys.stdout.fileno())
                os.close(null)
            return 1
        except Exception as error:
            _print_error(_describe(error))
            return verdicts.exit_status(True, args.exit_code)
        finally:
            if signals.output is not None:
                signals.output.discard()
            quiet.restore()


if __name__ == "__main__":
    # The command's process stays quiet after main() too: asyncio reports
    # the futures of a connection closed under load only when it collects
    # them, at exit.
    # Run as the module of its own name, which the workers import: the
    # tasks sent to them then go by reference to its functions, not by value
    # from __main__ with the locks of this process.
    import taggant.distributed as command

    warnings.simplefilter("ignore")
    status = command.main()
    command._QuietLogs().apply()
    sys.exit(status)
