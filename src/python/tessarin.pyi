"""Type stubs of the tessarin package: KOVA and TEMI record files read and
written straight from Python as NumPy arrays."""

import os
from typing import Any, BinaryIO, Iterator, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

Source = Union[str, bytes, os.PathLike, BinaryIO, Any]
Name = Union[str, bytes, os.PathLike]
LayoutName = Literal["auto", "kova", "temi"]
FramingName = Literal["<i4", ">i4", "<i8", ">i8"]
FramingAsked = Literal["auto", "<i4", ">i4", "<i8", ">i8"]
Order = Literal["C", "F"]

__version__: str


class FormatError(ValueError):
    """The file is not sound in its layout; str() is the checker's words."""
    record: int
    record_offset: int
    offset: int
    kind: str
    expected: Optional[int]
    found: Optional[int]
    inside: Optional[str]
    missing: Optional[int]
    subrecord: Optional[int]
    subrecord_offset: Optional[int]
    sound_end: int
    filename: Any


class TruncatedError(FormatError):
    """The file ends inside a record."""


class Reader:
    """A file's records, read forward one at a time."""

    def read_record(self, *dtypes: npt.DTypeLike, dtype: npt.DTypeLike = ...,
                    order: Order = "C") -> Union[np.ndarray, Tuple[np.ndarray, ...]]: ...
    def seek_record(self, n: int) -> None: ...
    def count(self) -> int: ...
    def read_ints(self, dtype: npt.DTypeLike = "<i4") -> np.ndarray: ...
    def read_reals(self, dtype: npt.DTypeLike = "<f8") -> np.ndarray: ...
    def skip(self, n: int = 1) -> int: ...
    def index(self) -> np.ndarray: ...
    def __iter__(self) -> Iterator[np.ndarray]: ...
    def __next__(self) -> np.ndarray: ...
    @property
    def next_record(self) -> int: ...
    @property
    def next_offset(self) -> int: ...
    @property
    def layout(self) -> Literal["kova", "temi", "empty"]: ...
    @property
    def framing(self) -> FramingName: ...
    @property
    def name(self) -> Any: ...
    @property
    def closed(self) -> bool: ...
    def close(self) -> None: ...
    def __enter__(self) -> "Reader": ...
    def __exit__(self, *args: Any) -> bool: ...


class Comparison:
    """What compare() found: true on a match."""

    def __bool__(self) -> bool: ...
    match: bool
    outcome: Literal["match", "not_kova", "length", "data", "record_count", "fault"]
    records: int
    data_bytes: int
    record: int
    source_offset: int
    output_offset: int
    source_length: int
    output_length: int
    source_byte_offset: int
    output_byte_offset: int
    source_byte: int
    output_byte: int
    missing: int
    side: Literal["source", "output"]
    fault: Optional[FormatError]
    source_first_byte: int


class Writer:
    """Records written to a path (published complete at close()) or to a
    binary file object where it stands."""

    def __init__(self, target: Union[Name, BinaryIO, Any],
                 framing: FramingName = "<i4",
                 layout: Literal["temi", "kova"] = "temi",
                 max_subrecord: int = 2147483639,
                 overwrite: bool = False) -> None: ...
    def write_record(self, *items: Any) -> None: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def name(self) -> Any: ...
    @property
    def framing(self) -> FramingName: ...
    @property
    def layout(self) -> Literal["temi", "kova"]: ...
    @property
    def records(self) -> int: ...
    def __enter__(self) -> "Writer": ...
    def __exit__(self, *args: Any) -> bool: ...


class FortranEOFError(EOFError, TypeError, OSError):
    """The records end (scipy's FortranEOFError is a TypeError and an
    OSError too)."""


class FortranFormattingError(FormatError, TypeError, OSError):
    """A fault of the file, as a FormatError with its facts."""


class FortranTruncatedError(FortranFormattingError, TruncatedError):
    """The file ends inside a record."""


class FortranFile:
    """scipy.io.FortranFile's class over the tessarin reader and writer."""

    def __init__(self, filename: Union[Name, BinaryIO, Any],
                 mode: Literal["r", "w"] = "r",
                 header_dtype: npt.DTypeLike = np.uint32) -> None: ...
    def write_record(self, *items: Any) -> None: ...
    def read_record(self, *dtypes: npt.DTypeLike,
                    **kwargs: Any) -> Union[np.ndarray, Tuple[np.ndarray, ...]]: ...
    def read_ints(self, dtype: npt.DTypeLike = "i4") -> np.ndarray: ...
    def read_reals(self, dtype: npt.DTypeLike = "f8") -> np.ndarray: ...
    def close(self) -> None: ...
    def __enter__(self) -> "FortranFile": ...
    def __exit__(self, *args: Any) -> None: ...


def open(source: Source, layout: LayoutName = "auto",
         framing: FramingAsked = "auto") -> Reader: ...


def read_all(source: Source, dtype: npt.DTypeLike = "u1",
             layout: LayoutName = "auto",
             framing: FramingAsked = "auto") -> Tuple[np.ndarray, np.ndarray]: ...


def compare(source: Name, output: Name) -> Comparison: ...


def convert(source: Name, output: Name, verify: bool = False) -> dict: ...
