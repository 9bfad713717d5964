"""Every cut and a set of bit flips of a small source: the module raises
the fault Tessarin-inspect reports for that file, with the same record,
offsets, kind and words, or reads what the checker finds sound."""

import os

import pytest

import tessarin
from conftest import inspect_json, inspect_text, kova_file, pattern

# Records of 0, 5 and 62 bytes in 1-byte headers (trailers of 1 byte), 63
# bytes in a 2-byte header (a 2-byte trailer).
SMALL = kova_file([(b"", None), (b"abcde", None), (pattern(62, 1), None),
                   (pattern(63, 2), 2)])


def variants():
    yield "whole", SMALL
    for cut in range(len(SMALL)):
        yield f"cut{cut}", SMALL[:cut]
    for at in range(len(SMALL)):
        for bit in (0x01, 0x04, 0x80):
            flipped = bytearray(SMALL)
            flipped[at] ^= bit
            yield f"flip{at}x{bit:02x}", bytes(flipped)


def read_through(path):
    """The module's reading of path: the records, or the fault raised."""
    try:
        with tessarin.open(path) as reader:
            return reader.layout, sum(1 for _ in reader), None
    except tessarin.FormatError as fault:
        return None, None, fault


def test_every_cut_and_flip_raises_the_checkers_fault(tmp_path):
    paths = []
    for name, content in variants():
        path = tmp_path / name
        path.write_bytes(content)
        paths.append(str(path))
    reports = inspect_json(*paths)
    texts = inspect_text(*paths)
    assert len(reports) == len(paths) == len(texts)
    kinds = set()
    for path, report, text in zip(paths, reports, texts):
        assert report["file"] == path
        layout, records, fault = read_through(path)
        where = os.path.basename(path)
        if report["layout"] == "neither":
            assert fault is not None, where
            assert fault.kind == "neither_layout", where
            assert str(fault) == "neither layout, " + report["description"], where
        elif report["layout"] == "empty":
            assert (layout, records, fault) == ("empty", 0, None), where
        elif report["ok"]:
            assert fault is None, f"{where}: {fault}"
            assert (layout, records) == (report["layout"].lower(), report["records"])
        else:
            expected = report["fault"]
            assert fault is not None, where
            assert isinstance(fault, tessarin.TruncatedError) == (
                expected["kind"] == "file_ends"), where
            got = {"record": fault.record, "record_offset": fault.record_offset,
                   "offset": fault.offset, "kind": fault.kind,
                   "sound_end": fault.sound_end}
            for key in ("expected", "found", "inside", "missing"):
                if key in expected:
                    got[key] = getattr(fault, key)
            detail = expected.pop("text", None)
            assert got == expected, where
            if detail is not None:
                assert str(fault) == "record {} at offset {}: {}".format(
                    fault.record, fault.record_offset, detail), where
            # The words: the summary line reads "..., fault in TEXT" and,
            # for KOVA, "; sound prefix ..." after it.
            words = text.split(", fault in ", 1)[1].split("; sound prefix")[0]
            assert str(fault) == words, where
            assert fault.filename == path
            kinds.add(fault.kind)
    # The variants reach every kind of fault a KOVA source can have.
    assert {"file_ends", "trailer_value", "trailer_width_code"} <= kinds


def test_a_fault_stays_and_a_layout_can_be_insisted_on(tmp_path):
    path = tmp_path / "cut.kova"
    path.write_bytes(SMALL[:-3])
    with tessarin.open(path) as reader:
        assert [len(r) for r in (next(reader), next(reader), next(reader))] == [0, 5, 62]
        for _ in range(2):
            with pytest.raises(tessarin.TruncatedError) as caught:
                reader.read_record("u1")
            assert (caught.value.record, caught.value.inside) == (4, "data")
    # The sample TEMI file read as KOVA: its first byte is no lead byte.
    temi = tmp_path / "plain.temi"
    temi.write_bytes((5).to_bytes(4, "little") + b"abcde" + (5).to_bytes(4, "little"))
    with pytest.raises(tessarin.FormatError) as caught:
        tessarin.open(temi, layout="kova").read_record("u1")
    assert (caught.value.kind, caught.value.record, caught.value.found) == (
        "lead_byte", 0, 5)
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    with pytest.raises(tessarin.TruncatedError, match="lead byte"):
        tessarin.open(empty, layout="kova").skip()
    with pytest.raises(ValueError):
        tessarin.open(temi, layout="fortran")
    with pytest.raises(ValueError):
        tessarin.open(temi, framing="<i2")
