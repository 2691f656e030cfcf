"""EngineRpcClient against a real gRPC engine server (tests/python/engine_server.py).

The server is Python's own gRPC stack with stubs generated from the schema, so
these suites check the client against an independent peer: what it sends for
every method, what it makes of every kind of answer, and how it connects,
reconnects and shares one connection between threads.
"""

import collections
import json
import multiprocessing
import os
import pathlib
import re
import signal
import socket
import sys
import threading
import time

import pytest

from conftest import BUILD_DIR, run_python

sys.path.insert(0, str(BUILD_DIR / "proto" / "python"))

import grpc  # noqa: E402

import engine_pb2 as pb  # noqa: E402
import kvharbor  # noqa: E402
from engine_server import EngineServer, Reply, ok_reply, status_bytes  # noqa: E402
from h2_peer import (Close, GoAway, H2Peer, Headers, Message, Pause, Reset, Split,  # noqa: E402
                     Stream, Trailers)

ServiceError = kvharbor.KvHarborServiceError
BusinessError = kvharbor.KvHarborBusinessError

LIMIT = 64 * 1024 * 1024
MINUS_ONE = b"\xff" * 9 + b"\x01"

DESCRIPTIONS = {
    1: "The operation was cancelled",
    2: "Unknown error",
    3: "Client specified an invalid argument",
    4: "Deadline expired before operation could complete",
    5: "Some requested entity was not found",
    6: "Some entity that we attempted to create already exists",
    7: "The caller does not have permission to execute the specified operation",
    8: "Some resource has been exhausted",
    9: "The system is not in a state required for the operation's execution",
    10: "The operation was aborted",
    11: "Operation was attempted past the valid range",
    12: "Operation is not implemented or not supported",
    13: "Internal error",
    14: "The service is currently unavailable",
    15: "Unrecoverable data loss or corruption",
    16: "The request does not have valid authentication credentials",
}
SERVICE_CODES = {1, 4, 10, 13, 14}


@pytest.fixture
def server():
    s = EngineServer().start()
    yield s
    s.stop()


@pytest.fixture
def client(server):
    return kvharbor.EngineRpcClient(server.endpoint)


def failure(code, message):
    """The message of a call failure with this status."""
    text = f"rpc RPC failed: code: '{DESCRIPTIONS[code]}'"
    return text + (f", message: \"{message}\"" if message else "")


# Each method once, with arguments that fill every request field, the gRPC
# method it calls and the request the server must receive.
CALLS = [
    ("load", ("inst", 3, -1, "harbor_load_x", ["l0", ""], [0, -1, 300], [b"h", b""]), "Load",
     pb.LoadRequest(instance_id="inst", tp_rank=3, device_id=-1, load_state_shm="harbor_load_x",
                    layer_names=["l0", ""], block_ids=[0, -1, 300], block_hashes=[b"h", b""])),
    ("save", ("inst", 1, 2, [("l0", [1, 2], [b"a"]), ("", [], [])]), "Save",
     pb.SaveRequest(instance_id="inst", tp_rank=1, device_id=2, saves=[
         pb.SaveLayer(layer_name="l0", block_ids=[1, 2], block_hashes=[b"a"]), pb.SaveLayer()])),
    ("query", ("inst", [b"x", b"y"]), "Query",
     pb.QueryRequest(instance_id="inst", block_hashes=[b"x", b"y"])),
    ("query_prefetch", ("inst", [b"x"]), "QueryPrefetch",
     pb.QueryRequest(instance_id="inst", block_hashes=[b"x"])),
    ("unpin", ("inst", [b"z"]), "Unpin", pb.UnpinRequest(instance_id="inst", block_hashes=[b"z"])),
    ("register_context", ("inst", "ns", 1, 2, 4, 7, 32, "layer.0", b"\x00wrap", 1000, 4096, 2048, 2),
     "RegisterContext",
     pb.RegisterContextRequest(instance_id="inst", namespace="ns", tp_rank=1, tp_size=2,
                               world_size=4, device_id=7, num_layers=32, layer_name="layer.0",
                               wrapper_bytes=b"\x00wrap", num_blocks=1000, bytes_per_block=4096,
                               kv_stride_bytes=2048, segments=2)),
    ("unregister_context", ("inst",), "UnregisterContext", pb.UnregisterRequest(instance_id="inst")),
    ("health", (), "Health", pb.HealthRequest()),
    ("shutdown", (), "Shutdown", pb.ShutdownRequest()),
]
PAIR_METHODS = [c for c in CALLS if c[0] not in ("query", "query_prefetch")]
CALL_IDS = [c[0] for c in CALLS]


def call(client, name, args):
    return getattr(client, name)(*args)


