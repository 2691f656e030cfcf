"""HarborEngine: registration, unregistration and batch loads from Python.

The simulated GPU platform stands in for CUDA (the test runner puts it on the
loader's path): device memory is host memory, so a ctypes buffer serves as a
layer's GPU region.
"""

import ctypes
import threading
import time

import pytest

import kvharbor
from conftest import run_python

BLOCK = 4096


@pytest.fixture(scope="module")
def engine():
    return kvharbor.HarborEngine()


@pytest.fixture
def region():
    buffer = ctypes.create_string_buffer(16 * BLOCK)
    return buffer, ctypes.addressof(buffer)


def register(engine, address, instance="i0", layer="l0", num_layers=2, **overrides):
    args = dict(instance_id=instance, namespace="ns", device_id=0, layer_name=layer,
                data_ptr=address, size_bytes=16 * BLOCK, num_blocks=16, bytes_per_block=BLOCK,
                kv_stride_bytes=0, segments=1, tp_rank=0, tp_size=1, world_size=1,
                num_layers=num_layers)
    args.update(overrides)
    engine.register_context_layer(**args)


def test_signatures_and_docstrings():
    cls = kvharbor.HarborEngine
    assert cls.__text_signature__ == "()"
    assert cls.__doc__ == "Python wrapper for HarborEngine"
    assert [m for m in vars(cls) if not m.startswith("__")] == [
        "register_context_layer", "unregister_instance", "batch_load_kv_blocks"]
    assert cls.register_context_layer.__text_signature__ == (
        "($self, instance_id, namespace, device_id, layer_name, data_ptr, size_bytes, "
        "num_blocks, bytes_per_block, kv_stride_bytes, segments, tp_rank, tp_size, world_size, "
        "num_layers)")
    assert cls.unregister_instance.__doc__ == "Unregister the active inference context/instance"
    doc = cls.batch_load_kv_blocks.__doc__.split("\n")
    assert doc[0] == "Batch load KV blocks for multiple layers using the same block mapping."
    assert doc[5] == ("The optimization reduces hash table lookups from O(layers \u00d7 blocks) "
                      "to O(blocks)")
    assert doc[-1] == "    block_hashes: Content hashes for each block (list of bytes)"
    reg_doc = cls.register_context_layer.__doc__.split("\n")
    assert len(reg_doc) == 18 and reg_doc[14] == "    device_id: CUDA device ID of the worker"


def test_the_constructor_takes_no_arguments_and_builds_separate_engines():
    with pytest.raises(TypeError):
        kvharbor.HarborEngine(1)
    a, b = kvharbor.HarborEngine(), kvharbor.HarborEngine()
    buffer = ctypes.create_string_buffer(16 * BLOCK)
    register(a, ctypes.addressof(buffer), instance="only-in-a")
    with pytest.raises(RuntimeError, match="^instance only-in-a not found$"):
        b.unregister_instance("only-in-a")


@pytest.mark.parametrize("overrides, error, text", [
    (dict(device_id="0"), TypeError,
     "argument 'device_id': 'str' object cannot be interpreted as an integer"),
    (dict(device_id=2**31), OverflowError, None),
    (dict(data_ptr=-1), OverflowError, None),
    (dict(layer_name=7), TypeError, "argument 'layer_name': 'int' object cannot be converted"),
    (dict(device_id=-1), RuntimeError, "invalid argument: device_id must be >= 0"),
    (dict(size_bytes=0), RuntimeError, "invalid argument: layer l0: size_bytes must be > 0"),
])
def test_registration_refuses_bad_arguments(engine, region, overrides, error, text):
    with pytest.raises(error) as caught:
        register(engine, region[1], instance="bad", **overrides)
    if text:
        assert str(caught.value).startswith(text)


def test_missing_or_surplus_arguments_raise_type_error(engine):
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'num_layers'"):
        engine.register_context_layer("i", "ns", 0, "l", 1, 1, 1, 1, 0, 1, 0, 1, 1)
    with pytest.raises(TypeError):
        engine.unregister_instance("i", "j")
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        engine.unregister_instance(nope="i")


def test_unregistering_an_unknown_instance(engine):
    with pytest.raises(RuntimeError, match="^instance ghost not found$"):
        engine.unregister_instance("ghost")


