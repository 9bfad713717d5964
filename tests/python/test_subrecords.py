"""Records written by gfortran in subrecords: read by the module value for
value as the program wrote them, from a file and from a stream, checked by
Tessarin-inspect (verdict, table, JSON) and compared with their KOVA
source by --compare; and a record of 2 GiB + 8 KiB written with gfortran's
default settings."""

import io
import os
import shutil
import subprocess
import threading

import numpy as np
import pytest

import tessarin
from conftest import (inspect_json, inspect_text, kova_file, pattern, program,
                      temi_subrecords)

# Each record against the part limit of 16 bytes: shorter (12), equal
# (16), none (0), many times over (8000: 500 parts), one byte over (17),
# and mixed items (4 + 40 + 7 = 51 bytes: 4 parts).
WRITER = """\
program write_parts
  implicit none
  integer :: i
  integer(4) :: a(3)
  real(8) :: b(2), c(1000), x(5)
  integer(1) :: d(17)
  character(7) :: word
  a = [(7 * i - 100, i = 1, 3)]
  b = [-0.0d0, huge(1.0d0)]
  c = [(1.0d0 / i - i, i = 1, 1000)]
  d = [(int(i - 9, 1), i = 1, 17)]
  x = [(0.25d0 * i, i = 1, 5)]
  word = 'seventh'
  open(10, file='parts.dat', form='unformatted', access='sequential', &
       status='replace')
  write(10) a
  write(10) b
  write(10)
  write(10) c
  write(10) d
  write(10) 42, x, word
  close(10)
end program write_parts
"""

LENGTHS = [12, 16, 0, 8000, 17, 51]


def expected_records(order):
    i = np.arange(1, 1001, dtype=np.float64)
    return [
        np.array([7 * k - 100 for k in (1, 2, 3)], dtype=order + "i4").tobytes(),
        np.array([-0.0, np.finfo(np.float64).max], dtype=order + "f8").tobytes(),
        b"",
        (1.0 / i - i).astype(order + "f8").tobytes(),
        np.arange(-8, 9, dtype=np.int8).tobytes(),
        np.array([42], dtype=order + "i4").tobytes()
        + (0.25 * np.arange(1, 6)).astype(order + "f8").tobytes() + b"seventh",
    ]


def gfortran_writes(tmp_path, source, flags, name):
    gfortran = shutil.which("gfortran")
    if gfortran is None:
        pytest.skip("gfortran is not installed")
    (tmp_path / "write.f90").write_text(source)
    subprocess.run([gfortran, *flags, "-o", "write", "write.f90"], cwd=tmp_path,
                   check=True, timeout=120)
    subprocess.run(["./write"], cwd=tmp_path, check=True, timeout=300)
    return tmp_path / name


