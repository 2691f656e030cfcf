"""A gRPC engine server for the tests and benchmarks, built on the schema alone.

It serves every method of kvharbor.Engine on a loopback port with Python's
own gRPC server and records each request it receives (raw bytes, the decoded
message, the metadata and whether a deadline came with it). Each call is
answered from a script: replies queued for the method are used first, in
order, then the method's default reply. A reply may carry any bytes, several
messages or none, an error status, and a delay or a gate to wait for.

The default reply has a status saying ok. The default for Load does what a
real engine server does with the caller's load-state record: it attaches the
segment by its name and stores 1 (done) in it.

The generated stubs (engine_pb2) must be importable: the tests put the build
tree's proto/python folder on sys.path, the benchmarks set PYTHONPATH.

Run as a script it serves default replies until it is killed, printing its
port first: python3 engine_server.py [--port N]
"""

import argparse
import mmap
import struct
import threading
import time
from concurrent import futures

import grpc

import engine_pb2 as pb

SERVICE = "kvharbor.Engine"

# Method name: request message type.
REQUESTS = {
    "Load": pb.LoadRequest,
    "Save": pb.SaveRequest,
    "Query": pb.QueryRequest,
    "QueryPrefetch": pb.QueryRequest,
    "Unpin": pb.UnpinRequest,
    "RegisterContext": pb.RegisterContextRequest,
    "UnregisterContext": pb.UnregisterRequest,
    "Health": pb.HealthRequest,
    "Shutdown": pb.ShutdownRequest,
}

LOAD_STATE_MAGIC = 0x4B484C53
LOAD_STATE_DONE = 1


def status_bytes(ok=True, message="", **query_fields):
    """A response whose status is (ok, message). Every response type carries
    its status as field 1, so the bytes of a QueryResponse serve for all."""
    return pb.QueryResponse(status=pb.ResponseStatus(ok=ok, message=message),
                            **query_fields).SerializeToString()


class Reply:
    """One scripted answer: `messages` (bytes) in order, then the status
    `code` (a grpc.StatusCode) with `details`. Before anything: wait `delay`
    seconds, then for `gate` (a threading.Event), then run `action` on the
    recorded request."""

    def __init__(self, *messages, code=None, details="", delay=0.0, gate=None, action=None):
        self.messages = messages
        self.code = code
        self.details = details
        self.delay = delay
        self.gate = gate
        self.action = action

    def serve(self, recorded, context):
        if self.delay:
            time.sleep(self.delay)
        if self.gate is not None:
            self.gate.wait()
        if self.action is not None:
            self.action(recorded)
        yield from self.messages
        if self.code is not None:
            context.abort(self.code, self.details)


def ok_reply(message=""):
    return Reply(status_bytes(True, message))


class Recorded:
    """One request as the server received it."""

    def __init__(self, method, raw, context):
        self.method = method
        self.raw = raw
        self.message = REQUESTS[method].FromString(raw)
        self.metadata = dict(context.invocation_metadata())
        self.time_remaining = context.time_remaining()


def write_load_state(shm_name, outcome):
    """Stores `outcome` in the named load-state record, after checking its
    header, as the engine server's load worker does."""
    with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 32) as m:
        (offset,) = struct.unpack_from("<Q", m, 0)
        magic, version = struct.unpack_from("<II", m, offset)
        if (magic, version) != (LOAD_STATE_MAGIC, 1):
            raise ValueError(f"{shm_name} is not a load-state record")
        struct.pack_into("<q", m, offset + 8, outcome)


def load_done_reply():
    """Load's default: mark the caller's record done, then answer ok."""
    return Reply(status_bytes(True, ""), action=lambda recorded: write_load_state(
        recorded.message.load_state_shm, LOAD_STATE_DONE))


class EngineServer:
    """The scripted server; start() binds 127.0.0.1 (a free port the first
    time, the same port after a stop())."""

    def __init__(self, port=0, workers=32):
        self.port = port
        self._workers = workers
        self._lock = threading.Lock()
        self._queued = {name: [] for name in REQUESTS}  # guarded by _lock
        self._defaults = {name: ok_reply() for name in REQUESTS}  # guarded by _lock
        self._defaults["Load"] = load_done_reply()
        self._requests = []  # guarded by _lock
        self._server = None

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def start(self):
        server = grpc.server(
            futures.ThreadPoolExecutor(max_workers=self._workers),
            options=[
                ("grpc.max_send_message_length", -1),
                ("grpc.max_receive_message_length", -1),
                # The client pings every 30 s even when idle.
                ("grpc.keepalive_permit_without_calls", 1),
                ("grpc.http2.min_ping_interval_without_data_ms", 1000),
                # A port another server holds is refused rather than shared:
                # with SO_REUSEPORT the kernel would split the connections
                # between the two.
                ("grpc.so_reuseport", 0),
            ])
        handlers = {name: grpc.unary_stream_rpc_method_handler(self._handler(name))
                    for name in REQUESTS}
        server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler(SERVICE, handlers)])
        port = server.add_insecure_port(f"127.0.0.1:{self.port}")
        if port == 0:
            raise RuntimeError(f"cannot bind 127.0.0.1:{self.port}")
        self.port = port
        server.start()
        self._server = server
        return self

    def stop(self):
        if self._server is not None:
            self._server.stop(grace=None).wait()
            self._server = None

    def reply(self, method, *replies):
        """Queues replies for the next calls of `method`."""
        with self._lock:
            self._queued[method].extend(replies)

    def set_default(self, method, reply):
        with self._lock:
            self._defaults[method] = reply

    def requests(self, method=None):
        with self._lock:
            return [r for r in self._requests if method is None or r.method == method]

    def _handler(self, method):
        def handle(raw, context):
            recorded = Recorded(method, raw, context)
            with self._lock:
                self._requests.append(recorded)
                queue = self._queued[method]
                reply = queue.pop(0) if queue else self._defaults[method]
            return reply.serve(recorded, context)
        return handle


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--workers", type=int, default=32)
    args = parser.parse_args()
    server = EngineServer(args.port, args.workers).start()
    print(server.port, flush=True)
    server._server.wait_for_termination()


if __name__ == "__main__":
    main()
