"""tessarin.Writer and tessarin.FortranFile: records written in every
framing and in KOVA, read back by the module, by scipy and by gfortran,
converted by Tessarin, and the file made only once complete."""

import io
import os
import shutil
import subprocess

import numpy as np
import pytest

import tessarin
from conftest import HAVE_SCIPY, convert_with_program, needs_scipy, pattern

HEADER_DTYPES = {"<i4": "<u4", ">i4": ">u4", "<i8": "<u8", ">i8": ">u8"}


def framed(datas, framing):
    width, order = int(framing[2]), "little" if framing[0] == "<" else "big"
    return b"".join(len(d).to_bytes(width, order) + d + len(d).to_bytes(width, order)
                    for d in datas)


def written(path, records, **options):
    with tessarin.Writer(path, **options) as writer:
        for items in records:
            writer.write_record(*items)
    return path.read_bytes()


# Records as the items given to write_record: arrays of several types and
# orders, bytes, a scalar, none at all.
RECORDS = [
    (np.arange(10, dtype="<i4"),),
    (),
    (np.float64(-0.0), np.array([np.nan, 5e-324, 1.5]), b"tail"),
    (np.arange(12, dtype=">i2").reshape(3, 4).T,),  # not C-contiguous
    (pattern(70000, 3),),
]


def record_bytes(items):
    return b"".join(np.ascontiguousarray(np.asarray(item)).tobytes()
                    if not isinstance(item, bytes) else item for item in items)


@pytest.mark.parametrize("framing", HEADER_DTYPES)
def test_every_framing_reads_back_as_written(tmp_path, framing):
    datas = [record_bytes(items) for items in RECORDS]
    content = written(tmp_path / "out", RECORDS, framing=framing)
    assert content == framed(datas, framing)
    with tessarin.open(tmp_path / "out") as reader:
        assert reader.framing == framing
        assert [bytes(r) for r in reader] == datas
    if HAVE_SCIPY:
        from scipy.io import FortranFile
        with FortranFile(str(tmp_path / "out"), "r", HEADER_DTYPES[framing]) as f:
            assert [f.read_record("u1").tobytes() for _ in datas] == datas


@pytest.mark.parametrize("lengths, limit", [
    ([0, 5, 7, 8, 29, 3], 7),        # shorter than, equal to, many times
    ([100000, 1, 0], 4096),
])
def test_subrecords_past_max_subrecord(tmp_path, lengths, limit):
    datas = [pattern(n, n) for n in lengths]
    content = written(tmp_path / "out", [(d,) for d in datas], max_subrecord=limit)
    # Each record as parts of at most limit bytes: a negative leading
    # marker while another part follows, a negative trailing one after
    # the first.
    expected = b""
    for data in datas:
        parts = [data[i:i + limit] for i in range(0, len(data), limit)] or [b""]
        for k, part in enumerate(parts):
            lead = -len(part) if k + 1 < len(parts) else len(part)
            trail = -len(part) if k > 0 else len(part)
            expected += (lead.to_bytes(4, "little", signed=True) + part
                         + trail.to_bytes(4, "little", signed=True))
    assert content == expected
    with tessarin.open(tmp_path / "out") as reader:
        assert reader.framing == "<i4"
        assert [bytes(r) for r in reader] == datas


def gfortran_reads(tmp_path, content, flags):
    """A program built with flags reads content's records: the first holds
    their count and lengths in 4-byte integers, record k then holds
    k*1000 + i for i = 1 .. its length. Gives back what it printed."""
    gfortran = shutil.which("gfortran")
    if gfortran is None:
        pytest.skip("gfortran is not installed")
    (tmp_path / "given.dat").write_bytes(content)
    (tmp_path / "read.f90").write_text(
        "program read_records\n"
        "  implicit none\n"
        "  integer :: n, k, i, lens(100)\n"
        "  integer, allocatable :: a(:)\n"
        "  open(10, file='given.dat', form='unformatted', access='sequential',"
        " status='old')\n"
        "  read(10) n, lens(1:n)\n"
        "  do k = 1, n\n"
        "    allocate(a(lens(k)))\n"
        "    read(10) a\n"
        "    do i = 1, lens(k)\n"
        "      if (a(i) /= k * 1000 + i) stop 'wrong value'\n"
        "    end do\n"
        "    deallocate(a)\n"
        "  end do\n"
        "  read(10, end=9) i\n"
        "  stop 'records after the last'\n"
        "9 print '(a, i0)', 'read ', n\n"
        "end program read_records\n")
    subprocess.run([gfortran, *flags, "-o", str(tmp_path / "read"),
                    str(tmp_path / "read.f90")], check=True, timeout=120)
    run = subprocess.run([str(tmp_path / "read")], cwd=tmp_path,
                         capture_output=True, text=True, timeout=60)
    return run.stdout.strip() + run.stderr.strip()


