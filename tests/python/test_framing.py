"""The framing found by itself, records by number, Fortran order, and the
reader's answers to lengths, streams, signals and file objects it cannot
trust."""

import io
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tessarin

MIB = 1 << 20


def framed(datas, framing="<i4"):
    width = int(framing[2])
    order = "little" if framing[0] == "<" else "big"
    return b"".join(len(d).to_bytes(width, order) + d + len(d).to_bytes(width, order)
                    for d in datas)


# Files whose first record (or first records) read soundly in a second
# framing: the reader must read on until only the right one fits.
ADVERSARIAL = {
    # Two empty <i4 records are one empty <i8 record; the third is no
    # <i8 record, nor a >i4 one (its length would be 2**27).
    "i4_first_fits_i8": ("<i4", [b"", b"", b"abcdefgh"]),
    # One empty <i8 record is two empty <i4 (and >i4) records.
    "i8_first_fits_i4": ("<i8", [b"", b"xyz", b""]),
    # Sixteen zero bytes, sound in all four framings, before the first
    # record that tells them apart.
    "big_i4": (">i4", [b"", b"", b"12345"]),
    "big_i8": (">i8", [b"", b"", b"0123456789"]),
}


@pytest.mark.parametrize("name", ADVERSARIAL)
def test_the_framing_is_read_on_until_one_fits(tmp_path, name):
    framing, datas = ADVERSARIAL[name]
    content = framed(datas, framing)
    path = tmp_path / name
    path.write_bytes(content)
    for source in (path, io.BytesIO(content)):
        with tessarin.open(source) as reader:
            assert (reader.layout, reader.framing) == ("temi", framing)
            assert [bytes(r) for r in reader] == datas
    data, bounds = tessarin.read_all(path)
    assert data.tobytes() == b"".join(datas) and len(bounds) == len(datas) + 1


def test_framings_that_read_the_file_alike_or_not(tmp_path):
    # 8 zero bytes: one empty record in either byte order, the same
    # records: the default order's framing is named.
    alike = tmp_path / "alike"
    alike.write_bytes(bytes(8))
    with tessarin.open(alike) as reader:
        assert reader.framing == "<i4" and [len(r) for r in reader] == [0]
    # 16 zero bytes: two records framed by 4 bytes, one by 8. Nothing
    # tells which was meant; the framing given settles it.
    differ = tmp_path / "differ"
    differ.write_bytes(bytes(16))
    with pytest.raises(tessarin.FormatError, match="'<i4', '>i4', '<i8' and '>i8'") as caught:
        tessarin.open(differ)
    assert caught.value.kind == "framing_ambiguous"
    with tessarin.open(differ, framing="<i8") as reader:
        assert [len(r) for r in reader] == [0]
    # A stream whose first MiB leaves every framing inside a record is read
    # in TEMI's while that fits; one where TEMI's is out is not guessed.
    long_first = framed([bytes(2 * MIB), b"x"])
    with tessarin.open(io.BytesIO(long_first)) as reader:
        assert reader.framing == "<i4" and [len(r) for r in reader] == [2 * MIB, 1]
    with pytest.raises(tessarin.FormatError, match="its first MiB") as caught:
        tessarin.open(io.BytesIO(framed([bytes(2 * MIB)], ">i4")))
    assert caught.value.kind == "framing_ambiguous"
    with tessarin.open(io.BytesIO(framed([bytes(2 * MIB)], ">i4")), framing=">i4") as reader:
        assert [len(r) for r in reader] == [2 * MIB]


def test_records_by_number_count_and_fortran_order(tmp_path):
    grid = np.arange(24, dtype="<f8").reshape((2, 3, 4), order="F")
    datas = [b"head", grid.tobytes(order="F"), np.arange(3, dtype="<i4").tobytes(), b"!"]
    path = tmp_path / "grid.temi"
    path.write_bytes(framed(datas))
    with tessarin.open(path) as reader:
        assert reader.count() == 4
        reader.seek_record(1)
        assert reader.count() == 4 and reader.next_record == 2  # not moved
        got = reader.read_record(("<f8", (2, 3, 4)), order="F")
        assert got.flags.f_contiguous and np.array_equal(got, grid)
        reader.seek_record(3)
        assert reader.read_record(dtype="u1").tobytes() == b"!"
        reader.seek_record(0)
        assert bytes(next(reader)) == b"head"
        reader.seek_record(4)  # the end of the records
        with pytest.raises(EOFError):
            reader.read_record("u1")
        with pytest.raises(EOFError, match="holds 4 records"):
            reader.seek_record(5)
        # Two blocks of a shape in one record: the blocks on a last axis.
        reader.seek_record(1)
        twice = reader.read_record(("<f8", (2, 3, 2)), order="F")
        assert twice.shape == (2, 3, 2, 2)
        assert np.array_equal(twice[..., 1], grid[:, :, 2:].reshape((2, 3, 2), order="F"))
    with tessarin.open(io.BytesIO(framed(datas))) as stream:
        for call in (stream.count, lambda: stream.seek_record(1)):
            with pytest.raises(io.UnsupportedOperation):
                call()


class ClaimsTooMuch(io.RawIOBase):
    def readable(self):
        return True

    def readinto(self, buffer):
        return len(buffer) + 1


