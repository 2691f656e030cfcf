"""`pip install .` puts a working module into a Python environment."""

import pathlib
import shutil
import subprocess
import sys

from conftest import SOURCE_DIR


def test_pip_install_into_a_virtual_environment(tmp_path):
    # Build from a copy so that the source tree stays clean.
    source = tmp_path / "src"
    shutil.copytree(SOURCE_DIR, source,
                    ignore=shutil.ignore_patterns("build*", ".git", "__pycache__", "*.egg-info"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(venv)], check=True)
    python = venv / "bin" / "python"
    result = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-deps", "-q",
         str(source)], capture_output=True, text=True, timeout=1800)
    assert result.returncode == 0, result.stdout + result.stderr
    probe = subprocess.run(
        [str(python), "-c", "import kvharbor; print(kvharbor.__file__); kvharbor.PyLoadState()"],
        capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert probe.returncode == 0, probe.stderr
    installed = pathlib.Path(probe.stdout.strip())
    assert venv in installed.parents, installed