@pytest.mark.parametrize("framing, limit, flags", [
    ("<i4", None, []),
    (">i4", None, ["-fconvert=big-endian"]),
    ("<i8", None, ["-frecord-marker=8"]),
    (">i8", None, ["-fconvert=big-endian", "-frecord-marker=8"]),
    ("<i4", 12, ["-fmax-subrecord-length=12"]),
    (">i4", 40, ["-fconvert=big-endian", "-fmax-subrecord-length=40"]),
])
def test_gfortran_reads_what_the_writer_wrote(tmp_path, framing, limit, flags):
    lengths = [3, 0, 10, 1, 30000]
    order = framing[0]
    options = {"framing": framing}
    if limit is not None:
        options["max_subrecord"] = limit
    records = [(np.array([len(lengths), *lengths], dtype=order + "i4"),)]
    records += [((np.arange(1, n + 1) + k * 1000).astype(order + "i4"),)
                for k, n in enumerate(lengths, 1)]
    content = written(tmp_path / "out", records, **options)
    assert gfortran_reads(tmp_path, content, flags) == f"read {len(lengths)}"
    with tessarin.open(tmp_path / "out") as reader:
        assert reader.framing == framing
        assert [bytes(r) for r in reader] == [record_bytes(r) for r in records]


def test_kova_written_converts_to_what_the_temi_writer_writes(tmp_path):
    # Lengths on each side of every header and trailer width.
    lengths = [0, 1, 61, 62, 63, 64, 16381, 16382, 16383, 16384,
               4194301, 4194302, 4194303, 4194304]
    records = [(pattern(n, n),) for n in lengths]
    kova = written(tmp_path / "out.kova", records, layout="kova")
    temi = written(tmp_path / "want.temi", records)
    with tessarin.open(tmp_path / "out.kova") as reader:
        assert reader.layout == "kova"
        assert [len(r) for r in reader] == lengths
    convert_with_program(str(tmp_path / "out.kova"), str(tmp_path / "out.temi"))
    assert (tmp_path / "out.temi").read_bytes() == temi
    # Each header is the shortest that holds its length.
    assert kova[:3] == b"\xfd\x00\x04"  # the lead byte, 0 bytes, trailer
    with tessarin.Writer(io.BytesIO(), layout="kova") as writer:
        too_long = np.zeros((1 << 30) - 4, dtype="u1")  # pages never touched
        with pytest.raises(ValueError, match="at most 1073741819 bytes"):
            writer.write_record(too_long)
        assert writer.records == 0


def test_a_file_is_made_only_once_complete_and_never_replaced(tmp_path):
    path = tmp_path / "out.temi"
    path.write_bytes(b"theirs")
    with pytest.raises(FileExistsError):
        tessarin.Writer(path)
    # Taken while the writer wrote: the writer's file is not published.
    late = tmp_path / "late.temi"
    writer = tessarin.Writer(late)
    writer.write_record(b"mine")
    writer.write_record(pattern(2 << 20, 1))  # past the writer's buffer
    assert not late.exists()  # nothing under the name until complete
    late.write_bytes(b"theirs")
    with pytest.raises(FileExistsError):
        writer.close()
    assert late.read_bytes() == b"theirs"
    # Left on an exception: nothing is made.
    with pytest.raises(RuntimeError):
        with tessarin.Writer(tmp_path / "failed.temi") as writer:
            writer.write_record(b"half")
            raise RuntimeError
    assert sorted(os.listdir(tmp_path)) == ["late.temi", "out.temi"]
    written(path, [(b"new",)], overwrite=True)
    assert path.read_bytes() == framed([b"new"], "<i4")
    assert sorted(os.listdir(tmp_path)) == ["late.temi", "out.temi"]