# ---------------------------------------------------------------------------
# Construction


def test_default_endpoint_is_used_when_none_is_given():
    try:
        s = EngineServer(50055).start()
    except RuntimeError:
        pytest.skip("port 50055 is in use")
    try:
        for c in (kvharbor.EngineRpcClient(), kvharbor.EngineRpcClient(None),
                  kvharbor.EngineRpcClient(endpoint=None)):
            assert c.endpoint() == "http://127.0.0.1:50055"
            assert c.health() == (True, "")
    finally:
        s.stop()


def test_endpoint_is_returned_as_given(server):
    text = server.endpoint.replace("127.0.0.1", "localhost") + "/"
    c = kvharbor.EngineRpcClient(endpoint=text)
    assert c.endpoint() == text
    assert c.health() == (True, "")


@pytest.mark.parametrize("value, type_name", [(b"http://127.0.0.1:1", "bytes"), (5, "int")])
def test_endpoint_must_be_a_str(value, type_name):
    with pytest.raises(TypeError) as e:
        kvharbor.EngineRpcClient(value)
    assert str(e.value) == f"argument 'endpoint': '{type_name}' object cannot be converted to 'PyString'"


@pytest.mark.parametrize("text, cause", [
    ("http://127.0.0.1 :50055", "invalid URI"),
    ("", "invalid URI"),
    ("http://[::1", "invalid URI"),
    ("https://127.0.0.1:{port}", "transport error"),
    ("ftp://127.0.0.1:{port}", "transport error"),
    ("127.0.0.1:{port}", "transport error"),
    ("/kvharbor.Engine", "transport error"),
    ("http://127.0.0.1:99999", "transport error"),
    ("http://no-such-host.invalid:{port}", "transport error"),
])
def test_unusable_endpoints_fail_to_connect(server, text, cause):
    text = text.format(port=server.port)
    with pytest.raises(ServiceError) as e:
        kvharbor.EngineRpcClient(text)
    assert str(e.value) == f"failed to connect to engine server at {text}: {cause}"
    assert e.value.args == (str(e.value),)


def test_refused_connection_fails_at_once():
    with socket.socket() as bound:  # bound, not listening: connections are refused
        bound.bind(("127.0.0.1", 0))
        text = f"http://127.0.0.1:{bound.getsockname()[1]}"
        start = time.monotonic()
        with pytest.raises(ServiceError, match="transport error$"):
            kvharbor.EngineRpcClient(text)
        assert time.monotonic() - start < 0.4


def test_unanswered_connection_fails_after_the_connect_timeout():
    # A listener that never accepts: once its backlog is full the kernel
    # drops further connection requests unanswered.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        for _ in range(3):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(("127.0.0.1", port))
            fillers.append(f)
        time.sleep(0.1)
        start = time.monotonic()
        with pytest.raises(ServiceError) as e:
            kvharbor.EngineRpcClient(f"http://127.0.0.1:{port}")
        elapsed = time.monotonic() - start
        for f in fillers:
            f.close()
    assert str(e.value).endswith(": transport error")
    assert 0.4 < elapsed < 5  # about the 500 ms connect timeout, not gRPC's 20 s default


def test_shared_runtime_is_made_by_the_first_constructor_even_when_it_fails():
    result = run_python("""
import os, socket, kvharbor
def rpc_threads():
    return sum(1 for t in os.listdir("/proc/self/task")
               if open(f"/proc/self/task/{t}/comm").read().strip() == "kvharbor-rpc")
before = rpc_threads()
for text in ("not a uri", "http://127.0.0.1:1"):
    try:
        kvharbor.EngineRpcClient(text)
    except kvharbor.KvHarborServiceError:
        pass
    print(rpc_threads())
print(before, len(os.sched_getaffinity(0)))
""")
    assert result.returncode == 0, result.stderr
    first, second, before, cpus = map(int, result.stdout.split())
    assert (before, first, second) == (0, cpus, cpus)


def test_class_shape():
    cls = kvharbor.EngineRpcClient
    assert cls.__text_signature__ == "(endpoint=None)"
    assert not cls.__doc__
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# ---------------------------------------------------------------------------
# Requests


@pytest.mark.parametrize("name, args, method, expected", CALLS, ids=CALL_IDS)
def test_each_method_sends_its_request(server, client, name, args, method, expected):
    server.reply(method, ok_reply())  # no load-state record behind the name in `args`
    call(client, name, args)
    (recorded,) = server.requests()
    assert recorded.method == method
    if name == "load":
        assert recorded.raw == expected.SerializeToString()
    assert recorded.message == expected
    assert recorded.time_remaining is None or recorded.time_remaining > 1e9  # no deadline
    assert set(recorded.metadata) <= {"user-agent"}  # no metadata of the client's own