def parts_of(length, most=16):
    return max(1, -(-length // most))


@pytest.mark.parametrize("flags, framing, order", [
    (["-fmax-subrecord-length=16"], "<i4", "<"),
    (["-fmax-subrecord-length=16", "-fconvert=big-endian"], ">i4", ">"),
])
def test_records_in_subrecords_read_as_gfortran_wrote_them(tmp_path, flags,
                                                           framing, order):
    path = gfortran_writes(tmp_path, WRITER, flags, "parts.dat")
    data = path.read_bytes()
    # gfortran did split them: one 8-byte frame per part.
    assert len(data) == sum(LENGTHS) + 8 * sum(map(parts_of, LENGTHS))
    expected = expected_records(order)
    with tessarin.open(path, framing=framing) as reader:
        assert reader.layout == "temi"
        a = reader.read_ints(order + "i4")
        b = reader.read_reals(order + "f8")
        assert reader.read_record("u1").size == 0
        c = reader.read_reals(order + "f8")
        d = reader.read_record("i1")
        n, x, word = reader.read_record(order + "i4", (order + "f8", 5), "S7")
        with pytest.raises(EOFError):
            reader.read_record("u1")
    assert a.tolist() == [-93, -86, -79]
    assert np.signbit(b[0]) and b[0] == 0 and b[1] == np.finfo(np.float64).max
    assert c.tobytes() == expected[3]
    assert d.tolist() == list(range(-8, 9))
    assert (n, x.tolist(), word) == (42, [0.25, 0.5, 0.75, 1.0, 1.25], b"seventh")
    # The framing alone, every record at once, and from a stream (where a
    # record's length is known only at its end).
    with tessarin.open(path, framing=framing) as reader:
        table = reader.index()
    assert table["length"].tolist() == LENGTHS
    assert table["offset"][1] == 12 + 8
    joined, ends = tessarin.read_all(path, framing=framing)
    assert joined.tobytes() == b"".join(expected)
    assert ends.tolist() == [0] + np.cumsum(LENGTHS).tolist()
    read, write = os.pipe()
    feeder = threading.Thread(target=lambda: (os.write(write, data), os.close(write)))
    feeder.start()
    with open(read, "rb", buffering=0) as stream:
        assert [r.tobytes() for r in tessarin.open(stream, framing=framing)] == expected
    feeder.join()
    # The framing found by itself: subrecords are 4-byte framing.
    with tessarin.open(path) as reader:
        assert reader.framing == framing
        assert [r.tobytes() for r in reader] == expected

    if framing == "<i4":
        # The checker's verdict, table and JSON: TEMI, the records as
        # written, their count and lengths.
        [line] = inspect_text(str(path))
        assert line == (f"{path}: TEMI, 6 records, 8096 data bytes, lengths 0 to "
                        "8000, ok")
        rows = inspect_text("--records", str(path))
        assert rows[3] == f"{path}: record 4 at offset 52: length 8000, 500 subrecords"
        assert rows[0] == f"{path}: record 1 at offset 0: length 12"
        [report] = inspect_json("--records", str(path))
        assert (report["layout"], report["records"], report["ok"]) == ("TEMI", 6, True)
        assert [row["length"] for row in report["table"]] == LENGTHS
        assert [row.get("subrecords", 1) for row in report["table"]] == [
            parts_of(n) for n in LENGTHS]
        # The same records as a KOVA source compare as a match.
        source = tmp_path / "parts.kova"
        source.write_bytes(kova_file([(r, None) for r in expected]))
        run = subprocess.run([program("Tessarin-inspect"), "--compare",
                              str(source), str(path)], capture_output=True,
                             stdin=subprocess.DEVNULL, timeout=60)
        assert run.returncode == 0, run.stdout
        assert tessarin.compare(source, path)
    else:
        # Read as TEMI it is in neither layout, and the checker's words say
        # how it reads.
        with pytest.raises(tessarin.FormatError,
                           match="reads as 6 records framed by 4-byte big-endian"):
            tessarin.open(path, framing="<i4")


def test_a_file_in_subrecords_that_begins_like_kova_is_temi(tmp_path):
    # Parts of 3 bytes: the first length, -3, is FD FF FF FF.
    records = [pattern(10, 1), b"", pattern(70000, 2)]
    data = b"".join(temi_subrecords(r, 3) for r in records)
    assert data[0] == 0xFD
    path = tmp_path / "parts.temi"
    path.write_bytes(data)
    # Read by position, and as a stream (a file object).
    for source in (path, io.BufferedReader(io.BytesIO(data))):
        with tessarin.open(source) as reader:
            assert reader.layout == "temi"
            assert [r.tobytes() for r in reader] == records
    assert inspect_text(str(path)) == [
        f"{path}: TEMI, 3 records, 70010 data bytes, lengths 0 to 70000, ok"]


HUGE = """\
program write_huge
  implicit none
  integer(1), allocatable :: big(:)
  integer(8), parameter :: n = 2_8**31 + 8192
  allocate(big(n))
  big(1:4) = [1_1, 2_1, 3_1, 4_1]
  big(5:2147483636) = 0
  big(2147483637:2147483642) = [5_1, 6_1, 7_1, 8_1, 9_1, 10_1]
  big(2147483643:n - 4) = 0
  big(n - 3:n) = [11_1, 12_1, 13_1, 14_1]
  open(10, file='huge.dat', form='unformatted', access='sequential', &
       status='replace')
  write(10) big
  write(10) 7_4
  close(10)
end program write_huge
"""


def test_a_record_of_2_gib_and_8_kib_reads_whole(tmp_path):
    # About 2 GiB of disk while it runs and 2 GiB of memory for the array.
    n = 2 ** 31 + 8192
    path = gfortran_writes(tmp_path, HUGE, [], "huge.dat")
    try:
        with open(path, "rb") as f:
            # Two parts: the longest a part may be, and the rest.
            assert int.from_bytes(f.read(4), "little", signed=True) == -2147483639
        with tessarin.open(path) as reader:
            big = reader.read_record("i1")
            assert big.shape == (n,)
            # The bytes each side of the parts' boundary, at 2147483639.
            assert big[:4].tolist() == [1, 2, 3, 4]
            assert big[2147483636:2147483642].tolist() == [5, 6, 7, 8, 9, 10]
            assert big[-4:].tolist() == [11, 12, 13, 14]
            assert np.count_nonzero(big) == 14
            del big
            assert reader.read_ints().tolist() == [7]
        [report] = inspect_json("--records", str(path))
        assert (report["layout"], report["ok"], report["records"]) == ("TEMI", True, 2)
        assert [(row["length"], row.get("subrecords", 1))
                for row in report["table"]] == [(n, 2), (4, 1)]
    finally:  # the disk given back at once
        path.unlink()
