"""Records read from KOVA equal the same records read from the program's
TEMI conversion (and scipy's reading of it), whatever their lengths and
header widths and however the file comes: by name, as a file object, a
pipe or a FIFO, under a name that is not UTF-8."""

import array
import fcntl
import io
import os
import re
import shutil
import subprocess
import termios
import threading
import time

import numpy as np
import pytest

import tessarin
from conftest import (HAVE_SCIPY, SOURCE_DIR, convert_with_program, kova_file,
                      kova_header, kova_trailer, needs_scipy, pattern)

MIB = 1 << 20

# Each source: (length, header width or None for the fewest) per record.
SOURCES = {
    "every_header_width": [(5, 1), (5, 2), (5, 3), (5, 4), (100, None),
                           (20000, None), (0, 1), (0, 4)],
    "trailer_width_edges": [(62, 1), (63, 1), (61, 2), (16382, 3),
                            (16383, 2), (16384, None), (4194302, None),
                            (4194303, None)],
    "zero_length_only": [(0, 1)],
    "over_16_kib": [(16385, None), (20000, 3), (3, 1), (40000, None)],
    "over_4_mib": [(4 * MIB + 100, 4), (7, 1), (5 * MIB + 3, None)],
    # Many short records, well past the reader's 1 MiB buffer: every
    # buffer edge falls inside some record.
    "many_short": [(n % 64, None) for n in range(60000)],
    "no_records": [],
}


def build(tmp_path, name, items):
    datas = [pattern(length, i) for i, (length, _) in enumerate(items)]
    source = tmp_path / f"{name}.kova"
    source.write_bytes(kova_file(list(zip(datas, (h for _, h in items)))))
    output = tmp_path / f"{name}.temi"
    convert_with_program(str(source), str(output))
    return datas, source, output


def records_of(source, **options):
    with tessarin.open(source, **options) as reader:
        return [bytes(r) for r in reader]


def scipy_records(path):
    from scipy.io import FortranFile, FortranEOFError
    out = []
    with FortranFile(path, "r") as f:
        while True:
            try:
                out.append(f.read_record("u1").tobytes())
            except FortranEOFError:
                return out


@pytest.mark.parametrize("name", SOURCES)
def test_kova_records_equal_their_conversions(tmp_path, name):
    datas, source, output = build(tmp_path, name, SOURCES[name])
    kova = records_of(source)
    assert kova == datas
    assert records_of(output) == datas
    assert records_of(source, layout="kova") == datas
    if HAVE_SCIPY and datas:
        assert scipy_records(str(output)) == datas
    # All at once: the same bytes and boundaries from both layouts.
    for path in (source, output):
        data, bounds = tessarin.read_all(path)
        assert data.dtype == np.uint8
        assert bounds.tolist() == [0] + list(np.cumsum([len(d) for d in datas]))
        assert data.tobytes() == b"".join(datas)
    # The framing alone: where each record begins and its length.
    with tessarin.open(source) as reader:
        table = reader.index()
    offsets, at = [], 1
    for (length, width), data in zip(SOURCES[name], datas):
        offsets.append(at)
        header = len(kova_header(length, width))
        at += header + length + len(kova_trailer(length, header))
    assert table["offset"].tolist() == offsets
    assert table["length"].tolist() == [len(d) for d in datas]


def test_the_sample_reads_as_the_readme_shows():
    sample = os.path.join(SOURCE_DIR, "samples", "sample.kova")
    with tessarin.open(sample) as reader:
        assert reader.layout == "kova"
        assert reader.next_record == 1 and reader.next_offset == 1
        assert len(reader.read_record("u1")) == 0
        assert reader.read_record("S5")[0] == b"hello"
        assert (reader.next_record, reader.next_offset) == (3, 10)
        assert reader.skip(5) == 3
        with pytest.raises(EOFError):
            reader.read_ints()
        with pytest.raises(StopIteration):
            next(reader)
    temi = os.path.join(SOURCE_DIR, "samples", "sample.temi")
    assert records_of(temi) == records_of(sample)