def test_negative_device_id_is_a_ten_byte_varint(server, client):
    client.register_context("", "", 0, 0, 0, -1, 0, "", b"", 0, 0, 0, 0)
    assert server.requests("RegisterContext")[0].raw == b"\x10" + MINUS_ONE
    client.save("", 0, -1, [])
    assert server.requests("Save")[0].raw == b"\x18" + MINUS_ONE


def test_empty_lists_still_make_a_call(server, client):
    assert client.query("", [])["ok"] is True
    assert [r.raw for r in server.requests()] == [b""]


def test_arguments_by_keyword_and_other_sequences(server, client):
    Layer = collections.namedtuple("Layer", "name ids hashes")
    client.save(saves=[Layer("l", (1,), [bytearray(b"b")])], device_id=0, tp_rank=0,
                instance_id="k")
    client.unpin("k", block_hashes=(bytearray(b"\x01\x02"), [3, 4], (5,)))
    save, unpin = server.requests()
    assert save.message.saves[0] == pb.SaveLayer(layer_name="l", block_ids=[1],
                                                 block_hashes=[b"b"])
    assert list(unpin.message.block_hashes) == [b"\x01\x02", b"\x03\x04", b"\x05"]


@pytest.mark.parametrize("name, args, kwargs, error, text", [
    ("query", ("i", "abc"), {}, TypeError, "argument 'block_hashes': Can't extract `str` to `Vec`"),
    ("query", ("i", ["ab"]), {}, TypeError, "argument 'block_hashes': Can't extract `str` to `Vec`"),
    ("query", ("i", 5), {}, TypeError,
     "argument 'block_hashes': 'int' object cannot be converted to 'Sequence'"),
    ("query", ("i", [[256]]), {}, OverflowError, None),
    ("query_prefetch", (1, []), {}, TypeError,
     "argument 'instance_id': 'int' object cannot be converted to 'PyString'"),
    ("save", ("i", 0, 0, [["l", [], []]]), {}, TypeError,
     "argument 'saves': 'list' object cannot be converted to 'PyTuple'"),
    ("save", ("i", 0, 0, [("l", [])]), {}, TypeError,
     "argument 'saves': expected tuple of length 3, but got tuple of length 2"),
    ("save", ("i", 0, 0, [("l", ["x"], [])]), {}, TypeError, None),
    ("load", ("i", -1, 0, "s", [], [], []), {}, OverflowError, None),
    ("load", ("i", 0, 2**31, "s", [], [], []), {}, OverflowError, None),
    ("load", ("i", 0, 0, "s", [], [2**31], []), {}, OverflowError, None),
    ("load", ("i", 0, 0, "s", "layer", [], []), {}, TypeError,
     "argument 'layer_names': Can't extract `str` to `Vec`"),
    ("load", ("i", 0, 0, "s", [], []), {}, TypeError,
     "EngineRpcClient.load() missing 1 required positional argument: 'block_hashes'"),
    ("unpin", ("i", []), {"instance_id": "j"}, TypeError,
     "EngineRpcClient.unpin() got multiple values for argument 'instance_id'"),
    ("unregister_context", (), {"instance": "i"}, TypeError,
     "EngineRpcClient.unregister_context() got an unexpected keyword argument 'instance'"),
    ("register_context", ("i", "n", 0, 0, 0, 0, 0, "l", b"", -1, 0, 0, 0), {}, OverflowError, None),
    ("register_context", ("i", "n", 0, 0, 0, 0, 0, "l", b"", 2**64, 0, 0, 0), {}, OverflowError,
     None),
    ("register_context", ("i", "n", 0, 0, 0, 0, 0, "l", "bytes", 0, 0, 0, 0), {}, TypeError,
     "argument 'wrapper_bytes': Can't extract `str` to `Vec`"),
    ("health", (1,), {}, TypeError, None),
])
def test_bad_arguments_raise_before_anything_is_sent(server, client, name, args, kwargs, error,
                                                      text):
    with pytest.raises(error) as e:
        getattr(client, name)(*args, **kwargs)
    assert type(e.value) is error
    if text is not None:
        assert str(e.value) == text
    assert server.requests() == []


def test_requests_up_to_64_mib_are_sent_and_larger_ones_are_not(server, client):
    def register(wrapper):
        return client.register_context("", "", 0, 0, 0, 0, 0, "", wrapper, 0, 0, 0, 0)

    # Key, four length bytes and the bytes: exactly the limit.
    assert register(b"w" * (LIMIT - 5)) == (True, "")
    with pytest.raises(BusinessError) as e:
        register(bytearray(LIMIT - 4))
    assert str(e.value) == failure(
        11, f"Error, encoded message length too large: found {LIMIT + 1} bytes, the limit is: "
            f"{LIMIT} bytes")
    assert len(server.requests()) == 1


