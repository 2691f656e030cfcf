"""TransferEngine: its surface, argument conversion, failure records, and RDMA
writes between engines on the simulated RDMA device, in one process and
between two."""

import ctypes
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import kvharbor
from conftest import MODULE_DIR, run_python

RECORD = re.compile(r"^-?\d+ +(\w+) ([\w:]+): [\w.]*:\d+ (.*)$")


def records(err, target="kvharbor::transfer"):
    """(level, message) of the records of `target` in captured standard error."""
    found = []
    for line in err.splitlines():
        match = RECORD.match(line)
        if match and match.group(2) == target:
            found.append((match.group(1), match.group(3)))
    return found


def buffer(size, seed=0):
    """A ctypes buffer of `size` bytes with a pattern of `seed` (0: zeros)."""
    data = bytes((i * seed + seed) & 0xFF for i in range(size)) if seed else bytes(size)
    return ctypes.create_string_buffer(data, size)


def addr(buf, offset=0):
    return ctypes.addressof(buf) + offset


def started(port=5000):
    engine = kvharbor.TransferEngine()
    assert engine.initialize(f"127.0.0.1:{port}", "", "rdma", "mlx5_0") == 0
    return engine


def nobody(engine):
    """A session identifier on the fabric where nobody answers."""
    own = engine.get_session_id()
    return own[:16] + bytes(2) + (1).to_bytes(4, "little") + own[22:]


