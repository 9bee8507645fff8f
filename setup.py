"""Builds the Python package `despeckle` (python/despeckle) with its C++
module despeckle._despeckle, for `pip install .`.

The module is built by the project's own CMake build (python/CMakeLists.txt),
which setuptools' build_ext drives here instead of compiling a list of
sources itself, because:
  - the module links the whole library (despeckle_core), whose sources CMake
    collects by folder and whose GDAL half is chosen at configure time (the
    GDAL code, compiled against GDAL's headers and loaded at run time, or the
    stand-ins that report its absence): a second list here would drift;
  - the compiler flags that the results depend on (C++20, -ffp-contract=off)
    are set once, in CMakeLists.txt, so the installed module gives the same
    bits as the CMake build's, and the wider SIMD code keeps being chosen at
    run time exactly as there (nothing here adds -march);
  - Debian 12 packages pybind11 for CMake (pybind11-dev) but not the Python
    half that pybind11.setup_helpers would need (python3-pybind11).
So a build needs cmake (and ninja, when present, for speed) besides a C++20
compiler, the interpreter's headers, NumPy and pybind11.

Environment:
  DESPECKLE_JOBS        parallel compile jobs (default: the CPU count)
  DESPECKLE_CMAKE_ARGS  more arguments for CMake's configure step
  DESPECKLE_PIP_BUILD   the directory of the build (default: build-pip in
                        the source tree), so a test can keep it in its own
                        scratch space
"""

import glob
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_BASE = os.path.abspath(os.environ.get("DESPECKLE_PIP_BUILD") or os.path.join(HERE, "build-pip"))
# egg_info writes its metadata into an existing directory of our choosing
# rather than next to the package's sources.
os.makedirs(BUILD_BASE, exist_ok=True)


def project_version():
    """The version in CMakeLists.txt's project() line, the one place it is kept."""
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as file:
        match = re.search(r"project\(\s*despeckle\s+VERSION\s+([0-9][0-9.]*)", file.read())
    if not match:
        raise RuntimeError("CMakeLists.txt: no `project(despeckle VERSION x.y.z` line")
    return match.group(1)


class CMakeExtension(Extension):
    """An extension module that CMake's target of the same basename builds."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not isinstance(ext, CMakeExtension):
            return super().build_extension(ext)
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("building despeckle needs cmake (Debian: apt-get install cmake)")
        build_dir = os.path.join(BUILD_BASE, "cmake")
        # RelWithDebInfo is the CMake build's own default, so the module is
        # compiled exactly as the one in a CMake build tree.
        args = [
            cmake, "-S", HERE, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DDESPECKLE_BUILD_PYTHON=ON",
            "-DDESPECKLE_BUILD_TESTS=OFF",
            "-DDESPECKLE_BUILD_BENCH=OFF",
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
            args += ["-G", "Ninja"]
        # pybind11 from PyPI (an isolated build) tells where its CMake files
        # are; otherwise CMake finds the system's (Debian: pybind11-dev).
        try:
            import pybind11

            args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        args += shlex.split(os.environ.get("DESPECKLE_CMAKE_ARGS", ""))
        subprocess.run(args, check=True)

        jobs = os.environ.get("DESPECKLE_JOBS") or str(self.parallel or os.cpu_count() or 2)
        subprocess.run([cmake, "--build", build_dir, "--target", ext.target, "-j", jobs], check=True)

        built = glob.glob(os.path.join(build_dir, "python", "despeckle", ext.target + "*.so"))
        if len(built) != 1:
            raise RuntimeError(f"the CMake build made {len(built)} {ext.target} modules: {built}")
        destination = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copyfile(built[0], destination)


setup(
    version=project_version(),
    package_dir={"": "python"},
    packages=["despeckle"],
    ext_modules=[CMakeExtension("despeckle._despeckle", target="_despeckle")],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": BUILD_BASE},
        "egg_info": {"egg_base": BUILD_BASE},
    },
    zip_safe=False,
)