# ---------------------------------------------------------------------------
# Results


@pytest.mark.parametrize("name, args, method, expected", PAIR_METHODS,
                         ids=[c[0] for c in PAIR_METHODS])
def test_pair_results(server, client, name, args, method, expected):
    server.reply(method, ok_reply("fine"), Reply(status_bytes(False, "busy")), Reply(b""),
                 Reply(b"\x0a\x00"))
    assert call(client, name, args) == (True, "fine")
    assert call(client, name, args) == (False, "busy")
    with pytest.raises(RuntimeError) as e:
        call(client, name, args)
    assert type(e.value) is RuntimeError
    assert str(e.value) == f"{name} response missing status"
    assert call(client, name, args) == (False, "")


@pytest.mark.parametrize("name, method", [("query", "Query"), ("query_prefetch", "QueryPrefetch")])
def test_query_dictionaries(server, client, name, method):
    prefetch = name == "query_prefetch"
    server.reply(method, *[Reply(status_bytes(True, "m", hit_blocks=3, prefetch_state=state,
                                              loading_blocks=7, missing_blocks=2))
                           for state in (1, 0, 2, -1)])
    server.reply(method, Reply(status_bytes(False, "no")), Reply(b""))
    results = [getattr(client, name)("i", [b"h"]) for _ in range(5)]
    assert list(results[0]) == ["ok", "message", "hit_blocks", "prefetch_state", "loading_blocks",
                                "missing_blocks"]
    assert results[0] == {"ok": True, "message": "m", "hit_blocks": 3,
                          "prefetch_state": "loading" if prefetch else "done",
                          "loading_blocks": 7 if prefetch else 0, "missing_blocks": 2}
    assert [r["prefetch_state"] for r in results[1:4]] == ["done"] * 3
    assert results[4] == {"ok": False, "message": "no", "hit_blocks": 0, "prefetch_state": "done",
                          "loading_blocks": 0, "missing_blocks": 0}
    with pytest.raises(RuntimeError, match=f"^{name} response missing status$"):
        getattr(client, name)("i", [])


@pytest.mark.parametrize("code", sorted(DESCRIPTIONS))
def test_failed_calls_raise_by_status_code(server, client, code):
    status = next(c for c in grpc.StatusCode if c.value[0] == code)
    server.reply("Health", Reply(code=status, details=f"d{code} \"quoted\""))
    expected = ServiceError if code in SERVICE_CODES else BusinessError
    with pytest.raises(kvharbor.KvHarborError) as e:
        client.health()
    assert type(e.value) is expected
    assert str(e.value) == failure(code, f"d{code} \\\"quoted\\\"")


@pytest.mark.parametrize("name, args, method, expected", CALLS, ids=CALL_IDS)
def test_every_method_maps_failures(server, client, name, args, method, expected):
    server.reply(method, Reply(code=grpc.StatusCode.NOT_FOUND), Reply(code=grpc.StatusCode.UNAVAILABLE))
    with pytest.raises(BusinessError, match=r"^rpc RPC failed: code: '"):
        call(client, name, args)
    with pytest.raises(ServiceError, match=r"^rpc RPC failed: code: '"):
        call(client, name, args)


@pytest.mark.parametrize("messages, outcome", [
    ((), (ServiceError, failure(13, "Missing response message."))),
    ((status_bytes(True, "first"), status_bytes(False, "second")), {"ok": True, "message": "first"}),
    ((b"\x12\x00",), (ServiceError, failure(
        13, "failed to decode Protobuf message: QueryResponse.hit_blocks: invalid wire type: "
            "LengthDelimited (expected Varint)"))),
    ((b"\x0a\x02\x0a\x00",), (ServiceError, failure(
        13, "failed to decode Protobuf message: ResponseStatus.ok: QueryResponse.status: invalid "
            "wire type: LengthDelimited (expected Varint)"))),
    ((b"\x0a\x02\x08\x02\x30\x01\x31" + bytes(8) + b"\x32\x00\x35" + bytes(4) + b"\x33\x34",),
     {"ok": True, "message": ""}),
    ((b"\x18" + MINUS_ONE + b"\x0a\x00",), {"ok": False, "prefetch_state": "done"}),
], ids=["no message", "two messages", "wire type", "nested wire type", "unknown fields",
        "negative prefetch state"])
