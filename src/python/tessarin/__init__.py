"""Read and write KOVA and TEMI record files straight from Python.

KOVA files (the source layout Tessarin converts) and TEMI files (the
sequential unformatted layout gfortran writes by default, and its
relatives framed by big-endian or 8-byte lengths) are read record by
record as NumPy arrays, through the same record engine the Tessarin
programs use, in bounded memory, and written in every framing and in
KOVA. A fault of the file is a FormatError with the record, the offsets
and the words Tessarin-inspect reports it with.

    with tessarin.open("run7.kova") as f:
        header = f.read_ints()
        for record in f:          # read-only uint8 arrays
            ...

tessarin.FortranFile is scipy.io.FortranFile's class over this reader
and writer, call for call.
"""

from tessarin._tessarin import (
    Comparison,
    FormatError,
    Reader,
    TruncatedError,
    Writer,
    __version__,
    compare,
    convert,
    open,
    read_all,
)
from tessarin._fortran_file import (
    FortranEOFError,
    FortranFile,
    FortranFormattingError,
    FortranTruncatedError,
)

__all__ = [
    "Comparison", "FormatError", "FortranEOFError", "FortranFile",
    "FortranFormattingError", "FortranTruncatedError", "Reader",
    "TruncatedError", "Writer", "__version__", "compare", "convert", "open",
    "read_all",
]
