"""Type stubs of the tessarin module: KOVA and TEMI record files read
straight from Python as NumPy arrays."""

import os
from typing import Any, BinaryIO, Iterator, Literal, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

Source = Union[str, bytes, os.PathLike, BinaryIO, Any]
Name = Union[str, bytes, os.PathLike]
LayoutName = Literal["auto", "kova", "temi"]
FramingName = Literal["<i4", ">i4", "<i8", ">i8"]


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

    def read_record(self, *dtypes: npt.DTypeLike) -> Union[np.ndarray, Tuple[np.ndarray, ...]]: ...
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


def open(source: Source, layout: LayoutName = "auto",
         framing: FramingName = "<i4") -> Reader: ...


def read_all(source: Source, dtype: npt.DTypeLike = "u1",
             layout: LayoutName = "auto",
             framing: FramingName = "<i4") -> Tuple[np.ndarray, np.ndarray]: ...


def compare(source: Name, output: Name) -> Comparison: ...


def convert(source: Name, output: Name, verify: bool = False) -> dict: ...
