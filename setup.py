"""Builds the tessarin package for pip: the extension _tessarin from the
rooms it is made of (the module's own, the job room and the rooms beneath
it, and the platform), the package's Python files, the stub as its
__init__.pyi and py.typed."""

import glob
import os
import re
import shutil

import numpy
from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup
from setuptools.command.build_py import build_py

ROOMS = ["python", "job", "text", "engine"]
SOURCES = [path for room in ROOMS for path in sorted(glob.glob(f"src/{room}/*.cc"))]
SOURCES += ["src/platform/platform.cc", "src/platform/posix_platform.cc",
            "src/platform/posix_tree.cc"]

with open("CMakeLists.txt") as cmake:
    VERSION = re.search(r"project\(Tessarin VERSION ([0-9.]+)", cmake.read()).group(1)

# setuptools' own files go under build/pip, beside the CMake build's, with
# the version header the CMake build would generate.
GENERATED = "build/pip/generated"
os.makedirs(GENERATED, exist_ok=True)
with open("src/version.h.in") as template:
    header = template.read().replace("@PROJECT_VERSION@", VERSION)
with open(os.path.join(GENERATED, "version.h"), "w") as out:
    out.write(header)


class BuildPackage(build_py):
    """The package's files, with the stub as its __init__.pyi."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "tessarin", "__init__.pyi")
        self.mkpath(os.path.dirname(target))
        shutil.copyfile("src/python/tessarin.pyi", target)


setup(
    version=VERSION,
    packages=["tessarin"],
    package_dir={"tessarin": "src/python/tessarin"},
    package_data={"tessarin": ["py.typed"]},
    options={"build": {"build_base": "build/pip"},
             "egg_info": {"egg_base": "build/pip"}},
    ext_modules=[Pybind11Extension(
        "tessarin._tessarin", SOURCES,
        include_dirs=["src", GENERATED, numpy.get_include()],
        libraries=["xxhash"], cxx_std=20)],
    cmdclass={"build_ext": build_ext, "build_py": BuildPackage},
)
