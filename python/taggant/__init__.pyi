# SPDX-License-Identifier: Apache-2.0
from os import PathLike
from typing import Any, Dict, Iterator, Optional, Sequence, Tuple, Union

_Path = Union[str, bytes, "PathLike[str]", "PathLike[bytes]"]
_Buffer = Union[bytes, bytearray, memoryview]
_Files = Union[_Path, Sequence[_Path]]

__version__: str

class Error(Exception): ...
class FileError(Error, OSError):
    errno: Optional[int]
    strerror: Optional[str]
    filename: Optional[str]

class AnchorError(Error): ...
class RevocationError(Error): ...
class InternalError(Error): ...

class Analyzer:
    anchor: Optional[str]
    anchor_tsa: Optional[str]
    revoked: Tuple[str, ...]
    def __init__(self, anchor: Optional[_Path] = ..., anchor_tsa: Optional[_Path] = ...,
                 revoked: Optional[_Files] = ...) -> None: ...
    def analyze(self, path: _Path, *, sha256: bool = ...) -> Dict[str, Any]: ...
    def analyze_bytes(self, data: _Buffer, *, name: str = ..., sha256: bool = ...) -> Dict[str, Any]: ...
    def scan(self, root: _Path, *, jobs: int = ..., keep_going: bool = ...,
             sha256: bool = ...) -> Iterator[Dict[str, Any]]: ...

def analyze(path: _Path, *, anchor: Optional[_Path] = ..., anchor_tsa: Optional[_Path] = ...,
            revoked: Optional[_Files] = ..., sha256: bool = ...) -> Dict[str, Any]: ...
def analyze_bytes(data: _Buffer, *, name: str = ..., anchor: Optional[_Path] = ...,
                  anchor_tsa: Optional[_Path] = ..., revoked: Optional[_Files] = ...,
                  sha256: bool = ...) -> Dict[str, Any]: ...
def scan(root: _Path, *, jobs: int = ..., keep_going: bool = ..., anchor: Optional[_Path] = ...,
         anchor_tsa: Optional[_Path] = ..., revoked: Optional[_Files] = ...,
         sha256: bool = ...) -> Iterator[Dict[str, Any]]: ...
