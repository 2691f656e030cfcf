"""What an inference process does with kvharbor, end to end on this machine.

Creates a load-state record, hands its name to a writer in another process
(here a child that plays the part of the load worker), and polls the record
until the outcome arrives. Then moves a KV block from one transfer engine to
another over the simulated RDMA device (the stand-in libibverbs that the main
command puts on the loader's path), one RDMA write per layer segment.
"""

import ctypes
import mmap
import multiprocessing
import struct
import time

import kvharbor


def finish_load(shm_name, outcome):
    """A writer in another process: attach the record by name, store the outcome."""
    with open(f"/dev/shm/{shm_name}", "r+b") as f, mmap.mmap(f.fileno(), 32) as m:
        (offset,) = struct.unpack_from("<Q", m, 0)
        magic, version = struct.unpack_from("<II", m, offset)
        assert (magic, version) == (0x4B484C53, 1), "not a load-state record"
        time.sleep(0.05)  # the copies would run here
        struct.pack_into("<q", m, offset + 8, outcome)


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
    state = kvharbor.PyLoadState()
    print(f"load-state record: {state.shm_name()} (state {state.get_state()})")

    writer = multiprocessing.get_context("spawn").Process(
        target=finish_load, args=(state.shm_name(), 1))
    writer.start()
    polls = 0
    while not state.is_ready():
        polls += 1
        time.sleep(0.001)
    writer.join()
    print(f"load finished with state {state.get_state()} after {polls} polls")
    moved = move_kv_block()
    return 0 if state.get_state() == 1 and moved else 1


if __name__ == "__main__":
    raise SystemExit(main())