@pytest.mark.parametrize("call, error, words", [
    (lambda path: tessarin.open(path).skip(-3), ValueError, "n >= 0"),
    (lambda path: tessarin.open(io.TextIOWrapper(io.BytesIO(b"x"))), TypeError,
     "binary file is needed"),
    (lambda path: tessarin.open(io.StringIO("text")), TypeError, "binary file is needed"),
    (lambda path: tessarin.open(ClaimsTooMuch()), OSError, "claimed 1048577 bytes"),
    (lambda path: tessarin.open(path).read_record("u1", order="Q"), ValueError, "order"),
])
def test_calls_that_cannot_be_served(tmp_path, call, error, words):
    path = tmp_path / "one.temi"
    path.write_bytes(framed([b"abc"]))
    with pytest.raises(error, match=words):
        call(path)


def run_child(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=timeout,
                          env={**os.environ, "PYTHONPATH": os.path.dirname(os.path.dirname(tessarin.__file__))})


PEAK = """
    import resource, sys, tessarin
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    before = peak()
"""


def test_a_length_beyond_the_file_is_a_truncation_not_an_allocation(tmp_path):
    # A 4-byte file read with 8-byte lengths: 28 GiB claimed.
    small = tmp_path / "small.temi"
    small.write_bytes(framed([b"\x07" * 7]))
    run = run_child(PEAK + """
    try:
        tessarin.open(sys.argv[1], layout="temi", framing="<i8").read_record("u1")
    except tessarin.TruncatedError as e:
        print(e.kind, e.offset, peak() - before)
    """, str(small))
    kind, offset, grown = run.stdout.split()
    assert (kind, int(offset)) == ("file_ends", 15), run.stderr
    assert int(grown) < 16 * MIB
    # On a pipe, 1 GiB claimed and 3 MiB sent: the array grew only with
    # what came.
    claimed = tmp_path / "claimed"
    claimed.write_bytes((1 << 30).to_bytes(4, "little") + bytes(3 * MIB))
    run = run_child(PEAK + """
    import subprocess
    cat = subprocess.Popen(["cat", sys.argv[1]], stdout=subprocess.PIPE)
    try:
        tessarin.open(cat.stdout, layout="temi", framing="<i4").read_record("u1")
    except tessarin.TruncatedError as e:
        print(e.kind, e.missing, peak() - before)
    """, str(claimed))
    kind, missing, grown = run.stdout.split()
    assert (kind, int(missing)) == ("file_ends", (1 << 30) - 3 * MIB), run.stderr
    assert int(grown) < 64 * MIB


# Each child waits where no byte will come, says so, and is sent SIGINT:
# it must raise KeyboardInterrupt, not end as if the data had.
WAITS = {
    "fifo_open": "tessarin.open(fifo)",
    "fifo_open_kova": "tessarin.open(fifo, layout='kova', framing='<i4').read_record('u1')",
    "pipe_read_record": "tessarin.open(pipe, layout='temi', framing='<i4').read_record('u1')",
    "pipe_read_all": "tessarin.read_all(pipe, layout='temi', framing='<i4')",
    "pipe_iteration_kova": "next(iter(tessarin.open(pipe, layout='kova')))",
    "file_object_read_record": "tessarin.open(open(read_end, 'rb', buffering=0),"
                               " layout='temi', framing='<i4').read_record('u1')",
}


def sent_sigint_while_waiting(tmp_path, body):
    """Runs body in a child that prints "waiting" first; sends SIGINT
    0.3 s later and gives back what the child printed. No byte ever comes,
    so a wait that does not see the signal never ends: the timeout only
    keeps such a fault from hanging the suite, and no time is asserted."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = """
    import os, sys, tessarin
    fifo = sys.argv[1]
    read_end, write_end = os.pipe()  # the write end stays open, silent
    pipe = f"/proc/self/fd/{read_end}"
    """ + body
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(fifo)],
                             stdout=subprocess.PIPE, text=True,
                             env={**os.environ,
                                  "PYTHONPATH": os.path.dirname(os.path.dirname(tessarin.__file__))})
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
        return out
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("name", WAITS)
def test_ctrl_c_interrupts_every_wait(tmp_path, name):
    out = sent_sigint_while_waiting(tmp_path, f"""
    try:
        print("waiting", flush=True)
        {WAITS[name]}
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
    except BaseException as e:
        print("raised", type(e).__name__, e)
    """)
    assert out == "interrupted\n"


def test_a_record_interrupted_midway_is_not_given_later(tmp_path):
    # Six bytes of a 10-byte record came before the wait: its place went
    # with the interrupted call, and the next read says so.
    out = sent_sigint_while_waiting(tmp_path, """
    reader = tessarin.open(pipe, layout="temi", framing="<i4")
    os.write(write_end, (10).to_bytes(4, "little") + b"ab")
    print("waiting", flush=True)
    for attempt in range(2):
        try:
            reader.read_record("u1")
            print("returned")
        except KeyboardInterrupt:
            print("interrupted")
        except OSError as e:
            print(e.errno, e.strerror)
    """)
    assert out.splitlines() == [
        "interrupted", "4 the reading was interrupted inside record 1 at offset 0, "
        "whose data are lost: open the file again"]
