"""Builds the extension module with CMake, for `pip install .`.

Only the module target is built (no tests, no benchmarks), against the
interpreter that runs pip.
"""

import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        source = pathlib.Path(__file__).parent.resolve()
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(
            ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
             "-DCMAKE_BUILD_TYPE=Release", "-DKVHARBOR_BUILD_TESTS=OFF",
             "-DKVHARBOR_BUILD_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}"],
            check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "kvharbor"], check=True)
        built = sorted((build / "python").glob("kvharbor*.so"))
        if not built:
            raise RuntimeError("the CMake build produced no kvharbor module")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built[0], target)


setup(
    ext_modules=[Extension("kvharbor", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
