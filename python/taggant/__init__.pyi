# SPDX-License-Identifier: Apache-2.0
from os import PathLike
from typing import Any, Dict, Iterator, Optional, Sequence, Union

_Path = Union[str, "PathLike[str]"]
_Buffer = Union[bytes, bytearray, memoryview]
_Files = Union[_Path, Sequence[_Path]]

__version__: str

class Error(Exception): ...
class FileError(Error, OSError): ...

def analyze(path: _Path, *, anchor: Optional[_Path] = ..., anchor_tsa: Optional[_Path] = ...,
            revoked: Optional[_Files] = ..., sha256: bool = ...) -> Dict[str, Any]: ...
def analyze_bytes(data: _Buffer, *, name: str = ..., anchor: Optional[_Path] = ...,
                  anchor_tsa: Optional[_Path] = ..., revoked: Optional[_Files] = ...,
                  sha256: bool = ...) -> Dict[str, Any]: ...
def scan(root: _Path, *, jobs: int = ..., keep_going: bool = ..., anchor: Optional[_Path] = ...,
         anchor_tsa: Optional[_Path] = ..., revoked: Optional[_Files] = ...,
         sha256: bool = ...) -> Iterator[Dict[str, Any]]: ...
