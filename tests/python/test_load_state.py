"""PyLoadState: the caller's handle on one load-state record."""

import mmap
import os
import re
import shutil
import struct
import subprocess
import sys
import threading

import pytest

import kvharbor
from conftest import MODULE_DIR, run_python

SHM_DIR = "/dev/shm"


def write_state(name, value):
    """Writes the state the way another process does: follow the stored offset."""
    with open(os.path.join(SHM_DIR, name), "r+b") as f, mmap.mmap(f.fileno(), 32) as m:
        (offset,) = struct.unpack_from("<Q", m, 0)
        magic, version = struct.unpack_from("<II", m, offset)
        assert (magic, version) == (0x4B484C53, 1)
        struct.pack_into("<q", m, offset + 8, value)


def test_new_record_is_pending():
    state = kvharbor.PyLoadState()
    assert state.get_state() == 0
    assert state.is_ready() is False


def test_names_are_fresh_and_stable():
    a, b = kvharbor.PyLoadState(), kvharbor.PyLoadState()
    assert a.shm_name() != b.shm_name()
    for state in (a, b):
        assert re.fullmatch(r"harbor_load_[0-9a-f]{32}", state.shm_name())
        assert state.shm_name() == state.shm_name()


def test_record_bytes_as_another_process_reads_them():
    state = kvharbor.PyLoadState()
    with open(os.path.join(SHM_DIR, state.shm_name()), "rb") as f:
        data = f.read()
    assert data == struct.pack("<QIIq8x", 8, 0x4B484C53, 1, 0)


@pytest.mark.parametrize("value, ready", [(1, True), (-1, True), (-5, True), (7, True), (0, False)])
def test_sees_what_another_writer_stores(value, ready):
    state = kvharbor.PyLoadState()
    write_state(state.shm_name(), value)
    assert state.get_state() == value
    assert state.is_ready() is ready


def test_a_second_process_writes_the_outcome():
    state = kvharbor.PyLoadState()
    code = (
        "import mmap, struct\n"
        f"f = open('/dev/shm/{state.shm_name()}', 'r+b')\n"
        "m = mmap.mmap(f.fileno(), 32)\n"
        "off, = struct.unpack_from('<Q', m, 0)\n"
        "struct.pack_into('<q', m, off + 8, 1)\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert state.get_state() == 1 and state.is_ready()


def test_destroying_the_object_removes_the_segment():
    state = kvharbor.PyLoadState()
    path = os.path.join(SHM_DIR, state.shm_name())
    assert os.path.exists(path)
    del state
    assert not os.path.exists(path)


def test_many_threads_poll_one_record():
    state = kvharbor.PyLoadState()
    seen = []

    def poll():
        while not state.is_ready():
            pass
        seen.append(state.get_state())

    threads = [threading.Thread(target=poll) for _ in range(4)]
    for t in threads:
        t.start()
    write_state(state.shm_name(), 1)
    for t in threads:
        t.join(timeout=10)
    assert seen == [1, 1, 1, 1]


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        kvharbor.PyLoadState(1)
    with pytest.raises(TypeError):
        kvharbor.PyLoadState(name="x")
    with pytest.raises(TypeError):
        kvharbor.PyLoadState().get_state(1)


def test_signatures_and_docstrings():
    cls = kvharbor.PyLoadState
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ == (
        "Python wrapper for LoadState (batch-level sync for async KV cache loading)\n"
        "\n"
        "Created by connector worker before starting a load batch.\n"
        "Pass shm_name() to the server, then poll via get()/is_ready() for completion.\n"
        "\n"
        "State values:\n"
        "- 0: pending (load in progress)\n"
        "- 1: success (all transfers complete)\n"
        "- <0: error (transfer failed)")
    assert [m for m in vars(cls) if not m.startswith("__")] == ["shm_name", "get_state", "is_ready"]
    assert cls.shm_name.__text_signature__ == "($self)"
    assert cls.shm_name.__doc__ == "Get the shared memory name to pass to the server."
    assert cls.get_state.__doc__ == (
        "Get current state value (non-blocking).\n\nReturns: 0=pending, 1=success, <0=error")
    assert cls.is_ready.__doc__ == (
        "Check if load is complete (non-blocking).\n\n"
        "Returns True if state is non-zero (completed or error).")


def test_creation_failure_raises_runtime_error():
    # Hide the shared-memory file system behind a fresh read-only tmpfs in a
    # private mount namespace (a new superblock: the host's /dev/shm is not
    # touched).
    unshare = shutil.which("unshare")
    if os.geteuid() != 0 or unshare is None:
        pytest.skip("needs root and unshare to hide /dev/shm")
    code = ("import kvharbor\n"
            "try:\n"
            "    kvharbor.PyLoadState()\n"
            "except RuntimeError as e:\n"
            "    print(e)\n")
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    result = subprocess.run(
        [unshare, "--mount", "--propagation", "private", "sh", "-c",
         'mount -t tmpfs -o ro tmpfs /dev/shm && exec "$0" -c "$1"', sys.executable, code],
        env=env, capture_output=True, text=True, timeout=60)
    if result.returncode != 0 and not result.stdout:
        pytest.skip(f"private mount namespaces are not available: {result.stderr.strip()}")
    assert result.stdout.strip() == (
        "failed to create LoadState: failed to create shared memory: "
        "Creating the shared memory failed, os error 30"), result.stderr