def test_records_are_read_only_views_and_typed_reads_say_both_sizes(tmp_path):
    values = np.arange(10, dtype="<i4")
    reals = np.linspace(0, 1, 6).astype(">f8")
    path = tmp_path / "typed.kova"
    path.write_bytes(kova_file([(values.tobytes(), None), (reals.tobytes(), None),
                                (b"abcdefghij", None),
                                (values.tobytes() + reals.tobytes(), None)]))
    with tessarin.open(path) as reader:
        record = next(reader)
        assert not record.flags.writeable
        with pytest.raises(ValueError):
            record[0] = 1
    with tessarin.open(path) as reader:
        assert reader.read_ints().tolist() == values.tolist()
        got = reader.read_reals(">f8")
        assert got.dtype == np.dtype(">f8") and got.tolist() == reals.tolist()
        with pytest.raises(ValueError, match="holds 10 bytes.*4-byte"):
            reader.read_ints()
        # The misfit record was passed over; the next one reads.
        ints, shaped = reader.read_record(("<i4", (10,)), (">f8", (2, 3)))
        assert ints.tolist() == values.tolist()
        assert shaped.shape == (2, 3) and shaped.ravel().tolist() == reals.tolist()
    with tessarin.open(path) as reader:
        reader.skip(3)
        with pytest.raises(ValueError, match="88 bytes; the dtypes given take 20"):
            reader.read_record("<i4", (">f8", (2,)))
    with pytest.raises(ValueError, match="record 3 holds 10 bytes"):
        tessarin.read_all(path, dtype="<i4")
    with pytest.raises(TypeError):
        tessarin.open(path).read_record(object)


def test_a_1_gib_record_is_one_array_of_that_size(tmp_path):
    length = (1 << 30) - 5  # the longest record a KOVA trailer verifies
    source = tmp_path / "huge.kova"
    header = kova_header(length)
    with open(source, "wb") as f:  # sparse: only the ends are written
        f.write(b"\xfd" + header + b"head")
        f.seek(1 + len(header) + length - 4)
        f.write(b"tail" + kova_trailer(length, len(header)))
        f.write(b"\x14abcde\x18")
    output = tmp_path / "huge.temi"
    try:
        read_huge(source, output, length)
    finally:  # a gigabyte of disk given back at once
        for path in (source, output):
            if path.exists():
                path.unlink()


def read_huge(source, output, length):
    convert_with_program(str(source), str(output))
    for path in (source, output):
        with tessarin.open(path) as reader:
            big = next(reader)
            assert big.shape == (length,)
            assert big[:4].tobytes() == b"head" and big[-4:].tobytes() == b"tail"
            assert np.count_nonzero(big) == len(b"headtail")
            del big
            assert next(reader).tobytes() == b"abcde"
        with tessarin.open(path) as reader:
            assert reader.index()["length"].tolist() == [length, 5]
    if HAVE_SCIPY:
        from scipy.io import FortranFile
        with FortranFile(str(output), "r") as f:
            big = f.read_record("u1")
            assert big.shape == (length,) and big[-4:].tobytes() == b"tail"


def gfortran_writes(tmp_path, flags):
    """Runs a Fortran program built with flags that writes three records;
    gives the file's path."""
    gfortran = shutil.which("gfortran")
    if gfortran is None:
        pytest.skip("gfortran is not installed")
    program = tmp_path / "write.f90"
    program.write_text(
        "program write_records\n"
        "  implicit none\n"
        "  integer :: i\n"
        "  open(10, file='written.dat', form='unformatted', access='sequential',"
        " status='replace')\n"
        "  write(10) (i, i = 1, 10)\n"
        "  write(10) (0.5d0 * i, i = 1, 4)\n"
        "  write(10) (i, i = 1, 300000)\n"
        "  close(10)\n"
        "end program write_records\n")
    binary = tmp_path / "write"
    subprocess.run([gfortran, *flags, "-o", str(binary), str(program)],
                   check=True, timeout=120)
    subprocess.run([str(binary)], cwd=tmp_path, check=True, timeout=60)
    return tmp_path / "written.dat"


@pytest.mark.parametrize("flags, framing, order", [
    ([], "<i4", "<"),
    (["-fconvert=big-endian"], ">i4", ">"),
    (["-frecord-marker=8"], "<i8", "<"),
])
def test_files_written_by_gfortran_read_as_written(tmp_path, flags, framing, order):
    path = gfortran_writes(tmp_path, flags)
    # Found by itself, and given.
    for asked in ("auto", framing):
        with tessarin.open(path, framing=asked) as reader:
            assert reader.layout == "temi" and reader.framing == framing
            assert reader.read_ints(order + "i4").tolist() == list(range(1, 11))
            assert reader.read_reals(order + "f8").tolist() == [0.5, 1.0, 1.5, 2.0]
            assert reader.read_ints(order + "i4").tolist() == list(range(1, 300001))
            with pytest.raises(EOFError):
                reader.read_ints()
    # In a framing that does not fit it is in neither layout, the message
    # says why in the framing asked for, and the checker's hint names the
    # setting that reads it.
    wrong = ">i8" if framing == "<i4" else "<i4"
    with pytest.raises(tessarin.FormatError, match="reads as 3 records") as caught:
        tessarin.open(path, framing=wrong)
    assert caught.value.kind == "neither_layout"
    asked_words = "TEMI" if wrong == "<i4" else "framed by 8-byte big-endian lengths"
    assert re.search(f"not {asked_words} \\(record 1 at offset 0: [a-z]", str(caught.value))


