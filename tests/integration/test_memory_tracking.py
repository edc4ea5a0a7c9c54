"""A real python3.7 program's allocations reach the state thread, attributed to the right callstacks."""

import os

import pytest

from conftest import FIXTURES
from trace import Trace

PROGRAM = """
import ctypes, mmap, os, sys, threading

def allocate_big():
    return bytearray(5000000)

def on_second_thread(out):
    out.append(bytearray(3000000))

def map_anonymous():
    m = mmap.mmap(-1, 8 * 4096)
    m.close()

def call_native(path, count):
    lib = ctypes.CDLL(path)
    return lib.run_native_threads(count, ctypes.c_size_t(2 * 1024 * 1024))

kept = [allocate_big() for _ in range(2)]
out = []
t = threading.Thread(target=on_second_thread, args=(out,))
t.start(); t.join()
map_anonymous()
print("native", call_native(sys.argv[1], 3), flush=True)
print("openblas", call_native(sys.argv[2], 3), flush=True)
"""


@pytest.fixture
def traced(script, profile):
    path = script(PROGRAM)
    run = profile(path, os.path.join(FIXTURES, "libnative_threads.so"),
                  os.path.join(FIXTURES, "libopenblas-openblas_fake.so"), env={"QUILLBEAM_TRACE": "1"})
    assert run.returncode == 0, run
    # The program's lines and the trace share standard output; each is written whole.
    assert "native 3" in run.stdout, run.stdout[-3000:]
    assert "openblas 3" in run.stdout, run.stdout[-3000:]
    return Trace(run.stdout), path, run


@pytest.mark.smoke
def test_functions_are_registered_once_with_file_and_name(traced):
    trace, path, _ = traced
    assert trace.registrations("allocate_big") == [(next(iter(trace.function_ids("allocate_big"))), str(path))]
    assert len(trace.registrations("on_second_thread")) == 1


def test_every_allocation_follows_the_registration_of_its_callstack(traced):
    trace, _, _ = traced
    assert trace.adds
    for index, _, _, fingerprint, _, _ in trace.adds:
        registered = trace.callstacks.get(fingerprint)
        assert registered is not None and registered[0] < index


@pytest.mark.smoke
def test_large_allocation_is_reported_with_its_full_size_in_its_function(traced):
    trace, _, run = traced
    big = trace.adds_in(trace.function_ids("allocate_big"))
    assert len(big) == 2
    for _, _, pid, fingerprint, address, size in big:
        assert size >= 5000000
        # Accumulated small allocations ride along, but never a whole mebibyte more.
        assert size < 5000000 + 1048576
        # The innermost frame is the function that allocated.
        assert trace.callstack_of(fingerprint)[-1] in trace.function_ids("allocate_big")
    # The same place allocates twice: one callstack, registered once.
    assert len({entry[3] for entry in big}) == 1


def test_second_python_thread_is_attributed_to_its_function(traced):
    trace, _, _ = traced
    on_thread = trace.adds_in(trace.function_ids("on_second_thread"))
    assert len(on_thread) == 1
    assert on_thread[0][5] >= 3000000


def test_native_threads_are_attributed_to_their_library_and_openblas_never(traced):
    trace, _, _ = traced
    # Every thread of the library gets the library's one pseudo-function.
    native_ids = trace.function_ids("non-python-thread", "libnative_threads.so")
    assert len(native_ids) == 1
    allocations = [entry for entry in trace.adds if trace.callstack_of(entry[3]) == list(native_ids)]
    assert len(allocations) == 3
    assert all(entry[5] >= 2 * 1024 * 1024 for entry in allocations)
    openblas = trace.function_ids("non-python-thread", "libopenblas")
    assert openblas, "the library's threads are still identified"
    assert not [entry for entry in trace.adds if set(trace.callstack_of(entry[3]) or []) & openblas]
    assert native_ids.isdisjoint(openblas)


@pytest.mark.smoke
def test_anonymous_mmap_is_reported_exactly(traced):
    trace, _, _ = traced
    maps = trace.adds_in(trace.function_ids("map_anonymous"), kind="mmap")
    assert [entry[5] for entry in maps] == [8 * 4096]
    _, _, pid, _, address, _ = maps[0]
    assert any(r[1:] == (pid, address, 8 * 4096) for r in trace.mmap_removals if r[0] > maps[0][0])


@pytest.mark.smoke
def test_peak_of_buffers_held_at_once(script, profile):
    path = script(
        """
        from quillbeam.api import job_status

        def hold_three():
            return [bytearray(50 * 1024 * 1024) for _ in range(3)]

        baseline = job_status()["peak_memory_kb"]
        held = hold_three()
        del held
        after = job_status()
        print("in_job", after["in_job"], after["id"])
        print("baseline", baseline)
        print("peak", after["peak_memory_kb"])
        """
    )
    run = profile(path)
    assert run.returncode == 0, run
    values = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    assert values["in_job"] == "True Not set"
    baseline, peak = int(values["baseline"]), int(values["peak"])
    held_kb = 3 * 50 * 1024
    assert peak >= held_kb
    # Beyond the buffers, only what the interpreter held before, plus sampling slack.
    assert peak - held_kb <= baseline + 2048, (peak, baseline)


@pytest.mark.smoke
def test_fork_children_and_their_parent_go_on_while_another_thread_allocates(script, profile):
    path = script(
        """
        import multiprocessing, os, sys, threading, time

        def square(x):
            data = bytearray(2 * 1024 * 1024)
            return x * x

        # Another thread keeps allocating while we fork, so locks are busy at the moment.
        stop = False
        def churn():
            while not stop:
                bytearray(1024 * 1024)
        t = threading.Thread(target=churn); t.start()

        pid = os.fork()
        if pid == 0:
            data = [bytearray(1024 * 1024) for _ in range(5)]
            print("child ok", flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", status)
        with multiprocessing.get_context("fork").Pool(2) as pool:
            print("pool", sum(pool.map(square, range(10))))
        stop = True
        t.join()
        print("parent ok")
        """
    )
    run = profile(path, timeout=120)
    assert run.returncode == 0, run
    assert "child ok" in run.stdout
    assert "child status 0" in run.stdout
    assert "pool 285" in run.stdout
    assert "parent ok" in run.stdout
    # Forked children are profiled now: nothing to tell the user but the job's outcome.
    assert "No support yet" not in run.stderr, run.stderr
    assert "will not be profiled" not in run.stderr, run.stderr
    assert "=Quillbeam=" not in run.stdout, run.stdout
    assert "No support yet" not in run.stdout
