"""Shared fixtures for the Python suites.

The module under test is the one built by CMake: KVHARBOR_BUILD_DIR names the
build tree (default: build/release beside the sources); its python/ folder is
put first on sys.path so that `import kvharbor` finds the fresh build.
"""

import os
import pathlib
import subprocess
import sys

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("KVHARBOR_BUILD_DIR", SOURCE_DIR / "build" / "release"))
MODULE_DIR = BUILD_DIR / "python"

sys.path.insert(0, str(MODULE_DIR))

# The simulated platform must be on the loader's path before the
# interpreter starts (the loader reads it once); scripts/run_tests.sh does so.
SIM_CUDA_LIB_DIR = BUILD_DIR / "sim" / "cuda" / "lib"
SIM_CUDA_BIN_DIR = BUILD_DIR / "sim" / "cuda" / "bin"
SIM_VERBS_LIB_DIR = BUILD_DIR / "sim" / "verbs" / "lib"
_search_path = os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep)
if str(SIM_CUDA_LIB_DIR) not in _search_path or str(SIM_VERBS_LIB_DIR) not in _search_path:
    raise pytest.UsageError(
        f"run the Python suites through scripts/run_tests.sh, or set "
        f"LD_LIBRARY_PATH={SIM_CUDA_LIB_DIR}:{SIM_VERBS_LIB_DIR} and "
        f"PATH={SIM_CUDA_BIN_DIR}:$PATH")


@pytest.fixture(scope="session")
def module_path():
    """The built extension module's file."""
    found = sorted(MODULE_DIR.glob("kvharbor*.so"))
    assert found, f"no built module under {MODULE_DIR}"
    return found[0]


def run_python(code, env=None, timeout=60, args=()):
    """Runs `code` in a fresh interpreter that imports from the build tree,
    with `args` as its sys.argv[1:]."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), full_env.get("PYTHONPATH", "")])
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run([sys.executable, "-c", code, *args], env=full_env, capture_output=True,
                          text=True, timeout=timeout)
