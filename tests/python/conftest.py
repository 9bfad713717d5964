"""Shared pieces of the module's tests: where the programs are, KOVA and
TEMI record builders, and the programs run as the reference."""

import json
import os
import subprocess

import numpy as np
import pytest

BUILD = os.environ.get("TESSARIN_BUILD", "")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))


def program(name):
    path = os.path.join(BUILD, name)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{name} is not built in {BUILD!r} (set TESSARIN_BUILD)")
    return path


def trailer_width(s):
    return 1 + (s > 62) + (s > 16382) + (s > 4194302)


def kova_header(length, header_bytes=None):
    """The KOVA header of a record of length bytes, in header_bytes bytes
    (the fewest that hold it when None)."""
    if header_bytes is None:
        header_bytes = next(n for n in (1, 2, 3, 4)
                            if length < 1 << (8 * n - 2))
    value = (length << 2) | (header_bytes - 1)
    return value.to_bytes(header_bytes, "little")


def kova_trailer(length, header_bytes):
    s = header_bytes - 1 + length
    w = trailer_width(s)
    v = s + 1
    rest = bytes((v >> (6 + 8 * (w - 2 - j))) & 0xFF for j in range(w - 1))
    return rest + bytes([((v & 0x3F) << 2) | (w - 1)])


def kova_record(data, header_bytes=None):
    header = kova_header(len(data), header_bytes)
    return header + data + kova_trailer(len(data), len(header))


def kova_file(records):
    """records: (data, header_bytes or None) pairs."""
    return b"\xfd" + b"".join(kova_record(d, h) for d, h in records)


def temi_file(datas):
    return b"".join(len(d).to_bytes(4, "little") + d + len(d).to_bytes(4, "little")
                    for d in datas)


def temi_subrecords(data, most):
    """One TEMI record holding data in subrecords of at most most bytes,
    as gfortran writes it: each part's leading length negated when another
    follows, its trailing length when one came before."""
    out = b""
    at = 0
    while True:
        part = data[at:at + most]
        first, last = at == 0, at + len(part) == len(data)
        n = len(part)
        out += (n if last else -n).to_bytes(4, "little", signed=True) + part
        out += (n if first else -n).to_bytes(4, "little", signed=True)
        at += n
        if last:
            return out


def pattern(length, seed):
    return np.random.default_rng(seed).integers(
        0, 256, length, dtype=np.uint8).tobytes()


def convert_with_program(source, output):
    """Tessarin's conversion of source into output beside it; fails the
    test unless complete. The program is run in their directory, as it
    cuts names at 64 bytes."""
    directory = os.path.dirname(source)
    assert os.path.dirname(output) == directory
    run = subprocess.run([program("Tessarin"), os.path.basename(source),
                          os.path.basename(output)],
                         cwd=directory, stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=300)
    assert run.returncode == 0, run.stderr


def inspect_json(*arguments):
    """Tessarin-inspect --json's objects, one per file."""
    run = subprocess.run([program("Tessarin-inspect"), "--json", *arguments],
                         stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=300)
    return [json.loads(line) for line in run.stdout.splitlines()]


def inspect_text(*arguments):
    run = subprocess.run([program("Tessarin-inspect"), *arguments],
                         stdin=subprocess.DEVNULL, capture_output=True,
                         timeout=300)
    return run.stdout.decode("utf-8", "surrogateescape").splitlines()


try:
    from scipy.io import FortranFile, FortranEOFError  # noqa: F401
    HAVE_SCIPY = True
except ImportError:
    HAVE_SCIPY = False

needs_scipy = pytest.mark.skipif(not HAVE_SCIPY, reason="scipy is not installed")