def test_batch_loads_report_through_the_record(engine, region):
    register(engine, region[1], instance="loads")
    done = kvharbor.PyLoadState()
    engine.batch_load_kv_blocks("loads", 0, 0, done.shm_name(), ["l0"], [], [])
    assert done.get_state() == 1
    none = kvharbor.PyLoadState()
    engine.batch_load_kv_blocks("loads", 0, 0, none.shm_name(), [], [], [])
    assert none.get_state() == 1

    unknown_layer = kvharbor.PyLoadState()
    with pytest.raises(RuntimeError, match="^invalid argument: layer x unknown for instance loads$"):
        engine.batch_load_kv_blocks("loads", 0, 0, unknown_layer.shm_name(), ["x"], [], [])
    assert unknown_layer.get_state() == -1 and unknown_layer.is_ready()

    # Nothing places load pins: any hash fails at index 0.
    pinless = kvharbor.PyLoadState()
    with pytest.raises(RuntimeError, match=r"^storage error: missing pinned KV block at index 0 "
                                           r"\(namespace=ns, hash_len=2\)$"):
        engine.batch_load_kv_blocks("loads", 0, 0, pinless.shm_name(), ["l0"], [0],
                                    [bytearray(b"ab")])
    assert pinless.get_state() == -1

    wrong_device = kvharbor.PyLoadState()
    with pytest.raises(RuntimeError, match="^device 5 not found in instance loads$"):
        engine.batch_load_kv_blocks("loads", 0, 5, wrong_device.shm_name(), [], [], [])
    assert wrong_device.get_state() == -1

    stranger = kvharbor.PyLoadState()
    with pytest.raises(RuntimeError, match="^instance nobody not found$"):
        engine.batch_load_kv_blocks("nobody", 0, 0, stranger.shm_name(), [], [], [])
    assert stranger.get_state() == -1


def test_a_destroyed_record_cannot_be_reported_to(engine, region):
    register(engine, region[1], instance="gone")
    state = kvharbor.PyLoadState()
    name = state.shm_name()
    del state
    with pytest.raises(RuntimeError) as caught:
        engine.batch_load_kv_blocks("gone", 0, 0, name, [], [], [])
    assert str(caught.value) == ("storage error: LoadState: failed to open shared memory: "
                                 "Opening the shared memory failed, os error 2")


@pytest.mark.parametrize("field, value, text", [
    ("layer_names", "l0", "argument 'layer_names': Can't extract `str` to `Vec`"),
    ("block_hashes", "ab", "argument 'block_hashes': Can't extract `str` to `Vec`"),
    ("block_hashes", ["ab"], "argument 'block_hashes': Can't extract `str` to `Vec`"),
    ("block_ids", [2**31], None),
])
def test_batch_load_argument_conversion(engine, field, value, text):
    args = dict(instance_id="i", tp_rank=0, device_id=0, load_state_shm="x", layer_names=[],
                block_ids=[], block_hashes=[])
    args[field] = value
    with pytest.raises(OverflowError if text is None else TypeError) as caught:
        engine.batch_load_kv_blocks(**args)
    if text:
        assert str(caught.value) == text


class LyingSequence:
    """A sequence whose __len__ claims far more items than it holds."""

    def __init__(self, claimed, items):
        self.claimed, self.items = claimed, items

    def __len__(self):
        return self.claimed

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("claimed", [2**62, 2**40])
@pytest.mark.parametrize("field, items", [
    ("layer_names", ["l0", 7]),
    ("block_ids", [0, "x"]),
    ("block_hashes", [b"ab", "x"]),
    ("block_hashes", [[1, "x"]]),
])
def test_a_list_whose_length_lies_gets_the_ordinary_conversion_error(engine, claimed, field,
                                                                      items):
    def convert(value):
        args = dict(instance_id="i", tp_rank=0, device_id=0, load_state_shm="x",
                    layer_names=[], block_ids=[], block_hashes=[])
        args[field] = value
        with pytest.raises(Exception) as caught:
            engine.batch_load_kv_blocks(**args)
        return type(caught.value), str(caught.value)

    if field == "block_hashes" and isinstance(items[0], list):
        honest, lying = [items[0]], [LyingSequence(claimed, items[0])]  # one hash's bytes lie
    else:
        honest, lying = items, LyingSequence(claimed, items)
    expected = convert(honest)
    assert expected[0] is TypeError and expected[1].startswith(f"argument '{field}': ")
    assert convert(lying) == expected


