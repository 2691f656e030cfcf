"""What an inference process does with kvharbor, end to end on this machine.

1. Builds a HarborEngine (30 GiB of pinned pools, the block cache, workers).
2. Registers two layers of an instance against their GPU KV-cache memory.
3. Starts a batch load that names no blocks and polls its PyLoadState
   record: such a load completes at once. A load that copies blocks needs
   their load pins, and nothing in this module places those (an engine
   server does, on its side), so no block is copied here.
4. Shows how failures arrive: a load of a block without a pin fails before
   the hand-over; the error is raised and also written into the record.
5. Hands a record to a writer in another process, as an engine server
   would, and polls it.
6. Moves a KV block from one TransferEngine to another with batched RDMA
   writes, one per layer segment, and compares the bytes.
7. Given an engine server address (demo.py http://127.0.0.1:50055), checks
   the server's health and queries it through EngineRpcClient.

Without a GPU the simulated GPU platform stands in, and without an RDMA
adapter the simulated adapter (the main command chooses each on its own):
on the simulated GPU device memory is host memory, so a ctypes buffer plays a
layer's GPU region.
"""

import ctypes
import mmap
import multiprocessing
import struct
import sys
import time

import kvharbor

BLOCK = 16 * 1024
BLOCKS = 64


def wait(state):
    polls = 0
    while not state.is_ready():
        polls += 1
        time.sleep(0.0005)
    return state.get_state(), polls


def finish_load(shm_name, outcome):
    """A writer in another process: attach the record by name, store the outcome."""
    with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 32) as m:
        (offset,) = struct.unpack_from("<Q", m, 0)
        magic, version = struct.unpack_from("<II", m, offset)
        assert (magic, version) == (0x4B484C53, 1), "not a load-state record"
        struct.pack_into("<q", m, offset + 8, outcome)


def talk_to_engine_server(endpoint):
    """Checks the engine server at `endpoint` and queries it."""
    try:
        client = kvharbor.EngineRpcClient(endpoint)
        ok, message = client.health()
        print(f"engine server {client.endpoint()}: healthy={ok} {message!r}")
        result = client.query("demo-instance", [bytes(32)])
        print(f"query: ok={result['ok']}, {result['hit_blocks']} hit, "
              f"{result['missing_blocks']} missing, prefetch {result['prefetch_state']}")
        return 0 if ok and result["ok"] else 1
    except kvharbor.KvHarborError as error:  # a service or business failure
        print(f"engine server {endpoint}: {error}")
        return 1


def move_kv_block(layers=32, segment=64 * 1024):
    """Writes one KV block (K and V segments of every layer) from engine a
    into engine b's registered memory as one batch; returns whether b holds
    exactly a's bytes."""
    a, b = kvharbor.TransferEngine(), kvharbor.TransferEngine()
    if a.initialize("127.0.0.1:17001", "", "rdma", "mlx5_0") != 0 or \
            b.initialize("127.0.0.1:17002", "", "rdma", "mlx5_0") != 0:
        print("no RDMA device: the transfer part needs the simulated adapter on the loader's path")
        return False
    size = layers * 2 * segment
    block = ctypes.create_string_buffer(bytes(i * 7 % 251 for i in range(size)), size)
    cache = ctypes.create_string_buffer(size)
    assert a.register_memory(ctypes.addressof(block), size) == 0
    assert b.register_memory(ctypes.addressof(cache), size) == 0
    peer = b.get_session_id()
    print(f"transfer engines ready: b's session id is {len(peer)} bytes, {peer.hex()}")

    # Segment i of the block lands in slot i of b's cache, in reverse layer
    # order, as a decode engine's cache might lay it out.
    offsets = [i * segment for i in range(layers * 2)]
    local = [ctypes.addressof(block) + o for o in offsets]
    remote = [ctypes.addressof(cache) + o for o in reversed(offsets)]
    a.transfer_sync_write(peer, local[0], remote[0], segment)  # connects the session
    start = time.perf_counter()
    written = a.batch_transfer_sync_write(peer, local, remote, [segment] * len(local))
    seconds = time.perf_counter() - start
    same = all(cache.raw[r - ctypes.addressof(cache):][:segment] ==
               block.raw[l - ctypes.addressof(block):][:segment] for l, r in zip(local, remote))
    print(f"moved a KV block of {written} bytes in {len(local)} RDMA writes: "
          f"{written / seconds / 2**30:.2f} GiB/s, bytes {'identical' if same else 'DIFFER'}")
    return written == size and same


def main():
    print(f"kvharbor exports: {', '.join(kvharbor.__all__)}")
    engine = kvharbor.HarborEngine()

    regions = [ctypes.create_string_buffer(BLOCKS * BLOCK) for _ in range(2)]
    for layer, region in enumerate(regions):
        engine.register_context_layer(
            instance_id="demo", namespace="llama", device_id=0, layer_name=f"layer{layer}",
            data_ptr=ctypes.addressof(region), size_bytes=BLOCKS * BLOCK, num_blocks=BLOCKS,
            bytes_per_block=BLOCK, kv_stride_bytes=0, segments=1, tp_rank=0, tp_size=1,
            world_size=1, num_layers=2)
    print("registered 2 layers of instance 'demo' on device 0")

    state = kvharbor.PyLoadState()
    engine.batch_load_kv_blocks("demo", 0, 0, state.shm_name(), ["layer0", "layer1"], [], [])
    print("batch load naming no blocks: state {} after {} polls".format(*wait(state)))

    failed = kvharbor.PyLoadState()
    try:
        engine.batch_load_kv_blocks("demo", 0, 0, failed.shm_name(), ["layer0"], [0], [b"h0"])
    except RuntimeError as error:
        print(f"batch load of an unknown block: {error} (state {failed.get_state()})")

    served = kvharbor.PyLoadState()
    writer = multiprocessing.get_context("spawn").Process(
        target=finish_load, args=(served.shm_name(), 1))
    writer.start()
    outcome, polls = wait(served)
    writer.join()
    print(f"record written by another process: state {outcome} after {polls} polls")

    engine.unregister_instance("demo")
    print("unregistered instance 'demo'")
    status = 0 if outcome == 1 and failed.get_state() == -1 else 1
    if not move_kv_block():
        status = 1
    if len(sys.argv) > 1:
        status |= talk_to_engine_server(sys.argv[1])
    return status


if __name__ == "__main__":
    raise SystemExit(main())
