"""scipy.io.FortranFile's class, call for call, over the tessarin reader
and writer: code that imports it from here reads records of any size and
finds faults where scipy's would read on."""

import numpy as np

from tessarin._tessarin import FormatError, TruncatedError, Writer
from tessarin._tessarin import open as _open


class FortranEOFError(EOFError, TypeError, OSError):
    """The records end: an EOFError, and a TypeError and an OSError as
    scipy's FortranEOFError is."""


class FortranFormattingError(FormatError, TypeError, OSError):
    """A fault of the file: a tessarin FormatError with its facts, and a
    TypeError and an OSError as scipy's FortranFormattingError is."""


class FortranTruncatedError(FortranFormattingError, TruncatedError):
    """The file ends inside a record."""


_FACTS = ("record", "record_offset", "offset", "kind", "expected", "found",
          "inside", "missing", "sound_end", "filename")


def _reraised(fault):
    kind = FortranTruncatedError if isinstance(fault, TruncatedError) \
        else FortranFormattingError
    raised = kind(str(fault))
    for fact in _FACTS:
        setattr(raised, fact, getattr(fault, fact, None))
    return raised


def _framing(header_dtype):
    dtype = np.dtype(header_dtype)
    if dtype.kind not in "iu" or dtype.itemsize not in (4, 8):
        raise ValueError("header_dtype must be a 4- or 8-byte integer type, "
                         f"not {dtype}")
    big = dtype.byteorder == ">" or (dtype.byteorder == "=" and
                                     np.little_endian is False)
    return (">" if big else "<") + "i" + str(dtype.itemsize)


class FortranFile:
    """FortranFile(filename, mode='r', header_dtype=numpy.uint32)

    A file of Fortran records, as scipy.io.FortranFile opens one: filename
    a path or an open binary file, mode 'r' to read or 'w' to write (an
    existing file is replaced, as scipy's open(filename, 'wb') replaces
    it; the new contents take its name at close()), header_dtype the
    type of the record lengths (4 or 8 bytes, either byte order). Records
    longer than a 4-byte length holds are read, and written, as gfortran's
    subrecords.
    """

    def __init__(self, filename, mode="r", header_dtype=np.uint32):
        if header_dtype is None:
            raise ValueError("Must specify dtype")
        if mode not in "rw" or len(mode) != 1:
            raise ValueError("mode must be either r or w")
        framing = _framing(header_dtype)
        self._header_dtype = np.dtype(header_dtype)
        self._reader = self._writer = None
        if mode == "r":
            try:
                self._reader = _open(filename, layout="temi", framing=framing)
            except FormatError as fault:
                raise _reraised(fault) from None
        else:
            self._writer = Writer(filename, framing=framing, overwrite=True)

    def _read(self, method, *args):
        if self._reader is None:
            raise OSError("the file is open for writing, not reading")
        try:
            return getattr(self._reader, method)(*args)
        except FormatError as fault:
            raise _reraised(fault) from None
        except EOFError as end:
            raise FortranEOFError(str(end)) from None

    def write_record(self, *items):
        """Writes one record of the items' bytes in C order."""
        if self._writer is None:
            raise OSError("the file is open for reading, not writing")
        self._writer.write_record(*items)

    def read_record(self, *dtypes, **kwargs):
        """The next record as arrays of the dtypes given (dtype= adds one
        after them), as scipy's read_record gives them."""
        dtype = kwargs.pop("dtype", None)
        if kwargs:
            raise ValueError(f"Unknown keyword arguments {tuple(kwargs)}")
        if dtype is not None:
            dtypes = dtypes + (dtype,)
        if not dtypes:
            raise ValueError("Must specify at least one dtype")
        return self._read("read_record", *dtypes)

    def read_ints(self, dtype="i4"):
        """The next record as one array of integers."""
        return self._read("read_ints", dtype)

    def read_reals(self, dtype="f8"):
        """The next record as one array of floating-point numbers."""
        return self._read("read_reals", dtype)

    def close(self):
        """Closes the file; a file written is given its name now."""
        if self._reader is not None:
            self._reader.close()
        if self._writer is not None:
            self._writer.close()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()


for _kind in (FortranEOFError, FortranFormattingError, FortranTruncatedError,
              FortranFile):
    _kind.__module__ = "tessarin"