def test_lists_of_small_ints_and_bytearrays_are_block_hashes(engine, region):
    register(engine, region[1], instance="hashes")
    state = kvharbor.PyLoadState()
    with pytest.raises(RuntimeError, match="hash_len=3"):
        engine.batch_load_kv_blocks("hashes", 0, 0, state.shm_name(), ["l0"], [0], [[1, 2, 3]])


def test_registration_while_a_batch_load_runs_is_refused(engine, region):
    register(engine, region[1], instance="busy")
    stop = threading.Event()
    refused = []

    def load_forever():
        state = kvharbor.PyLoadState()
        while not stop.is_set():
            engine.batch_load_kv_blocks("busy", 0, 0, state.shm_name(), ["l0"], [], [])

    loaders = [threading.Thread(target=load_forever) for _ in range(4)]
    for t in loaders:
        t.start()
    try:
        for i in range(20000):
            try:
                register(engine, region[1], instance="busy", layer=f"extra{i}")
            except RuntimeError as e:
                refused.append(str(e))
                break
    finally:
        stop.set()
        for t in loaders:
            t.join()
    assert refused == ["Already borrowed"]


def test_threads_coming_back_from_loads_all_take_the_interpreter_lock_back(engine, region):
    # Threads that return from batch loads at once hand the interpreter lock
    # on among themselves; when the last caller stops calling, those still
    # waiting for a hand-over must take the lock all the same.
    register(engine, region[1], instance="relay")
    stop = threading.Event()
    calls = [0] * 8

    def load_until_stopped(i):
        state = kvharbor.PyLoadState()
        while not stop.is_set():
            engine.batch_load_kv_blocks("relay", 0, 0, state.shm_name(), ["l0"], [], [])
            calls[i] += 1

    loaders = [threading.Thread(target=load_until_stopped, args=(i,), daemon=True)
               for i in range(len(calls))]
    for t in loaders:
        t.start()
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:  # pure Python, as an interpreter thread of its own
        sum(range(100))
    stop.set()
    for t in loaders:
        t.join(timeout=10)
    assert [t.is_alive() for t in loaders] == [False] * len(loaders)
    assert all(calls), calls


def test_the_interpreter_exits_cleanly_while_daemon_threads_load():
    # A daemon thread that comes back from a batch load while the interpreter
    # finalizes is ended by CPython as it takes the interpreter lock back.
    code = ("import ctypes, threading, time, kvharbor\n"
            "engine = kvharbor.HarborEngine()\n"
            f"region = ctypes.create_string_buffer({16 * BLOCK})\n"
            "engine.register_context_layer('i0', 'ns', 0, 'l0', ctypes.addressof(region),\n"
            f"    {16 * BLOCK}, 16, {BLOCK}, 0, 1, 0, 1, 1, 2)\n"
            "def load_forever():\n"
            "    state = kvharbor.PyLoadState()\n"
            "    while True:\n"
            "        engine.batch_load_kv_blocks('i0', 0, 0, state.shm_name(), ['l0'], [], [])\n"
            "for _ in range(8):\n"
            "    threading.Thread(target=load_forever, daemon=True).start()\n"
            "time.sleep(0.2)\n"
            "print('exiting')\n")
    for _ in range(3):
        result = run_python(code, env={"KVHARBOR_LOG": "error"})
        assert "terminate called" not in result.stderr and "Traceback" not in result.stderr
        assert (result.returncode, result.stdout) == (0, "exiting\n"), result.stderr


def test_subclassing_is_refused():
    with pytest.raises(TypeError):
        type("Sub", (kvharbor.HarborEngine,), {})


def test_a_pool_that_cannot_be_built_is_a_fatal_error():
    code = ("import kvharbor\n"
            "try:\n"
            "    kvharbor.HarborEngine()\n"
            "except Exception:\n"
            "    print('caught as Exception')\n"
            "except BaseException as e:\n"
            "    print(type(e).__name__, '|', e)\n")
    result = run_python(code, env={"KVHARBOR_SIM_CUDA_FAIL": "cudaHostAlloc"})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("FatalError | Failed to allocate pinned memory pool: "
                                     "CudaAllocFailed(cudaErrorMemoryAllocation)")
    assert "kvharbor: fatal error on thread" in result.stderr