def test_a_file_object_is_written_where_it_stands(tmp_path):
    target = io.BytesIO()
    target.write(b"prefix")
    with tessarin.Writer(target, framing=">i4") as writer:
        writer.write_record(b"abc")
    assert not target.closed
    assert target.getvalue() == b"prefix" + framed([b"abc"], ">i4")
    # Dropped without close(): the object still gets its records, a path
    # gets nothing; both say so.
    dropped = io.BytesIO()
    writer = tessarin.Writer(dropped)
    writer.write_record(b"kept")
    with pytest.warns(ResourceWarning, match="records were written out"):
        del writer
    assert dropped.getvalue() == framed([b"kept"], "<i4")
    writer = tessarin.Writer(tmp_path / "dropped.temi")
    writer.write_record(b"lost")
    with pytest.warns(ResourceWarning, match="the file was not made"):
        del writer
    assert os.listdir(tmp_path) == []
    with pytest.raises(TypeError, match="binary file is needed"):
        tessarin.Writer(io.StringIO())
    with pytest.raises(ValueError, match="no subrecords"):
        tessarin.Writer(io.BytesIO(), framing="<i8", max_subrecord=100)
    with pytest.raises(ValueError, match="max_subrecord"):
        tessarin.Writer(io.BytesIO(), max_subrecord=0)


@needs_scipy
@pytest.mark.filterwarnings("ignore:Given a dtype which is not unsigned")
@pytest.mark.parametrize("header_dtype", [np.uint32, ">u4", np.int64, ">i8"])
def test_fortran_file_does_what_scipys_does(tmp_path, header_dtype):
    from scipy.io import FortranFile as ScipyFile

    def write(kind, path):
        with kind(str(path), "w", header_dtype=header_dtype) as f:
            f.write_record(np.arange(6, dtype="<i4"))
            f.write_record(np.array([1.5, -2.25]), np.arange(2, dtype="<i4"))
            f.write_record(np.arange(4, dtype="<f8").reshape(2, 2))

    write(ScipyFile, tmp_path / "scipy.dat")
    write(tessarin.FortranFile, tmp_path / "ours.dat")
    assert (tmp_path / "ours.dat").read_bytes() == (tmp_path / "scipy.dat").read_bytes()

    def reads(kind):
        out = []
        with kind(str(tmp_path / "scipy.dat"), "r", header_dtype=header_dtype) as f:
            out.append(f.read_ints("<i4"))
            out.append(f.read_record(("<f8", (2,)), ("<i4", (2,))))
            out.append(f.read_record(dtype="<f8"))
            try:
                f.read_reals()
            except TypeError as end:
                out.append((isinstance(end, OSError), type(end).__name__))
        return out

    ours, theirs = reads(tessarin.FortranFile), reads(ScipyFile)
    assert ours[-1] == (True, "FortranEOFError") == theirs[-1]
    for mine, scipys in zip(ours[:-1], theirs[:-1]):
        for a, b in zip(mine if isinstance(mine, tuple) else (mine,),
                        scipys if isinstance(scipys, tuple) else (scipys,)):
            assert a.dtype == b.dtype and np.array_equal(a, b)
    with pytest.raises(EOFError):
        with tessarin.FortranFile(str(tmp_path / "scipy.dat"), header_dtype=header_dtype) as f:
            for _ in range(4):
                f.read_record("u1")
    # Calls both refuse alike.
    dat = str(tmp_path / "scipy.dat")
    for kind in (ScipyFile, tessarin.FortranFile):
        for bad in ({"mode": "x"}, {"header_dtype": None}):
            with pytest.raises(ValueError):
                kind(dat, **bad)
        for call in (lambda f: f.read_record(), lambda f: f.read_record("u1", bogus=1),
                     lambda f: f.read_record("<i4", "<f8")):
            with kind(dat, "r", header_dtype) as f, pytest.raises(ValueError):
                call(f)
    # A cut file: a formatting error in both, and the module's own fault.
    cut = tmp_path / "cut.dat"
    cut.write_bytes((tmp_path / "scipy.dat").read_bytes()[:-3])
    for kind in (ScipyFile, tessarin.FortranFile):
        with kind(str(cut), "r", header_dtype=header_dtype) as f:
            f.read_record("u1")
            f.read_record("u1")
            with pytest.raises(TypeError) as caught:
                f.read_record("u1")
            assert isinstance(caught.value, OSError)
            assert type(caught.value).__name__.startswith("Fortran")
    assert isinstance(caught.value, tessarin.TruncatedError) and caught.value.record == 3