def test_response_shapes(server, client, messages, outcome):
    server.reply("QueryPrefetch", Reply(*messages))
    if isinstance(outcome, dict):
        result = client.query_prefetch("i", [])
        assert {k: result[k] for k in outcome} == outcome
    else:
        with pytest.raises(outcome[0]) as e:
            client.query_prefetch("i", [])
        assert type(e.value) is outcome[0]
        assert str(e.value) == outcome[1]


def test_responses_up_to_64_mib_are_read_and_larger_ones_fail(server, client):
    def padded(total):
        # status, then an unknown field 6 that fills the message to `total` bytes
        body = total - 2 - 1 - 4
        return b"\x0a\x00\x32" + bytes([0x80 | (body & 0x7F), 0x80 | ((body >> 7) & 0x7F),
                                        0x80 | ((body >> 14) & 0x7F), body >> 21]) + bytes(body)

    server.reply("Health", Reply(padded(LIMIT)), Reply(padded(LIMIT + 1)))
    assert client.health() == (False, "")
    with pytest.raises(BusinessError) as e:
        client.health()
    assert str(e.value) == failure(
        11, f"Error, decoded message length too large: found {LIMIT + 1} bytes, the limit is: "
            f"{LIMIT} bytes")
    assert client.health() == (True, "")


def test_load_writes_the_load_state_record_through_the_server(server, client):
    state = kvharbor.PyLoadState()
    assert not state.is_ready()
    assert client.load("inst", 0, 0, state.shm_name(), ["l0"], [1], [b"h"]) == (True, "")
    assert state.get_state() == 1 and state.is_ready()
    assert server.requests("Load")[0].message.load_state_shm == state.shm_name()


# ---------------------------------------------------------------------------
# Connections and threads


def test_a_slow_call_does_not_hold_up_other_threads(server, client):
    gate = threading.Event()
    server.reply("Shutdown", Reply(status_bytes(True, "bye"), gate=gate))
    results = []
    slow = threading.Thread(target=lambda: results.append(client.shutdown()))
    slow.start()
    while not server.requests("Shutdown"):
        time.sleep(0.01)
    # The slow call is waiting for the server; this thread's calls go on.
    assert [client.health() for _ in range(3)] == [(True, "")] * 3
    assert results == []
    gate.set()
    slow.join()
    assert results == [(True, "bye")]


def test_server_stopped_and_restarted_between_calls(server, client):
    assert client.health() == (True, "")
    server.stop()
    server.start()
    assert client.health() == (True, "")


def test_calls_while_the_server_is_down_fail_and_the_next_one_reconnects(server, client):
    assert client.health() == (True, "")
    server.stop()
    for _ in range(2):
        with pytest.raises(ServiceError) as e:
            client.health()
        assert str(e.value).startswith(failure(14, ""))
    server.start()
    assert client.health() == (True, "")


def test_many_threads_share_one_client(server, client):
    threads, calls = 16, 30
    errors = []

    def work(t):
        try:
            for i in range(calls):
                server.reply("Query", Reply(status_bytes(True, "", hit_blocks=1)))
                result = client.query(f"t{t}", [bytes([t, i])])
                assert result["ok"] is True
                assert client.unregister_context(f"t{t}") == (True, "")
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []
    queries = server.requests("Query")
    assert len(queries) == threads * calls
    for t in range(threads):
        mine = [q.message for q in queries if q.message.instance_id == f"t{t}"]
        assert [list(m.block_hashes) for m in mine] == [[bytes([t, i])] for i in range(calls)]
    assert len(server.requests("UnregisterContext")) == threads * calls


# ---------------------------------------------------------------------------
# Misbehaving HTTP/2 peers (tests/python/h2_peer.py)

ANSWER = [Headers(), Message(status_bytes(True, "")), Trailers("0")]
CLOSED = "the engine server closed the connection"
RESET = "Connection reset by peer (os error 104)"

# The gRPC protocol's mapping of HTTP/2 error codes, as the RPC Part gives it.
HTTP2_CODES = {0x0: 13, 0x1: 13, 0x2: 13, 0x3: 13, 0x4: 13, 0x5: 2, 0x6: 2, 0x7: 14, 0x8: 1,
               0x9: 13, 0xa: 13, 0xb: 8, 0xc: 7, 0xd: 13, 0x1234: 13}
# Its mapping of HTTP statuses, for a response without a grpc-status.
HTTP_STATUSES = {400: 13, 401: 16, 403: 7, 404: 12, 429: 14, 502: 14, 503: 14, 504: 14,
                 302: 2, 409: 2, 500: 2, 501: 2}

