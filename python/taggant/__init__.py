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

For a scan that spans a Dask cluster see :mod:`taggant.distributed`.

Trust anchors: ``anchor`` names a certificate file (PEM or DER) trusted as the
taggant signers' root, ``anchor_tsa`` one trusted as the time-stamping root;
``None`` falls back to the environment variables ``TAGGANT_ANCHOR`` and
``TAGGANT_ANCHOR_TSA``, then to the roots built into the library. The trusted
roots are loaded once per process: after the first taggant was analysed, a
call that asks for other anchors raises :class:`Error`.

The native code runs without the GIL, so Python threads analyse in parallel.
"""

import json as _json
import os as _os

__all__ = ["analyze", "analyze_bytes", "scan", "Error", "FileError", "__version__"]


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


def _anchors(anchor, anchor_tsa):
    return _resolve(anchor, "TAGGANT_ANCHOR"), _resolve(anchor_tsa, "TAGGANT_ANCHOR_TSA")


def _check_anchors(anchor, anchor_tsa):
    _native.apply_anchors(_resolve(anchor, "TAGGANT_ANCHOR"), _resolve(anchor_tsa, "TAGGANT_ANCHOR_TSA"))


def _analyze_line(path, anchor=None, anchor_tsa=None):
    _check_anchors(anchor, anchor_tsa)
    return _native.analyze_line(path)


def _skipped_line(path, reason):
    return _native.skipped_line(path, reason)


def _walk(root, keep_going=False):
    return _native.walk(root, keep_going)


def analyze(path, *, anchor=None, anchor_tsa=None):
    """Analyses one file and returns its result as a dict.

    The dict is the JSON Lines object of ``taggant --json``: ``path``,
    ``valid_pe``, and ``taggant`` (None when the file carries none, else its
    verdicts, time stamp, hash map, packer and the SPV and User certificates).
    Raises :class:`FileError` when the file cannot be opened.
    """
    # Bytes: a name that is not UTF-8 reaches the file system as it was.
    return _native.analyze(_os.fsencode(path), *_anchors(anchor, anchor_tsa))


def analyze_bytes(data, *, name="<bytes>", anchor=None, anchor_tsa=None):
    """Analyses a file held in memory (bytes, bytearray or memoryview).

    The result equals that of :func:`analyze` on the same bytes in a file,
    except that ``path`` is ``name``.
    """
    return _native.analyze_bytes(data, name, *_anchors(anchor, anchor_tsa))


def scan(root, *, jobs=0, keep_going=False, anchor=None, anchor_tsa=None):
    """Yields one dict per file under ``root``, in the ``taggant`` program's walk order.

    ``jobs`` worker threads analyse the files (0: one per processor); the
    order never depends on it. A run-ending error (a file that cannot be
    opened, a directory that cannot be listed) raises :class:`Error` after
    the dicts of every file before it. With ``keep_going`` such a file yields
    ``{"path": ..., "error": ...}`` instead and the scan goes on.
    """
    _check_anchors(anchor, anchor_tsa)
    for line in _native.scan_lines(root, jobs, keep_going):
        yield _json.loads(line)
