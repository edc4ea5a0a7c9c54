"""The peak the profiler reports for the common shapes of Python memory, against tracemalloc's own peak of
the same program run without the profiler (an independent account of what the program held)."""

import os
import subprocess
import textwrap

import pytest

from conftest import PYTHON37

# Each shape builds its data in `work()` and drops it; `work()` runs `ROUNDS` times, so memory that is
# released and allocated again must not add up.
SHAPES = {
    "list grown by append": """
        def work():
            items = []
            for _ in range(4000000):
                items.append(None)
            return len(items)
    """,
    "bytearray grown by +=": """
        def work():
            data = bytearray()
            chunk = b"x" * 65536
            for _ in range(64 * 16):
                data += chunk
            return len(data)
    """,
    "array grown by append": """
        import array
        def work():
            values = array.array("d")
            for _ in range(4000000):
                values.append(1.0)
            return len(values)
    """,
    "huge request refused, then chunks": """
        def work():
            try:
                bytearray(1 << 46)
            except MemoryError:
                pass
            chunks = [bytearray(1 << 20) for _ in range(48)]
            return len(chunks)
    """,
}

ROUNDS = 2

MEASURED = """
import sys
{body}
if sys.argv[1] == "tracemalloc":
    import tracemalloc
    tracemalloc.start()
    for _ in range({rounds}):
        work()
    print("peak", tracemalloc.get_traced_memory()[1] // 1024)
else:
    from quillbeam.api import job_status
    for _ in range({rounds}):
        work()
    print("peak", job_status()["peak_memory_kb"])
"""


@pytest.mark.smoke
@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_peak_matches_tracemalloc(shape, script, profile, tmp_path):
    path = script(MEASURED.format(body=textwrap.dedent(SHAPES[shape]), rounds=ROUNDS))
    plain = subprocess.run([PYTHON37, str(path), "tracemalloc"], stdout=subprocess.PIPE, universal_newlines=True,
                           cwd=str(tmp_path), check=True, timeout=300)
    reference = int(plain.stdout.split()[1])
    run = profile(path, "profiled", options=["--no-report"], timeout=300)
    assert run.returncode == 0, run
    peak = int(run.stdout.split()[1])
    assert abs(peak - reference) <= 0.05 * reference, (shape, peak, reference)


def test_memory_of_ended_children_leaves_the_live_total(script, profile):
    # Each round's workers hold 24 MiB each when the pool is torn down (terminated, as `with Pool()`
    # does); their frees at exit never arrive. Without releasing what they held, every round would add
    # to the live total and the peak would grow with the number of rounds.
    path = script(
        """
        import multiprocessing
        from quillbeam.api import job_status

        held = []

        def hold(_):
            held.append(bytearray(24 << 20))
            return len(held)

        if __name__ == "__main__":
            context = multiprocessing.get_context("spawn")
            for _ in range(6):
                with context.Pool(2) as pool:
                    pool.map(hold, range(2), chunksize=1)
            print("peak", job_status()["peak_memory_kb"] // 1024)
        """
    )
    run = profile(path, options=["--no-report"], timeout=300)
    assert run.returncode == 0, run
    peak_mib = int(run.stdout.split()[1])
    # One round at most holds 2 x 24 MiB (a worker may take both tasks); six rounds kept would be 288.
    assert 24 <= peak_mib <= 2 * 48 + 16, peak_mib
