"""Every cut and a set of bit flips of a small source, and of a small
TEMI file in subrecords: the module raises the fault Tessarin-inspect
reports for that file, with the same record, offsets, part, kind and
words, or reads what the checker finds sound."""

import os

import pytest

import tessarin
from conftest import inspect_json, inspect_text, kova_file, pattern, temi_subrecords

# Records of 0, 5 and 62 bytes in 1-byte headers (trailers of 1 byte), 63
# bytes in a 2-byte header (a 2-byte trailer).
SMALL = kova_file([(b"", None), (b"abcde", None), (pattern(62, 1), None),
                   (pattern(63, 2), 2)])


# Records of 10, 0 and 9 bytes in subrecords of at most 4 bytes.
CHAINED = (temi_subrecords(b"abcdefghij", 4) + temi_subrecords(b"", 4)
           + temi_subrecords(pattern(9, 3), 4))


def variants():
    for name, whole in (("kova", SMALL), ("chained", CHAINED)):
        yield f"{name}_whole", whole
        for cut in range(len(whole)):
            yield f"{name}_cut{cut}", whole[:cut]
        for at in range(len(whole)):
            for bit in (0x01, 0x04, 0x80):
                flipped = bytearray(whole)
                flipped[at] ^= bit
                yield f"{name}_flip{at}x{bit:02x}", bytes(flipped)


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
    parts = set()  # the kinds met inside records in subrecords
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
            for key in ("expected", "found", "inside", "missing",
                        "subrecord", "subrecord_offset"):
                if key in expected:
                    got[key] = getattr(fault, key)
            if "subrecord" not in expected:
                assert fault.subrecord is None, where
            else:
                parts.add(fault.kind)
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
    # The variants reach every kind of fault a KOVA source can have, and
    # those of a chain of subrecords.
    assert {"file_ends", "trailer_value", "trailer_width_code"} <= kinds
    assert {"file_ends", "trailing_length", "negative_length"} <= parts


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
