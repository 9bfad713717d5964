"""tessarin.compare against Tessarin-inspect --compare, and
tessarin.convert against Tessarin: the same verdicts and the same bytes;
a failed conversion leaves nothing behind."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tessarin
from conftest import convert_with_program, inspect_json, kova_file, pattern

RECORDS = [(b"", None), (b"abcde", None), (pattern(100, 3), None),
           (pattern(20000, 4), None)]


@pytest.fixture
def converted(tmp_path):
    source = tmp_path / "run.kova"
    source.write_bytes(kova_file(RECORDS))
    output = tmp_path / "run.temi"
    convert_with_program(str(source), str(output))
    return source, output


def outputs(converted):
    """Outputs that differ from the conversion in each way compare tells."""
    good = converted[1].read_bytes()
    data_byte = bytearray(good)
    data_byte[30] ^= 0xFF
    length = bytearray(good)
    length[13] = 6
    yield "match", good
    yield "data", bytes(data_byte)
    yield "length", bytes(length)
    yield "cut", good[:130]
    yield "extra", good + (0).to_bytes(4, "little") * 2
    yield "short", good[:good.rfind(b"\x00\x00", 0, 21) + 2]
    yield "not_kova", None


def test_compare_tells_what_the_checker_tells(tmp_path, converted):
    source, _ = converted
    for name, content in outputs(converted):
        if content is None:  # the source given as a TEMI file
            first, second = converted[1], converted[1]
        else:
            first, second = source, tmp_path / f"{name}.temi"
            second.write_bytes(content)
        result = tessarin.compare(first, second)
        (report,) = inspect_json("--compare", str(first), str(second))
        assert bool(result) == report["match"], name
        assert result.records == report["records"], name
        assert result.data_bytes == report["data_bytes"], name
        if report["match"]:
            assert result.outcome == "match"
            continue
        difference = report["difference"]
        kind = difference["kind"]
        if kind == "source_not_kova":
            assert result.outcome == "not_kova"
            assert result.source_first_byte == difference["source_first_byte"]
        elif kind == "fault":
            assert result.outcome == "fault" and result.side == difference["in"]
            fault = difference["fault"]
            assert isinstance(result.fault, tessarin.FormatError)
            assert (result.fault.record, result.fault.offset, result.fault.kind) == (
                fault["record"], fault["offset"], fault["kind"]), name
        else:
            assert result.outcome == kind, name
            for key, value in difference.items():
                if key not in ("kind", "ends"):
                    assert getattr(result, key) == value, (name, key)


def test_convert_writes_the_programs_bytes_and_leaves_nothing_on_failure(tmp_path, converted):
    source, expected = converted
    out = tmp_path / "out"
    out.mkdir()
    done = tessarin.convert(source, out / "run.temi", verify=True)
    assert (out / "run.temi").read_bytes() == expected.read_bytes()
    assert done["records"] == len(RECORDS) and done["verified"]
    assert tessarin.compare(source, out / "run.temi")
    # A name that is not UTF-8, and one that ends in .kova itself.
    for name in (b"caf\xe9.temi", b"copy.KOVA"):
        target = os.fsencode(out) + b"/" + name
        tessarin.convert(os.fsencode(source), target)
        assert open(target, "rb").read() == expected.read_bytes()
    before = sorted(os.listdir(out))
    with pytest.raises(FileExistsError):
        tessarin.convert(source, out / "run.temi")
    cut = tmp_path / "cut.kova"
    cut.write_bytes(source.read_bytes()[:-5])
    with pytest.raises(tessarin.TruncatedError) as caught:
        tessarin.convert(cut, out / "cut.temi")
    (report,) = inspect_json(str(cut))
    assert (caught.value.record, caught.value.offset) == (
        report["fault"]["record"], report["fault"]["offset"])
    with pytest.raises(ValueError, match="not KOVA"):
        tessarin.convert(expected, out / "again.temi")
    with pytest.raises(FileNotFoundError):
        tessarin.convert(tmp_path / "missing.kova", out / "missing.temi")
    assert sorted(os.listdir(out)) == before
    assert (out / "run.temi").read_bytes() == expected.read_bytes()


VERDICT = ("outcome", "records", "data_bytes", "record", "source_offset",
           "output_offset", "source_length", "output_length",
           "source_byte_offset", "output_byte_offset", "source_byte",
           "output_byte", "missing", "side", "source_first_byte")


def verdict(result):
    return {key: getattr(result, key) for key in VERDICT}


def written_late(fifo, content):
    """A writer that comes 0.3 s after it is started, writes content into
    fifo and goes; its open waits for the reader, so it never comes early."""
    def write():
        time.sleep(0.3)
        with open(fifo, "wb") as sink:
            sink.write(content)
    writer = threading.Thread(target=write)
    writer.start()
    return writer


@pytest.mark.parametrize("side", ["source", "output"])
@pytest.mark.parametrize("cut", [None, 130, 40])
def test_compare_reads_a_fifo_whole(tmp_path, converted, side, cut):
    # A FIFO on either side is waited for, its writer and each piece of
    # its data: the verdict is the one the same bytes give as a file.
    source, output = converted
    if cut is not None:
        output = tmp_path / "cut.temi"
        output.write_bytes(converted[1].read_bytes()[:cut])
    expected = verdict(tessarin.compare(source, output))
    if cut is None:
        assert expected["outcome"] == "match"
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    named = source if side == "source" else output
    writer = written_late(fifo, named.read_bytes())
    try:
        result = (tessarin.compare(fifo, output) if side == "source"
                  else tessarin.compare(source, fifo))
    finally:
        # A compare that did not wait has gone before the writer came: a
        # reader of our own lets the writer's open end.
        stand_in = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer.join()
        os.close(stand_in)
    assert verdict(result) == expected


def test_ctrl_c_interrupts_a_compare_waiting_on_a_fifo(tmp_path, converted):
    # No writer ever comes. SIGINT is sent once the child sleeps in the
    # wait (seen in /proc), so that it is the wait the signal must end;
    # the child must raise KeyboardInterrupt, not give a verdict.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    code = textwrap.dedent("""
    import sys, tessarin
    try:
        print("waiting", flush=True)
        print("returned", tessarin.compare(sys.argv[1], sys.argv[2]))
    except KeyboardInterrupt:
        print("interrupted")
    """)
    child = subprocess.Popen(
        [sys.executable, "-c", code, str(converted[0]), str(fifo)],
        stdout=subprocess.PIPE, text=True,
        env={**os.environ,
             "PYTHONPATH": os.path.dirname(os.path.dirname(tessarin.__file__))})
    try:
        assert child.stdout.readline() == "waiting\n"
        wchan = f"/proc/{child.pid}/wchan"
        while child.poll() is None:
            with open(wchan) as seen:
                if "poll" in seen.read():
                    break
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert out == "interrupted\n"