# (id, the peer's answer, code, the status messages it may carry)
PEER_CASES = [
    *[(f"stream reset {code:#x}", [Reset(code)], expected,
       {f"Received RST_STREAM with error code {code}"}) for code, expected in HTTP2_CODES.items()],
    ("stream reset after the headers", [Headers(), Reset(0x6)], 2,
     {"Received RST_STREAM with error code 6"}),
    *[(f"http status {status}", [Headers(status, end_stream=True)], expected,
       {f"Received http2 header with status: {status}"})
      for status, expected in HTTP_STATUSES.items()],
    *[(f"grpc-status {text!r}", [Headers(), Message(status_bytes(True, "")), Trailers(text)], 2,
       {""}) for text in ("17", "-1", "99999999999", "abc", "")],
    # A stream the server never took (above GOAWAY's last stream) may go
    # elsewhere, whatever GOAWAY's code; one it took and then dropped with
    # the connection failed with the transport.
    *[(f"goaway {code:#x} before the stream", [GoAway(code)], 14, {"GOAWAY received"})
      for code in (0x0, 0x2, 0xb)],
    ("goaway after the stream", [GoAway(0, last_stream_id=1)], 2, {CLOSED, RESET}),
    ("closed after the request", [Close()], 2, {CLOSED, RESET}),
    ("closed after the headers", [Headers(), Close()], 2, {CLOSED, RESET}),
    ("closed inside the message", [Headers(), Message(bytes(100), cut=20), Close()], 2,
     {CLOSED, RESET}),
    ("closed before the trailers", [Headers(), Message(status_bytes(True, "")), Close()], 2,
     {CLOSED, RESET}),
    ("reset after the request", [Close(reset=True)], 2, {RESET}),
    ("reset inside the message", [Headers(), Message(bytes(100), cut=20), Close(reset=True)], 2,
     {RESET}),
]


@pytest.mark.parametrize("script, code, messages", [c[1:] for c in PEER_CASES],
                         ids=[c[0] for c in PEER_CASES])
def test_failures_of_the_peer_map_to_codes(script, code, messages):
    with H2Peer(script) as peer:
        client = kvharbor.EngineRpcClient(peer.endpoint)
        with pytest.raises(kvharbor.KvHarborError) as e:
            client.health()
    assert type(e.value) is (ServiceError if code in SERVICE_CODES else BusinessError)
    assert str(e.value) in {failure(code, m) for m in messages}


def test_a_connection_the_server_closed_between_calls_is_made_again():
    with H2Peer(ANSWER, close_idle=1) as peer:
        client = kvharbor.EngineRpcClient(peer.endpoint)
        while peer.stats()["closed_idle"] == 0:
            time.sleep(0.01)
        time.sleep(0.1)  # the end reaches the client's socket
        assert client.health() == (True, "")
        assert peer.stats()["connections"] == 2


# (the peer's answer, what health() makes of it)
SPLIT_ANSWERS = [
    ([Split(), Headers(), Message(status_bytes(False, "split")), Trailers("0")], (False, "split")),
    ([Split(), Headers(), Trailers("5", "not%20here")], failure(5, "not here")),
]


@pytest.mark.parametrize("answer, outcome", SPLIT_ANSWERS, ids=["answer", "error status"])
def test_answers_split_at_every_byte_offset_read_the_same(answer, outcome):
    # The n-th call's answer arrives in two pieces cut after its n-1 first
    # bytes: inside frame headers, header blocks, the message prefix and
    # the message, and at every boundary between them.
    with H2Peer(answer) as peer:
        client = kvharbor.EngineRpcClient(peer.endpoint)
        offset = 0
        while offset == 0 or offset <= peer.stats()["answer_bytes"]:
            if isinstance(outcome, tuple):
                assert client.health() == outcome, f"split at {offset}"
            else:
                with pytest.raises(BusinessError) as e:
                    client.health()
                assert str(e.value) == outcome, f"split at {offset}"
            offset += 1
        assert peer.stats()["connections"] == 1


# grpcio and the client in one interpreter, in either order: each keeps
# working, and the client leaves the process's environment as it was.
GRPCIO_PROBE = """
import ctypes, json, os, sys
sys.path.insert(0, sys.argv[2])
import grpc
import engine_pb2 as pb
import engine_pb2_grpc
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
NAMES = ("GRPC_POLL_STRATEGY", "GRPC_ENABLE_FORK_SUPPORT", "GRPC_VERBOSITY", "GRPC_TRACE")
def environment():
    return [dict(os.environ), [str(libc.getenv(n.encode())) for n in NAMES]]
before = environment()
stub = engine_pb2_grpc.EngineStub(grpc.insecure_channel(sys.argv[1].removeprefix("http://")))
outcomes = []
def grpcio():
    outcomes.append(stub.Health(pb.HealthRequest()).status.message)
if sys.argv[3] == "grpcio first":
    grpcio()
import kvharbor
client = kvharbor.EngineRpcClient(sys.argv[1])
outcomes.append(client.health()[1])
grpcio()
outcomes.append(client.health()[1])
print(json.dumps({"outcomes": outcomes, "environment unchanged": environment() == before}))
"""


