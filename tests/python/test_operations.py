"""tessarin.compare against Tessarin-inspect --compare, and
tessarin.convert against Tessarin: the same verdicts and the same bytes;
a failed conversion leaves nothing behind."""

import os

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