def test_file_objects_pipes_and_fifos_give_the_same_records(tmp_path):
    # Long records too, read straight into their arrays from the stream.
    items = SOURCES["over_16_kib"] + SOURCES["many_short"][:3000] + [(3 * MIB + 7, None)]
    datas, source, _ = build(tmp_path, "streams", items)
    content = source.read_bytes()

    def fed(write_end):
        def feed():
            with open(write_end, "wb") as f:
                f.write(content)
        thread = threading.Thread(target=feed)
        thread.start()
        return thread

    with open(source, "rb") as f:
        assert records_of(f) == datas
    assert records_of(io.BytesIO(content)) == datas
    read_end, write_end = os.pipe()
    thread = fed(write_end)
    with open(read_end, "rb", buffering=0) as pipe:
        assert records_of(pipe) == datas
    thread.join()
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    thread = fed(str(fifo))
    assert records_of(fifo) == datas
    thread.join()
    cat = subprocess.Popen(["cat", str(source)], stdout=subprocess.PIPE)
    data, bounds = tessarin.read_all(cat.stdout)
    cat.wait()
    assert data.tobytes() == b"".join(datas) and len(bounds) == len(datas) + 1
    # A cut stream ends in the same fault as the cut file.
    cut = content[:len(content) - 10]
    (tmp_path / "cut.kova").write_bytes(cut)
    faults = []
    for given in (tmp_path / "cut.kova", io.BytesIO(cut)):
        with pytest.raises(tessarin.TruncatedError) as caught:
            records_of(given)
        faults.append((caught.value.record, caught.value.offset, str(caught.value)))
    assert faults[0] == faults[1]


def test_names_that_are_not_utf8(tmp_path):
    name = os.fsencode(tmp_path) + b"/caf\xe9 \x01.kova"
    with open(name, "wb") as f:
        f.write(kova_file([(b"abc", None)]))
    assert records_of(name) == [b"abc"]
    assert records_of(os.fsdecode(name)) == [b"abc"]
    assert tessarin.open(name).name == os.fsdecode(name)
    missing = name + b"\xff"
    with pytest.raises(FileNotFoundError) as caught:
        tessarin.open(missing)
    assert caught.value.filename == os.fsdecode(missing)
    with pytest.raises(OSError, match="not a regular file"):
        tessarin.open("/dev/zero")
    with pytest.raises(IsADirectoryError):
        tessarin.open(tmp_path)


def test_a_reader_waiting_on_a_fifo_lets_other_threads_run(tmp_path):
    # A FIFO opens at once, writer or not; the reading thread then waits
    # inside a read with the lock let go: the writer runs meanwhile, and a
    # second reader of the same Reader is refused rather than let into the
    # walk.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    content = kova_file([(b"abcde", None), (b"xyz", None)])
    started, release = threading.Event(), threading.Event()

    def write():
        with open(fifo, "wb", buffering=0) as f:
            f.write(content[:3])
            # Once the reader has taken these bytes it is inside a call
            # that waits for the rest.
            waiting = array.array("i", [1])
            while waiting[0] > 0:
                fcntl.ioctl(f.fileno(), termios.FIONREAD, waiting)
                time.sleep(0.001)
            started.set()
            release.wait(timeout=60)
            f.write(content[3:])

    # Opened with no writer there: the open does not wait for one.
    reader = tessarin.open(fifo, layout="kova")
    writer = threading.Thread(target=write)
    writer.start()
    got = []
    reading = threading.Thread(target=lambda: got.extend(bytes(r) for r in reader))
    reading.start()
    assert started.wait(timeout=60)
    with pytest.raises(RuntimeError, match="in use by another thread"):
        reader.skip()
    release.set()
    reading.join(timeout=60)
    writer.join(timeout=60)
    assert got == [b"abcde", b"xyz"]
