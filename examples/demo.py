"""What an inference process does with kvharbor, end to end on this machine.

Creates a load-state record, hands its name to a writer in another process
(here a child that plays the part of the load worker), and polls the record
until the outcome arrives.
"""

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
    return 0 if state.get_state() == 1 else 1


if __name__ == "__main__":
    raise SystemExit(main())
