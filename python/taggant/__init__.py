# SPDX-License-Identifier: Apache-2.0
"""Taggant analysis of Windows PE files.

A taggant is the signed marker a packer places in the files it produces. This
module runs the analyzer of the ``taggant`` program in-process: every result
is the same object that ``taggant --json`` writes as one JSON line, as a dict.

    >>> import taggant
    >>> result = taggant.analyze("setup.exe")
    >>> result["valid_pe"], result["taggant"] and result["taggant"]["valid"]

Functions:

- :func:`analyze` -- one file by path.
- :func:`analyze_bytes` -- a file already in memory, with no temporary file.
- :func:`scan` -- a file or a directory tree, in the ``taggant`` program's
  walk order, analysed on all processors.
- :class:`Analyzer` -- the same three as methods, under trust fixed once.

For a scan that spans a Dask cluster see :mod:`taggant.distributed`.

Trust anchors: ``anchor`` names a certificate file (PEM or DER) trusted as the
taggant signers' root, ``anchor_tsa`` one trusted as the time-stamping root;
``None`` falls back to the environment variables ``TAGGANT_ANCHOR`` and
``TAGGANT_ANCHOR_TSA``, then to the roots built into the library together
with the certificates of the system anchor folder of the role
(``/etc/taggant/anchors/signers/`` and ``.../tsa/``, or the folder that
``TAGGANT_ANCHOR_DIR`` names), as the ``taggant`` program does.

Revoked licences: ``revoked`` names a revocation file (a CRL in PEM or DER, or
a list of SHA-256 certificate thumbprints, as ``taggant --revoked`` reads
them), or a list of such files; ``None`` falls back to ``TAGGANT_REVOKED``
(files separated by ``:``). With revocation files, each result's ``taggant``
object carries ``revoked`` (and ``revoked_later``) as in ``taggant --revoked
... --json``.

An :class:`Analyzer` reads and checks its anchor and revocation files once,
when it is made (a bad file raises :class:`Error` naming it), and analyses
every later file under them: a certificate added to a system anchor folder
later counts for new :class:`Analyzer` objects, not for those already made.
Analyzers are independent: several with different roots work side by side,
from any number of threads. The functions above answer as a fresh
:class:`Analyzer` made at the time of the call would: they keep an analyzer
only while what it read is unchanged (the files by absolute path, device,
inode, size and times, the system anchor folder and its entries, the
environment's variables), and make a new one otherwise.

Paths may be str, bytes or any path-like object, as :func:`os.fsencode`
takes them; one holding a NUL byte raises :class:`ValueError`, as
:func:`open` does. A file that cannot be read raises :class:`FileError`, an
:class:`OSError` with ``errno``, ``strerror`` and ``filename``, of the
standard subclass of its errno as well (``except FileNotFoundError`` catches
a missing file).

The native code runs without the GIL, so Python threads analyse in parallel.
"""

import collections as _collections
import json as _json
import operator as _operator
import os as _os
import threading as _threading

__all__ = ["Analyzer", "analyze", "analyze_bytes", "scan", "Error", "FileError", "AnchorError", "RevocationError",
           "InternalError", "__version__"]


class Error(Exception):
    """An analysis could not run: a bad anchor file, or a run-ending error."""


class FileError(Error, OSError):
    """A file or directory could not be opened, listed or read.

    An :class:`OSError` with ``errno``, ``strerror`` and ``filename``; the
    one raised is also of the standard subclass of its errno
    (:class:`FileNotFoundError`, :class:`PermissionError`...). ``str()`` is
    the message the ``taggant`` program prints.
    """

    def __str__(self):
        message = self.__dict__.get("_message")
        return OSError.__str__(self) if message is None else message

    def __reduce__(self):
        return _file_error, (self.errno, self.filename, str(self))


class AnchorError(Error):
    """A trust anchor could not be read or is no certificate."""


class RevocationError(Error):
    """A revocation file could not be read or parsed."""


class InternalError(Error):
    """A fault of the library itself, never of the file analysed: memory
    exhausted, or a broken invariant."""


_FILE_ERRORS = {}


def _file_error(number, filename, message):
    """The FileError of an errno: of the standard OSError subclass of that
    errno too, so that ``except FileNotFoundError`` matches as it does for
    open(). Called by the native code."""
    base = OSError if number is None else type(OSError(number, ""))
    cls = FileError
    if base is not OSError:
        cls = _FILE_ERRORS.get(base)
        if cls is None:
            cls = _FILE_ERRORS.setdefault(base, type(base.__name__, (FileError, base), {"__module__": __name__}))
    if filename is not None:
        filename = _os.fsdecode(filename)
    error = cls(number, None if number is None else _os.strerror(number), filename)
    error._message = message
    return error


