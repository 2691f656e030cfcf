"""A raw HTTP/2 peer for the RPC client's tests, written with python3-h2.

A well-behaved gRPC server never resets a stream with FRAME_SIZE_ERROR,
answers with HTTP status 429 or sends a grpc-status of "abc"; this peer does
whatever its script says. It listens on a free loopback port, completes the
HTTP/2 handshake on every connection it accepts, and answers each request,
once the request has arrived in full, with the steps of its script:

    with H2Peer([Headers(), Message(b"..."), Trailers("0")]) as peer:
        client = kvharbor.EngineRpcClient(peer.endpoint)

A script is a list of steps (the classes below), used for every request, or
a list of such lists: the n-th request gets the n-th, the last one repeats.
Between requests the peer keeps each connection open until the client
closes it or a step closes it.

The peer runs in a process of its own: the client's constructor holds the
interpreter lock while it connects, so a peer thread in the test's own
interpreter could not answer the handshake in time. `stats()` reports what
the peer saw: the paths requested, the connections accepted and the DATA
bytes Message and Stream steps have sent so far.
"""

import json
import os
import pickle
import socket
import struct
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions


def grpc_frame(message):
    """One uncompressed length-prefixed gRPC message."""
    return struct.pack(">BI", 0, len(message)) + message


class Headers:
    """Response headers: `status` (a number or any text) and content type,
    then `extra` pairs; `end_stream` makes it a trailers-only response."""

    def __init__(self, status=200, extra=(), end_stream=False):
        self.status = str(status)
        self.extra = list(extra)
        self.end_stream = end_stream


class Message:
    """One gRPC message (bytes) in a DATA frame; `cut` sends only that many
    bytes of the framed message."""

    def __init__(self, message, cut=None):
        self.data = grpc_frame(message)
        if cut is not None:
            self.data = self.data[:cut]


class Trailers:
    """Trailers ending the stream; `status` is sent as the grpc-status text
    as given (None leaves the header out)."""

    def __init__(self, status="0", message=None):
        self.pairs = []
        if status is not None:
            self.pairs.append(("grpc-status", str(status)))
        if message is not None:
            self.pairs.append(("grpc-message", message))


class Reset:
    """RST_STREAM with this HTTP/2 error code."""

    def __init__(self, code):
        self.code = code


class GoAway:
    """GOAWAY with this error code, naming `last_stream_id` (default: the
    stream before the current one, so the current request counts as never
    processed); then the socket closes unless `close` is false."""

    def __init__(self, code=0, last_stream_id=None, close=True):
        self.code = code
        self.last_stream_id = last_stream_id
        self.close = close


class Close:
    """Closes the socket at once, without any HTTP/2 frame; with `reset`
    the kernel sends a TCP reset instead of the orderly end."""

    def __init__(self, reset=False):
        self.reset = reset


class Pause:
    """Waits this many seconds before the next step."""

    def __init__(self, seconds):
        self.seconds = seconds


class Stream:
    """Starts a message whose length prefix claims `claim` bytes and then
    sends zero bytes, until the client resets the stream or closes the
    connection. Like a Message, as fast as the client's flow-control window
    allows."""

    def __init__(self, claim):
        self.claim = claim


class Split:
    """Holds the rest of the answer back and sends it in two writes, its
    first `offset` bytes and then the others, `pause` seconds apart (so that
    the client reads them apart). Without an offset the n-th answer on a
    connection is split at byte n - 1: successive calls split it at every
    offset in turn. stats() reports the length of the last split answer."""

    def __init__(self, offset=None, pause=0.005):
        self.offset = offset
        self.pause = pause


class Request:
    def __init__(self, stream_id, headers):
        self.stream_id = stream_id
        self.headers = headers
        self.body = b""

    @property
    def path(self):
        return self.headers.get(":path")