@pytest.mark.parametrize("order", ["grpcio first", "kvharbor first"])
def test_a_process_that_also_uses_grpcio(server, order):
    server.reply("Health", *[Reply(status_bytes(True, f"call {i}")) for i in range(4)])
    report = subprocess_python(GRPCIO_PROBE, server.endpoint, str(BUILD_DIR / "proto" / "python"),
                               order)
    calls = 4 if order == "grpcio first" else 3
    assert report == {"outcomes": [f"call {i}" for i in range(calls)],
                      "environment unchanged": True}


PEAK_PROBE = """
import json, sys, kvharbor
def peak_mib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) // 1024
client = kvharbor.EngineRpcClient(sys.argv[1])
before = peak_mib()
try:
    client.health()
    outcome = "answered"
except kvharbor.KvHarborBusinessError as e:
    outcome = str(e)
print(json.dumps({"outcome": outcome, "growth": peak_mib() - before}))
"""


def padded_message(total):
    """A response message of `total` bytes: a status, then an unknown field
    6 that fills it."""
    body = total - 2 - 1 - 4
    return b"\x0a\x00\x32" + bytes([0x80 | (body & 0x7F), 0x80 | ((body >> 7) & 0x7F),
                                    0x80 | ((body >> 14) & 0x7F), body >> 21]) + bytes(body)


@pytest.mark.parametrize("answer, claim", [
    ([Headers(), Stream(2**32 - 1)], 2**32 - 1),
    ([Headers(), Message(padded_message(LIMIT + 1)), Trailers("0")], LIMIT + 1),
], ids=["a prefix claiming 4 GiB", "a whole message one byte over"])
def test_a_response_above_the_limit_fails_as_its_prefix_arrives(answer, claim):
    # In an interpreter of its own, whose memory peak only this call moves.
    with H2Peer(answer) as peer:
        probe = subprocess_python(PEAK_PROBE, peer.endpoint)
        streamed = peer.stats()["streamed"]
    assert probe["outcome"] == failure(
        11, f"Error, decoded message length too large: found {claim} bytes, the limit is: "
            f"{LIMIT} bytes")
    # Neither held in memory nor even sent by the peer in full.
    assert probe["growth"] < 16
    assert streamed < 16 * 1024 * 1024


def subprocess_python(code, *args):
    result = run_python(code, args=args)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


# ---------------------------------------------------------------------------
# Forks

def sockets_connected_to(port):
    """The descriptors of this process that are TCP connections to `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if int(fields[2].rsplit(":", 1)[1], 16) == port and fields[3] == "01":
                    inodes.add(fields[9])
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            found.append(int(fd))
    return found


def fork_and_report(child):
    """Runs `child()` in a forked child and returns what it returned (a JSON
    value); a child that hangs is killed after 30 s and fails the test."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        signal.alarm(30)
        try:
            report = child()
        except BaseException as e:  # noqa: BLE001 - handed to the parent
            report = {"error": repr(e)}
        os.write(write_end, json.dumps(report).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        report = json.loads(f.read() or "null")
    _, status = os.waitpid(pid, 0)
    assert status == 0, f"the child ended with status {status:#x}"
    return report, pid


def forked_child_message(pid):
    return failure(9, f"this client was made before process {pid} was forked from its parent; "
                      "make a new EngineRpcClient in this process")


def test_a_forked_child_never_reaches_the_parents_connection():
    # The parent's first call is still waiting for its answer when it forks.
    with H2Peer([[Pause(1.0)] + ANSWER, ANSWER]) as peer:
        client = kvharbor.EngineRpcClient(peer.endpoint)
        assert sockets_connected_to(peer.port)  # the parent's own, as the child would see it
        answers = []
        waiting = threading.Thread(target=lambda: answers.append(client.health()))
        waiting.start()
        while not peer.stats()["paths"]:
            time.sleep(0.01)

        def child():
            reachable = sockets_connected_to(peer.port)
            try:
                old = list(client.health())
            except kvharbor.KvHarborBusinessError as e:
                old = str(e)
            return {"reachable": reachable, "old": old,
                    "new": list(kvharbor.EngineRpcClient(peer.endpoint).health())}

        report, pid = fork_and_report(child)
        waiting.join(timeout=30)
        assert answers == [(True, "")]
        assert client.health() == (True, "")
        stats = peer.stats()
    assert report == {"reachable": [], "old": forked_child_message(pid), "new": [True, ""]}
    # One connection each; nothing of the child's went over the parent's.
    assert stats["connections"] == 2
    assert len(stats["paths"]) == 3


def test_multiprocessing_workers_forked_from_a_client_make_their_own():
    context = multiprocessing.get_context("fork")
    with H2Peer(ANSWER) as peer:
        client = kvharbor.EngineRpcClient(peer.endpoint)
        assert client.health() == (True, "")
        results = context.Queue()

        def work():
            try:
                old = list(client.health())
            except kvharbor.KvHarborBusinessError as e:
                old = str(e)
            results.put((os.getpid(), old, list(kvharbor.EngineRpcClient(peer.endpoint).health())))

        workers = [context.Process(target=work) for _ in range(4)]
        for w in workers:
            w.start()
        reports = [results.get(timeout=30) for _ in workers]
        for w in workers:
            w.join(timeout=30)
            assert w.exitcode == 0
        assert client.health() == (True, "")
    assert sorted(reports) == sorted((pid, forked_child_message(pid), [True, ""])
                                     for pid, _, _ in reports)


# ---------------------------------------------------------------------------
# Docstrings and logging


SIGNATURES = {
    "endpoint": "($self)",
    "load": "($self, instance_id, tp_rank, device_id, load_state_shm, layer_names, block_ids, "
            "block_hashes)",
    "save": "($self, instance_id, tp_rank, device_id, saves)",
    "query": "($self, instance_id, block_hashes)",
    "query_prefetch": "($self, instance_id, block_hashes)",
    "unpin": "($self, instance_id, block_hashes)",
    "register_context": "($self, instance_id, namespace, tp_rank, tp_size, world_size, device_id, "
                        "num_layers, layer_name, wrapper_bytes, num_blocks, bytes_per_block, "
                        "kv_stride_bytes, segments)",
    "unregister_context": "($self, instance_id)",
    "health": "($self)",
    "shutdown": "($self)",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_docstrings(name):
    method = getattr(kvharbor.EngineRpcClient, name)
    assert method.__text_signature__ == SIGNATURES[name]
    doc = method.__doc__
    assert not doc.endswith("\n")
    params = SIGNATURES[name][1:-1].split(", ")[1:]
    if params:
        args = doc.split("\n\nArgs:\n")[1].split("\n\n")[0].split("\n")
        assert [line.split(":")[0] for line in args] == [f"    {p}" for p in params]
    if name != "endpoint":
        assert "\n\nReturns: " in doc


def test_query_prefetch_docstring():
    assert kvharbor.EngineRpcClient.query_prefetch.__doc__ == (
        "Query prefix cache hits with SSD prefetch support.\n"
        "\n"
        "Checks memory cache and triggers SSD prefetch for missing blocks.\n"
        "Pins hit blocks for subsequent load operations.\n"
        "\n"
        "Args:\n"
        "    instance_id: Model instance ID\n"
        "    block_hashes: List of block hashes to check\n"
        "\n"
        "Returns: dict with keys:\n"
        "    - ok: bool - whether the request succeeded\n"
        "    - message: str - error message if failed\n"
        "    - hit_blocks: int - number of blocks ready in cache\n"
        "    - prefetch_state: str - one of \"done\", \"loading\"\n"
        "    - loading_blocks: int - number of blocks being prefetched\n"
        "    - missing_blocks: int - number of blocks not found")


# The transport logs (at INFO, target kvharbor::rpc::grpc) a GOAWAY with an error code.
GRPC_PROBE = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
import kvharbor
from h2_peer import GoAway, H2Peer
with H2Peer([GoAway(11)]) as peer:
    try:
        kvharbor.EngineRpcClient(peer.endpoint).health()
    except kvharbor.KvHarborServiceError:
        pass
"""


def test_grpc_log_lines_go_through_the_module_logger():
    shown = run_python(GRPC_PROBE, env={"KVHARBOR_LOG": "warn,kvharbor::rpc::grpc=info"})
    assert shown.returncode == 0, shown.stderr
    lines = [l for l in shown.stderr.splitlines() if " kvharbor::rpc::grpc: " in l]
    assert lines, shown.stderr
    for line in lines:
        assert re.match(r"^\d+ +(ERROR|INFO|DEBUG) kvharbor::rpc::grpc: [\w.+-]+:\d+ \S", line), line
    hidden = run_python(GRPC_PROBE, env={"KVHARBOR_LOG": None})
    assert hidden.returncode == 0, hidden.stderr
    assert " INFO kvharbor::rpc::grpc: " not in hidden.stderr