from . import _native  # noqa: E402  (the native code raises the classes above)

__version__ = _native.version


def _fs_path(path):
    """A path as the file system takes it: bytes, from str, bytes or any
    path-like as os.fsencode takes them. A NUL inside would end the name
    early in the native code, which would then name another file: refused as
    open() refuses it."""
    encoded = _os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte")
    return encoded


def _given(anchor, from_environment):
    """The anchor file given, else the one the environment names; None
    leaves the role to the built-in roots and the system anchor folder."""
    if anchor is None:
        return _os.fsdecode(from_environment[0]) if from_environment else None
    _fs_path(anchor)
    return _os.fspath(anchor)


def _trust(anchor, anchor_tsa, revoked):
    """The anchors and revocation files asked for, with the environment's
    defaults applied by the program's own rules (the native code's)."""
    if isinstance(revoked, (str, bytes, _os.PathLike)):
        revoked = [revoked]
    if revoked is not None:
        revoked = [_fs_path(file) for file in revoked]
    signers, tsa, files = _native.resolve_environment(None if anchor is None else [],
                                                      None if anchor_tsa is None else [], revoked)
    files = None if files is None else [_os.fsdecode(file) for file in files]
    return _given(anchor, signers), _given(anchor_tsa, tsa), files


def _file_identity(path):
    """What a file read as trust is now: its absolute path, and its device,
    inode, size and times (any rewrite changes one), or the errno of stat."""
    absolute = _os.path.abspath(path)
    try:
        info = _os.stat(path)
    except OSError as error:
        return absolute, error.errno
    return absolute, info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns


def _folder_identity(folder):
    """What an anchor folder is now: where it resolves, and every entry's identity."""
    try:
        entries = sorted(_os.listdir(folder))
    except OSError as error:
        return folder, error.errno
    return (folder, _os.path.realpath(folder),
            tuple((name,) + _file_identity(_os.path.join(folder, name)) for name in entries))


def _trust_identity(anchor, anchor_tsa, revoked):
    """Everything an analyzer of this resolved trust reads, as it is now.
    The names as given count too: messages and revocations quote them."""
    directory = None
    roles = []
    for given, role in ((anchor, b"signers"), (anchor_tsa, b"tsa")):
        if given is not None:
            roles.append((given, _file_identity(given)))
        else:
            # No file of the role: the built-in roots and the system folder's.
            directory = _native.system_anchor_directory() if directory is None else directory
            roles.append(_folder_identity(_os.path.join(directory, role)))
    return tuple(roles) + tuple((file, _file_identity(file)) for file in revoked or ())


# The module functions' analyzers, by what they read; the last few kept.
_ANALYZERS_KEPT = 16
_analyzers = _collections.OrderedDict()
_analyzers_lock = _threading.Lock()


def _analyzer_for(anchor, anchor_tsa, revoked):
    """The native analyzer of resolved trust, as a fresh one made now would
    be: one kept is used only while the files, folders and variables it was
    made from are unchanged.

    A bad file raises each time it is asked for: only analyzers that were
    made are kept.
    """
    try:
        # Taken before the files are read: a change made while they are
        # read shows at the next call.
        key = (anchor, anchor_tsa, tuple(revoked or ())), _trust_identity(anchor, anchor_tsa, revoked)
    except OSError:
        # No current folder to resolve a relative name against: nothing to
        # keep the analyzer by.
        return _native.Analyzer(anchor, anchor_tsa, list(revoked or ()))
    with _analyzers_lock:
        analyzer = _analyzers.get(key)
        if analyzer is not None:
            _analyzers.move_to_end(key)
            return analyzer
        analyzer = _native.Analyzer(anchor, anchor_tsa, list(revoked or ()))
        _analyzers[key] = analyzer
        while len(_analyzers) > _ANALYZERS_KEPT:
            _analyzers.popitem(last=False)
    return analyzer


def _jobs(jobs):
    """The thread count of a scan: 0 (one per processor) up to 1024, the
    program's bound, refused at once beyond it rather than after spawning
    threads for seconds."""
    jobs = _operator.index(jobs)
    if not 0 <= jobs <= 1024:
        raise ValueError("jobs must be between 0 (one per processor) and 1024, not %d" % jobs)
    return jobs


