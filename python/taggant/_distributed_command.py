# SPDX-License-Identifier: Apache-2.0
"""The command ``python3 -m taggant.distributed``: its options, its output
file, its signals and its exit status around :func:`taggant.distributed.scan`.
The module :mod:`taggant.distributed` describes what it does."""

import argparse
import logging
import os
import signal
import stat
import sys
import tempfile
import threading
import warnings

import taggant
from taggant.distributed import _DEFAULT_BATCH, Verdicts, _file_id, local_cluster, scan

# Seconds the command tries to reach a scheduler: Dask's default of 30 leaves
# a mistyped address looking like a hung scan. With the start of Python and
# Dask, a bad address is reported within 10 seconds.
_CONNECT_TIMEOUT = 5

# Seconds the shutdown of the client and the local cluster may take before
# the command gives up on it; the workers die with their nannies anyway.
_CLOSE_TIMEOUT = 5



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


def run_as_program():
    """``python3 -m taggant.distributed``: main(), then the process's exit."""
    # The command's process stays quiet after main() too: asyncio reports
    # the futures of a connection closed under load only when it collects
    # them, at exit.
    warnings.simplefilter("ignore")
    status = main()
    _QuietLogs().apply()
    sys.exit(status)
