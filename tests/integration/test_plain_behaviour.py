"""A profiled program sees what it sees without the profiler: same output, same exit."""

import os
import resource
import subprocess

import pytest

from conftest import FIXTURES, PYTHON37, clean_env


def _no_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_plain(path, *args, timeout=60):
    completed = subprocess.run([PYTHON37, str(path)] + list(args), env=clean_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout,
                               preexec_fn=_no_core_dump)
    return completed


@pytest.mark.smoke
def test_a_code_extra_slot_of_the_program_sees_only_its_own_calls(script, profile):
    # The interpreter calls a slot's free function for every code object whose extra
    # array covers the slot, at exit too, when the program's callback is long gone.
    path = script(
        """
        import ctypes, gc

        FREE = ctypes.CFUNCTYPE(None, ctypes.c_void_p)
        freed = []
        free = FREE(lambda value: freed.append(value))
        api = ctypes.pythonapi
        # 3.12 renamed both (the old names are inline functions there).
        request = getattr(api, "PyUnstable_Eval_RequestCodeExtraIndex", None) or api._PyEval_RequestCodeExtraIndex
        set_extra = getattr(api, "PyUnstable_Code_SetExtra", None) or api._PyCode_SetExtra
        request.argtypes = [FREE]
        request.restype = ctypes.c_ssize_t
        set_extra.argtypes = [ctypes.py_object, ctypes.c_ssize_t, ctypes.c_void_p]
        index = request(free)

        def make(mark):
            namespace = {}
            exec("def f():\\n    return 1\\n", namespace)
            namespace["f"]()
            if mark:
                set_extra(namespace["f"].__code__, index, mark)

        make(None)
        gc.collect()
        print("untouched", freed)
        make(1234)
        gc.collect()
        print("marked", freed)
        # From here on a call would land in a callback the interpreter has torn down.
        del freed[:]
        """
    )
    plain = run_plain(path)
    assert plain.returncode == 0, plain.stderr
    run = profile(path)
    assert run.returncode == 0, run
    assert run.stdout == plain.stdout == "untouched []\nmarked [1234]\n"


@pytest.mark.smoke
def test_the_profiler_never_takes_a_descriptor_number_the_program_freed(script, profile):
    # The kernel hands out the lowest free number: a sampler that opened /proc files at
    # every step took the program's standard input while the program had it closed, and
    # closed it again after the program's dup2 had put the real one back.
    path = script(
        """
        import os, threading, time

        def busy(stop):
            while not stop.is_set():
                time.sleep(0.001)

        stop = threading.Event()
        workers = [threading.Thread(target=busy, args=(stop,)) for _ in range(3)]
        for w in workers:
            w.start()
        time.sleep(0.3)
        saved = os.dup(0)
        os.close(0)
        taken = 0
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            try:
                os.fstat(0)
                taken += 1
            except OSError:
                pass
        os.dup2(saved, 0)
        stop.set()
        for w in workers:
            w.join()
        print("taken", taken)
        """
    )
    plain = run_plain(path)
    assert plain.stdout == "taken 0\n", plain.stderr
    run = profile(path, options=["--no-report"])
    assert run.returncode == 0, run
    assert run.stdout == "taken 0\n"


def test_a_cxx_library_of_the_program_runs_on_its_own_cxx_runtime(script, profile):
    # The profiler carries a private copy of the C++ runtime; the program's C++ code keeps
    # the system's, with its threads, exceptions and streams, beside ours.
    path = script(
        """
        import ctypes, sys
        library = ctypes.CDLL(sys.argv[1])
        library.run_cxx_runtime.restype = ctypes.c_long
        held = [bytearray(4 << 20) for _ in range(3)]
        print(library.run_cxx_runtime(4, 3000), len(held))
        """
    )
    library = os.path.join(FIXTURES, "libcxx_runtime.so")
    plain = run_plain(path, library)
    assert plain.returncode == 0, plain.stderr
    run = profile(path, library, options=["--no-report"])
    assert run.returncode == 0, run
    assert run.stdout == plain.stdout


def test_a_thread_with_a_small_stack_recurses_nearly_as_deep_as_plain(script, profile):
    # Every Python call level passes through the profiler's evaluation function, whose
    # own stack frame adds to each level's share of the thread's stack.
    path = script(
        """
        import sys, threading
        sys.setrecursionlimit(100000)

        def down(n):
            return 0 if n == 0 else down(n - 1) + 1

        result = []
        threading.stack_size(1 << 20)
        t = threading.Thread(target=lambda: result.append(down(int(sys.argv[1]))))
        t.start()
        t.join()
        print(result)
        """
    )
    # The deepest recursion a 1 MiB thread survives plain (a deeper one overflows the stack).
    low, high = 1000, 8000
    while high - low > 20:
        middle = (low + high) // 2
        if run_plain(path, str(middle)).returncode == 0:
            low = middle
        else:
            high = middle
    depth = low * 95 // 100
    run = profile(path, str(depth), options=["--no-report"])
    assert run.returncode == 0, (low, run)
    assert run.stdout == "[{}]\n".format(depth)


def test_a_tracer_sees_the_programs_imports_as_without_the_profiler(script, profile):
    # A debugger told to skip importlib (bdb's skip) stopped in the profiler's import
    # hook, and profilers listed it: no Python code of ours may run for an import.
    path = script(
        """
        import sys

        called = []

        def tracer(frame, event, arg):
            if event == "call":
                called.append(frame.f_globals.get("__name__"))
            return None

        sys.settrace(tracer)
        import json, csv, decimal
        sys.settrace(None)
        print(sorted(set(n for n in called if n and n.startswith("quillbeam"))))
        """
    )
    plain = run_plain(path)
    run = profile(path, env={"QUILLBEAM_NO_REPORT": "1"})
    assert run.returncode == 0, run
    assert plain.stdout.splitlines() == ["[]"]
    assert run.stdout.splitlines() == ["[]"]