def _default(anchor, anchor_tsa, revoked):
    return _analyzer_for(*_trust(anchor, anchor_tsa, revoked))


def _skipped_line(path, reason):
    return _native.skipped_line(_os.fsencode(path), _os.fsencode(reason))


def _walk(root, keep_going=False, exclude=frozenset()):
    """The program's walk; ``exclude`` holds (device, inode) pairs of files to leave out."""
    return _native.walk(_fs_path(root), keep_going, set(exclude))


class Analyzer:
    """Analyses files under one set of trust anchors and revocation files.

    ``anchor``, ``anchor_tsa`` and ``revoked`` are described in the module's
    help (``None``: the environment's defaults, read now). The files are
    read and checked here: a bad one raises :class:`Error` naming it. The
    methods give the results of the module's functions of the same names;
    an analyzer may be used from several threads at once.
    """

    def __init__(self, anchor=None, anchor_tsa=None, revoked=None):
        self.anchor, self.anchor_tsa, revoked = _trust(anchor, anchor_tsa, revoked)
        self.revoked = tuple(revoked or ())
        self._native = _native.Analyzer(self.anchor, self.anchor_tsa, list(self.revoked))

    def __repr__(self):
        return "Analyzer(anchor=%r, anchor_tsa=%r, revoked=%r)" % (self.anchor, self.anchor_tsa, list(self.revoked))

    def analyze(self, path, *, sha256=False):
        """One file's dict, as :func:`taggant.analyze` gives it."""
        return _analyze(self._native, path, sha256)

    def analyze_bytes(self, data, *, name="<bytes>", sha256=False):
        """A file in memory, as :func:`taggant.analyze_bytes` gives it."""
        return self._native.analyze_bytes(data, name, sha256)

    def scan(self, root, *, jobs=0, keep_going=False, sha256=False):
        """The dicts of every file under ``root``, as :func:`taggant.scan` yields them."""
        return _scan(self._native, _fs_path(root), _jobs(jobs), keep_going, sha256)


def _analyze(analyzer, path, sha256):
    # Bytes: a name that is not UTF-8 reaches the file system as it was.
    return analyzer.analyze(_fs_path(path), sha256)


def _scan(analyzer, root, jobs, keep_going, sha256):
    """The scan's dicts; the arguments were checked by the caller, at the call."""
    for line in analyzer.scan_lines(root, jobs, keep_going, sha256):
        yield _json.loads(line)


def analyze(path, *, anchor=None, anchor_tsa=None, revoked=None, sha256=False):
    """Analyses one file and returns its result as a dict.

    The dict is the JSON Lines object of ``taggant --json``: ``path``,
    ``verdict``, ``size``, ``valid_pe``, and ``taggant`` (None when the file
    carries none, else its verdicts, time stamp, hash map, packer and the SPV
    and User certificates). With ``sha256`` it also holds the file's SHA-256
    as ``taggant --json --sha256`` writes it (from the full-file hash's read of a taggant, else one more read).
    Raises :class:`FileError` when the file cannot be opened. ``anchor``,
    ``anchor_tsa`` and ``revoked`` are described in the module's help; with
    revocation files, ``taggant`` also carries ``revoked``.
    """
    return _analyze(_default(anchor, anchor_tsa, revoked), path, sha256)


def analyze_bytes(data, *, name="<bytes>", anchor=None, anchor_tsa=None, revoked=None, sha256=False):
    """Analyses a file held in memory (bytes, bytearray or memoryview).

    The result equals that of :func:`analyze` on the same bytes in a file,
    except that ``path`` is ``name``.
    """
    return _default(anchor, anchor_tsa, revoked).analyze_bytes(data, name, sha256)


def scan(root, *, jobs=0, keep_going=False, anchor=None, anchor_tsa=None, revoked=None, sha256=False):
    """Yields one dict per file under ``root``, in the ``taggant`` program's walk order.

    ``jobs`` worker threads analyse the files (0: one per processor); the
    order never depends on it. A run-ending error (a file that cannot be
    opened, a directory that cannot be listed) raises :class:`Error` after
    the dicts of every file before it. With ``keep_going`` such a file yields
    ``{"path": ..., "error": ...}`` instead and the scan goes on. ``sha256``
    adds each file's SHA-256, as in :func:`analyze`. ``root`` and ``jobs``
    (0 to 1024) are checked, and the trust read, at the call.
    """
    root, jobs = _fs_path(root), _jobs(jobs)
    return _scan(_default(anchor, anchor_tsa, revoked), root, jobs, keep_going, sha256)