def test_the_class_and_its_text_signatures():
    cls = kvharbor.TransferEngine
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ == ""  # the empty body after the signature
    signatures = {
        "initialize": "($self, local_hostname, metadata_server, protocol, device_name)",
        "get_rpc_port": "($self)",
        "get_session_id": "($self)",
        "register_memory": "($self, ptr, len)",
        "unregister_memory": "($self, ptr)",
        "transfer_sync_write": "($self, session_id, local_ptr, remote_ptr, len)",
        "batch_register_memory": "($self, ptrs, lens)",
        "batch_transfer_sync_write": "($self, session_id, local_ptrs, remote_ptrs, lens)",
    }
    for name, signature in signatures.items():
        method = getattr(cls, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ is None, name
    names = kvharbor.__all__
    assert names.index("PyLoadState") < names.index("TransferEngine") < names.index("KvHarborError")


@pytest.mark.parametrize("call, error, message", [
    (lambda e: e.register_memory(-1, 16), OverflowError, "can't convert negative int to unsigned"),
    (lambda e: e.register_memory(2**64, 16), OverflowError, "int too big to convert"),
    (lambda e: e.register_memory("1", 16), TypeError,
     "argument 'ptr': 'str' object cannot be interpreted as an integer"),
    (lambda e: e.register_memory(16), TypeError,
     "TransferEngine.register_memory() missing 1 required positional argument: 'len'"),
    (lambda e: e.unregister_memory(ptr=1.5), TypeError,
     "argument 'ptr': 'float' object cannot be interpreted as an integer"),
    (lambda e: e.get_rpc_port(1), TypeError, None),
    (lambda e: e.initialize(1, "", "", ""), TypeError,
     "argument 'local_hostname': 'int' object cannot be converted to 'PyString'"),
    (lambda e: e.initialize("h:1", "", ""), TypeError,
     "TransferEngine.initialize() missing 1 required positional argument: 'device_name'"),
    (lambda e: e.transfer_sync_write("x" * 26, 1, 2, 3), TypeError,
     "argument 'session_id': Can't extract `str` to `Vec`"),
    (lambda e: e.transfer_sync_write([256] * 26, 1, 2, 3), OverflowError, None),
    (lambda e: e.batch_register_memory("ab", [1, 2]), TypeError,
     "argument 'ptrs': Can't extract `str` to `Vec`"),
    (lambda e: e.batch_register_memory([1], [-1]), OverflowError,
     "can't convert negative int to unsigned"),
    (lambda e: e.batch_transfer_sync_write(bytes(26), [1], 2, [3]), TypeError,
     "argument 'remote_ptrs': 'int' object cannot be converted to 'Sequence'"),
])
def test_argument_conversion_raises(call, error, message):
    with pytest.raises(error) as caught:
        call(kvharbor.TransferEngine())
    if message is not None:
        assert str(caught.value) == message


def test_arguments_by_keyword_and_other_sequences():
    engine = started()
    memory = buffer(4096)
    assert engine.register_memory(len=4096, ptr=addr(memory)) == 0
    assert engine.batch_register_memory(lens=(64,), ptrs=range(addr(memory), addr(memory) + 1)) == 0
    # A bytearray or a list of small ints serves as a session identifier.
    own = engine.get_session_id()
    assert engine.batch_transfer_sync_write(bytearray(own), [], [], []) == 0
    assert engine.batch_transfer_sync_write(list(own), local_ptrs=[], remote_ptrs=[], lens=[]) == 0


FAILURES = r"""
import kvharbor
e = kvharbor.TransferEngine()
print(e.get_session_id(), e.get_rpc_port())
print(e.register_memory(16, 16), e.unregister_memory(0x1000))
print(e.batch_register_memory([1, 2], [3]))
print(e.transfer_sync_write(bytes(25), 1, 2, 3), e.batch_transfer_sync_write(bytes(27), [], [], []))
print(e.batch_transfer_sync_write(bytes(26), [], [], []))
print(e.batch_transfer_sync_write(bytes(26), [1, 2], [1, 2, 3], [1]))
print(e.transfer_sync_write(bytes(26), 1, 2, 3))
print(e.initialize("h:5000", "", "", "   "))
print(e.initialize("host", "", "", "mlx5_0"))
print(e.initialize("host", "", "", " "))
print(e.initialize("h:5000", "", "", "mlx5_7"))
try:
    e.register_memory(-1, 1)
except OverflowError:
    print("raised")
print(e.initialize("h:5000", "meta", "rdma", "mlx5_0"), e.get_rpc_port(), len(e.get_session_id()))
"""


def test_failures_return_minus_one_with_one_error_record_each():
    result = run_python(FAILURES, env={"KVHARBOR_TRANSFER_NIC": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "b'' -1", "-1 -1", "-1", "-1 -1", "0", "-1", "-1", "-1", "-1", "-1", "-1", "raised",
        "0 5000 26"]
    errors = [message for level, message in records(result.stderr) if level == "ERROR"]
    assert errors == [
        "get_session_id failed: transfer engine not initialized",
        "get_rpc_port failed: transfer engine not initialized",
        "register_memory failed: ptr=0x10 len=16, error=transfer engine not initialized",
        "unregister_memory failed: ptr=0x1000, error=transfer engine not initialized",
        "batch_register_memory failed: ptrs=2, lens=1, error=batch length mismatch: ptrs=2, lens=1",
        "transfer_sync_write failed: invalid session_id length",
        "batch_transfer_sync_write failed: invalid session_id length",
        "batch_transfer_sync_write failed: local_ptrs=2 remote_ptrs=3 lens=1, "
        "error=batch length mismatch: ptrs=2, lens=3",
        "transfer_sync_write failed: local_ptr=0x1 remote_ptr=0x2 len=3, "
        "error=transfer engine not initialized",
        "transfer initialize failed: NIC not configured",
        "transfer initialize failed: local_hostname must include a non-zero port, got `host`",
        "transfer initialize failed: NIC not configured",
        "transfer initialize failed: rdma device not found: mlx5_7",
    ]
    assert [level for level, _ in records(result.stderr)] == ["ERROR"] * len(errors)


def test_the_nic_may_come_from_the_environment():
    code = ("import kvharbor\n"
            "e = kvharbor.TransferEngine()\n"
            "print(e.initialize('h:7', '', '', ''), e.initialize('h:8', '', '', '  mlx5_0 '))\n")
    result = run_python(code, env={"KVHARBOR_TRANSFER_NIC": " mlx5_1",
                                   "KVHARBOR_SIM_RDMA_DEVICES": "mlx5_0;mlx5_1",
                                   "KVHARBOR_LOG": "info"})
    assert result.stdout.split() == ["0", "0"], result.stderr
    nics = re.findall(r"transfer backend initialize: nic=(\S+), rpc_port=(\d+)", result.stderr)
    assert nics == [("mlx5_1", "7"), ("mlx5_0", "8")]


def test_writes_between_two_engines_in_one_process(capfd):
    a, b = started(5000), started(5001)
    block = 1 << 20
    src, dst = buffer(block, seed=7), buffer(block)
    assert a.register_memory(addr(src), block) == 0
    assert b.register_memory(addr(dst), block) == 0
    peer = b.get_session_id()

    # One KV block in one write.
    assert a.transfer_sync_write(peer, addr(src), addr(dst), block) == block
    assert dst.raw == src.raw

    # A batch of 512 ranges, scattered: range k goes from slot 2k to slot
    # 511 - k of 1 KiB slots.
    ctypes.memset(dst, 0, block)
    locals_ = [addr(src, 2 * k * 1024) for k in range(512)]
    remotes = [addr(dst, (511 - k) * 1024) for k in range(512)]
    assert a.batch_transfer_sync_write(peer, locals_, remotes, [1024] * 512) == 512 * 1024
    for k in range(512):
        assert dst.raw[(511 - k) * 1024:(512 - k) * 1024] == src.raw[2 * k * 1024:(2 * k + 1) * 1024]
    assert dst.raw[512 * 1024:] == bytes(block - 512 * 1024)
    capfd.readouterr()

    # Refused writes move nothing.
    before = dst.raw
    unregistered = buffer(64, seed=3)
    assert a.transfer_sync_write(peer, addr(src), addr(dst, block - 8), 16) == -1
    assert a.transfer_sync_write(peer, addr(unregistered), addr(dst), 16) == -1
    assert a.transfer_sync_write(peer, addr(src), addr(dst), 0) == -1
    assert a.batch_transfer_sync_write(peer, [addr(src)] * 2, [addr(dst)] * 2, [8]) == -1
    assert dst.raw == before
    assert [m for _, m in records(capfd.readouterr().err)] == [
        f"transfer_sync_write failed: local_ptr={addr(src):#x} remote_ptr={addr(dst, block - 8):#x}"
        " len=16, error=invalid argument: remote memory not found in connect snapshot",
        f"transfer_sync_write failed: local_ptr={addr(unregistered):#x} remote_ptr={addr(dst):#x}"
        f" len=16, error=memory is not registered: ptr={addr(unregistered):#x}",
        f"transfer_sync_write failed: local_ptr={addr(src):#x} remote_ptr={addr(dst):#x} len=0,"
        " error=invalid argument: len must be non-zero",
        "batch_transfer_sync_write failed: local_ptrs=2 remote_ptrs=2 lens=1,"
        " error=batch length mismatch: ptrs=2, lens=1",
    ]

    # Memory registered after unregistering is needed again.
    assert a.unregister_memory(addr(src)) == 0
    assert a.transfer_sync_write(peer, addr(src), addr(dst), 16) == -1
    assert a.unregister_memory(addr(src)) == -1


def test_reinitialisation_gives_a_new_identifier_and_drops_registrations():
    a, b = started(5000), started(5001)
    src, dst = buffer(4096, seed=5), buffer(4096)
    assert a.register_memory(addr(src), 4096) == 0
    assert b.register_memory(addr(dst), 4096) == 0
    first = a.get_session_id()
    assert a.initialize("h:6000", "", "", "mlx5_0") == 0
    assert a.get_session_id() != first and a.get_rpc_port() == 6000
    assert a.transfer_sync_write(b.get_session_id(), addr(src), addr(dst), 64) == -1
    assert a.register_memory(addr(src), 4096) == 0
    assert a.transfer_sync_write(b.get_session_id(), addr(src), addr(dst), 64) == 64
    assert dst.raw[:64] == src.raw[:64]


def test_dropped_engines_end_their_threads_and_release_their_descriptors():
    def round_():
        a, b = started(5000), started(5001)
        src, dst = buffer(4096, seed=9), buffer(4096)
        assert a.register_memory(addr(src), 4096) == 0
        assert b.register_memory(addr(dst), 4096) == 0
        assert a.transfer_sync_write(b.get_session_id(), addr(src), addr(dst), 4096) == 4096
        assert dst.raw == src.raw

    def held():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    # The first round starts what lives as long as the process (the
    # simulated adapter's thread and descriptors).
    round_()
    threads, fds = held()
    for _ in range(10):
        round_()
    # Each round left two engines' control threads, session workers and
    # queue-pair sockets behind before engines released what they made.
    assert held()[0] <= threads and held()[1] <= fds, (held(), (threads, fds))


def test_many_python_threads_share_one_engine():
    a, b = started(5000), started(5001)
    chunk, each, threads = 4096, 25, 8
    size = chunk * each * threads
    src, dst = buffer(size, seed=11), buffer(size)
    assert a.register_memory(addr(src), size) == 0
    assert b.register_memory(addr(dst), size) == 0
    peer = b.get_session_id()
    results = []

    def writer(t):
        for i in range(each):
            at = (t * each + i) * chunk
            results.append(a.transfer_sync_write(peer, addr(src, at), addr(dst, at), chunk))

    workers = [threading.Thread(target=writer, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert results == [chunk] * (each * threads)
    assert dst.raw == src.raw


def test_a_peer_that_does_not_answer_times_out_while_other_threads_run(capfd):
    a, b = started(5000), started(5001)
    memory = buffer(4096)
    assert a.register_memory(addr(memory), 4096) == 0
    outcome = {}

    def write():
        start = time.monotonic()
        outcome["result"] = a.transfer_sync_write(nobody(a), addr(memory), 0x1000, 64)
        outcome["seconds"] = time.monotonic() - start

    writing = threading.Thread(target=write)
    writing.start()
    # The interpreter lock is free while the write waits: this thread runs,
    # and another object answers at once.
    ports = 0
    while writing.is_alive() and ports < 50:
        assert b.get_rpc_port() == 5001
        ports += 1
        time.sleep(0.01)
    assert ports == 50 and writing.is_alive()
    writing.join()
    assert outcome["result"] == -1
    assert outcome["seconds"] >= 3.0
    assert records(capfd.readouterr().err)[-1] == (
        "ERROR", "transfer_sync_write failed: local_ptr="
        f"{addr(memory):#x} remote_ptr=0x1000 len=64, error=backend error: connect response timeout")


LOSSY = r"""
import ctypes, kvharbor
a, b = kvharbor.TransferEngine(), kvharbor.TransferEngine()
assert a.initialize("h:1", "", "", "mlx5_0") == 0
assert b.initialize("h:2", "", "", "mlx5_0") == 0
src = ctypes.create_string_buffer(b"kv" * 2048, 4096)
dst = ctypes.create_string_buffer(4096)
a.register_memory(ctypes.addressof(src), 4096)
b.register_memory(ctypes.addressof(dst), 4096)
print(a.transfer_sync_write(b.get_session_id(), ctypes.addressof(src), ctypes.addressof(dst), 4096))
print(dst.raw == src.raw)
"""


def test_lost_control_datagrams_are_sent_again():
    # The sends of the process counted from b's initialisation: the request
    # and the first answer are lost.
    result = run_python(LOSSY, env={"KVHARBOR_SIM_UD_DROP": "1-2"})
    assert result.stdout.split() == ["4096", "True"], result.stderr


PEER = r"""
import ctypes, sys, kvharbor
engine = kvharbor.TransferEngine()
assert engine.initialize("127.0.0.1:6001", "", "rdma", "mlx5_0") == 0
memory = ctypes.create_string_buffer(1 << 20)
assert engine.register_memory(ctypes.addressof(memory), 1 << 20) == 0
print(engine.get_session_id().hex(), ctypes.addressof(memory), flush=True)
for line in sys.stdin:
    offset, length = map(int, line.split())
    print(memory.raw[offset:offset + length].hex(), flush=True)
"""


def test_writes_between_two_python_processes():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(MODULE_DIR), env.get("PYTHONPATH", "")])
    peer = subprocess.Popen([sys.executable, "-c", PEER], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        session_hex, remote = peer.stdout.readline().split()
        session_id, remote = bytes.fromhex(session_hex), int(remote)
        engine = started(6000)
        src = buffer(1 << 20, seed=13)
        assert engine.register_memory(addr(src), 1 << 20) == 0
        assert engine.transfer_sync_write(session_id, addr(src), remote, 65536) == 65536
        ranges = 300
        assert engine.batch_transfer_sync_write(
            session_id, [addr(src, 65536 + 2048 * k) for k in range(ranges)],
            [remote + 65536 + 1024 * k for k in range(ranges)], [1024] * ranges) == 1024 * ranges

        def peer_bytes(offset, length):
            peer.stdin.write(f"{offset} {length}\n")
            peer.stdin.flush()
            return bytes.fromhex(peer.stdout.readline().strip())

        assert peer_bytes(0, 65536) == src.raw[:65536]
        assert peer_bytes(65536, 1024 * ranges) == b"".join(
            src.raw[65536 + 2048 * k:65536 + 2048 * k + 1024] for k in range(ranges))
        # Beyond what the peer advertised: refused, nothing written there.
        assert engine.transfer_sync_write(session_id, addr(src), remote + (1 << 20), 16) == -1
    finally:
        peer.stdin.close()
        peer.wait(timeout=30)
