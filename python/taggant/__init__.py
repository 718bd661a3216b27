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
every later file under them. Analyzers are independent: several with
different roots work side by side, from any number of threads. The
functions above use one analyzer per distinct set of files they are asked
for (after the environment's defaults), made at its first use and kept:
a certificate added to a system anchor folder later counts for new
:class:`Analyzer` objects, not for those already made.

The native code runs without the GIL, so Python threads analyse in parallel.
"""

import json as _json
import os as _os
import threading as _threading

__all__ = ["Analyzer", "analyze", "analyze_bytes", "scan", "Error", "FileError", "__version__"]


class Error(Exception):
    """An analysis could not run: a bad anchor file, or a run-ending error."""


class FileError(Error, OSError):
    """A file or directory could not be opened, listed or read."""


from . import _native  # noqa: E402  (the native code raises the classes above)

__version__ = _native.version


def _resolve(anchor, variable):
    if anchor is None:
        anchor = _os.environ.get(variable) or None
    return None if anchor is None else _os.fspath(anchor)


def _revoked(revoked):
    if revoked is None:
        variable = _os.environ.get("TAGGANT_REVOKED")
        return None if variable is None else _native.split_revocation_variable(variable)
    if isinstance(revoked, (str, bytes, _os.PathLike)):
        revoked = [revoked]
    return [_os.fsdecode(file) for file in revoked]


def _trust(anchor, anchor_tsa, revoked):
    """The anchors and revocation files asked for, with the environment's defaults applied."""
    return _resolve(anchor, "TAGGANT_ANCHOR"), _resolve(anchor_tsa, "TAGGANT_ANCHOR_TSA"), _revoked(revoked)


_analyzers = {}
_analyzers_lock = _threading.Lock()


def _analyzer_for(anchor, anchor_tsa, revoked):
    """The default native analyzer of resolved trust, made at its first use.

    A bad file raises each time it is asked for: only analyzers that were
    made are kept.
    """
    key = (anchor, anchor_tsa, tuple(revoked or ()))
    analyzer = _analyzers.get(key)
    if analyzer is None:
        with _analyzers_lock:
            analyzer = _analyzers.get(key)
            if analyzer is None:
                analyzer = _native.Analyzer(key[0], key[1], list(key[2]))
                _analyzers[key] = analyzer
    return analyzer


def _default(anchor, anchor_tsa, revoked):
    return _analyzer_for(*_trust(anchor, anchor_tsa, revoked))


def _skipped_line(path, reason):
    return _native.skipped_line(_os.fsencode(path), _os.fsencode(reason))


def _walk(root, keep_going=False, exclude=frozenset()):
    """The program's walk; ``exclude`` holds (device, inode) pairs of files to leave out."""
    return _native.walk(_os.fsencode(root), keep_going, set(exclude))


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
        return _scan(self._native, root, jobs, keep_going, sha256)


def _analyze(analyzer, path, sha256):
    # Bytes: a name that is not UTF-8 reaches the file system as it was.
    return analyzer.analyze(_os.fsencode(path), sha256)


def _scan(analyzer, root, jobs, keep_going, sha256):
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
    adds each file's SHA-256, as in :func:`analyze`.
    """
    yield from _scan(_default(anchor, anchor_tsa, revoked), root, jobs, keep_going, sha256)
