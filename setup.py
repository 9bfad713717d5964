"""Builds the tessarin module for pip from the rooms it is made of: the
module's own, the job room and the rooms beneath it, and the platform."""

import glob
import os
import re

import numpy
from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

ROOMS = ["python", "job", "text", "engine"]
SOURCES = [path for room in ROOMS for path in sorted(glob.glob(f"src/{room}/*.cc"))]
SOURCES += ["src/platform/platform.cc", "src/platform/posix_platform.cc"]

with open("CMakeLists.txt") as cmake:
    VERSION = re.search(r"project\(Tessarin VERSION ([0-9.]+)", cmake.read()).group(1)

# setuptools' own files go under build/pip, beside the CMake build's.
os.makedirs("build/pip", exist_ok=True)

setup(
    version=VERSION,
    packages=[],
    py_modules=[],
    options={"build": {"build_base": "build/pip"},
             "egg_info": {"egg_base": "build/pip"}},
    ext_modules=[Pybind11Extension(
        "tessarin", SOURCES, include_dirs=["src", numpy.get_include()],
        libraries=["xxhash"], cxx_std=20)],
    cmdclass={"build_ext": build_ext},
)