class H2Peer:
    """The peer process, seen from the test."""

    def __init__(self, script, close_idle=0):
        if script and not isinstance(script[0], list):
            script = [script]
        here = os.path.dirname(os.path.abspath(__file__))
        self._process = subprocess.Popen(
            [sys.executable, "-c", "import h2_peer; h2_peer.serve_forever()"], cwd=here,
            env=dict(os.environ, PYTHONPATH=here), stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        blob = pickle.dumps((script, close_idle))
        self._process.stdin.write(struct.pack(">I", len(blob)) + blob)
        self._process.stdin.flush()
        self.port = int(self._process.stdout.readline())

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def stats(self):
        """{"paths": [...], "connections": n, "closed_idle": n, "streamed": n}"""
        self._process.stdin.write(b"stats\n")
        self._process.stdin.flush()
        return json.loads(self._process.stdout.readline())

    def stop(self):
        if self._process.poll() is None:
            self._process.stdin.close()
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def serve_forever():
    """The peer process: reads its script, prints its port, then answers
    "stats" lines until its input closes."""
    (size,) = struct.unpack(">I", sys.stdin.buffer.read(4))
    server = _Server(*pickle.loads(sys.stdin.buffer.read(size)))
    print(server.port, flush=True)
    for line in sys.stdin.buffer:
        if line.strip() == b"stats":
            print(json.dumps(server.stats()), flush=True)
    server.stop()


class _Server:
    def __init__(self, script, close_idle):
        self._script = script
        self._close_idle = close_idle
        self.closed_idle = 0  # guarded by _lock
        self._lock = threading.Lock()
        self.requests = []  # guarded by _lock
        self.connections = 0  # guarded by _lock
        self.streamed = 0  # guarded by _lock
        self.answer_bytes = 0  # guarded by _lock
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.port = self._listener.getsockname()[1]
        self._stopping = False
        self._sockets = []  # guarded by _lock
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def stats(self):
        with self._lock:
            return {"paths": [r.path for r in self.requests], "connections": self.connections,
                    "closed_idle": self.closed_idle, "streamed": self.streamed,
                    "answer_bytes": self.answer_bytes}

    def stop(self):
        self._stopping = True
        try:
            # Wakes the accepting thread.
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
        except OSError:
            pass
        with self._lock:
            sockets = list(self._sockets)
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in list(self._threads):
            t.join(timeout=10)
        self._listener.close()

    def _accept(self):
        while True:
            sock, _ = self._listener.accept()
            if self._stopping:
                sock.close()
                return
            with self._lock:
                self.connections += 1
                index = self.connections
                self._sockets.append(sock)
            t = threading.Thread(target=self._serve, args=(sock, index), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, sock, index):
        conn = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        conn.initiate_connection()
        link = _Link(sock, conn)
        link.flush()
        pending = {}
        close_idle = index <= self._close_idle
        try:
            while not link.closed:
                for event in link.receive():
                    if close_idle and isinstance(event, h2.events.RemoteSettingsChanged):
                        link.flush()
                        link.close()
                        with self._lock:
                            self.closed_idle += 1
                        break
                    if isinstance(event, h2.events.RequestReceived):
                        pending[event.stream_id] = Request(event.stream_id, dict(event.headers))
                    elif isinstance(event, h2.events.DataReceived):
                        pending[event.stream_id].body += event.data
                    elif isinstance(event, h2.events.StreamEnded):
                        request = pending.pop(event.stream_id)
                        with self._lock:
                            self.requests.append(request)
                            steps = self._script[min(len(self.requests), len(self._script)) - 1]
                        self._answer(link, request, steps)
                        if link.split is not None:
                            link.send_split(self)
                        if link.closed:
                            break
                link.flush()
        except (OSError, h2.exceptions.ProtocolError):
            pass
        finally:
            link.close()

    def _answer(self, link, request, steps):
        sid = request.stream_id
        conn = link.conn
        for step in steps:
            if isinstance(step, Headers):
                conn.send_headers(sid, [(":status", step.status),
                                        ("content-type", "application/grpc")] + step.extra,
                                  end_stream=step.end_stream)
            elif isinstance(step, Message):
                if not self._send(link, sid, step.data):
                    return
            elif isinstance(step, Trailers):
                if step.pairs:
                    conn.send_headers(sid, step.pairs, end_stream=True)
                else:
                    conn.send_data(sid, b"", end_stream=True)
            elif isinstance(step, Reset):
                conn.reset_stream(sid, error_code=step.code)
            elif isinstance(step, GoAway):
                last = sid - 2 if step.last_stream_id is None else step.last_stream_id
                conn.close_connection(error_code=step.code, last_stream_id=max(last, 0))
                link.flush()
                if step.close:
                    link.close()
                    return
            elif isinstance(step, Close):
                link.close(reset=step.reset)
                return
            elif isinstance(step, Pause):
                link.flush()
                time.sleep(step.seconds)
            elif isinstance(step, Split):
                link.answers += 1
                link.split = (step.offset if step.offset is not None else link.answers - 1,
                              step.pause)
                continue
            elif isinstance(step, Stream):
                if self._send(link, sid, struct.pack(">BI", 0, step.claim)):
                    self._send(link, sid, None)
                return
            link.flush()

    def _send(self, link, sid, data):
        """Sends `data` (None: zeros without end) on stream `sid` as fast as
        the client's flow-control window allows; false once the client has
        reset the stream or the connection has ended."""
        zeros = bytes(16384)
        sent = 0
        while data is None or sent < len(data):
            if link.closed:
                return False
            window = min(link.conn.local_flow_control_window(sid),
                         link.conn.max_outbound_frame_size)
            if window <= 0:
                # Wait for a window update, a reset or the end of the connection.
                if link.wait_for(sid):
                    return False
                continue
            chunk = zeros[:window] if data is None else data[sent:sent + window]
            link.conn.send_data(sid, chunk)
            sent += len(chunk)
            with self._lock:
                self.streamed += len(chunk)
            link.flush()
        return True


class _Link:
    """One connection: the socket and its h2 state machine."""

    def __init__(self, sock, conn):
        self.sock = sock
        self.conn = conn
        self.closed = False
        self.answers = 0  # Split steps on this connection
        self.split = None  # (offset, pause) while an answer is held back

    def flush(self):
        if self.split is not None:
            return
        data = self.conn.data_to_send()
        if data and not self.closed:
            self.sock.sendall(data)

    def send_split(self, server):
        """Sends the answer held back by a Split step."""
        offset, pause = self.split
        self.split = None
        data = self.conn.data_to_send()
        with server._lock:
            server.answer_bytes = len(data)
        if self.closed:
            return
        self.sock.sendall(data[:offset])
        time.sleep(pause)
        self.sock.sendall(data[offset:])

    def receive(self):
        data = self.sock.recv(65536)
        if not data:
            self.closed = True
            return []
        return self.conn.receive_data(data)

    def wait_for(self, sid):
        """Handles incoming frames; true once stream `sid` is over."""
        self.flush()
        for event in self.receive():
            if isinstance(event, h2.events.StreamReset) and event.stream_id == sid:
                return True
            if isinstance(event, h2.events.ConnectionTerminated):
                return True
        return self.closed

    def close(self, reset=False):
        self.closed = True
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass
