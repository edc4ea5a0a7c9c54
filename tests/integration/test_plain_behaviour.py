"""A profiled program sees what it sees without the profiler: same output, same exit."""

import subprocess

import pytest

from conftest import PYTHON37, clean_env


def run_plain(path, *args, timeout=60):
    completed = subprocess.run([PYTHON37, str(path)] + list(args), env=clean_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, universal_newlines=True, timeout=timeout)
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
        api._PyEval_RequestCodeExtraIndex.argtypes = [FREE]
        api._PyEval_RequestCodeExtraIndex.restype = ctypes.c_ssize_t
        api._PyCode_SetExtra.argtypes = [ctypes.py_object, ctypes.c_ssize_t, ctypes.c_void_p]
        index = api._PyEval_RequestCodeExtraIndex(free)

        def make(mark):
            namespace = {}
            exec("def f():\\n    return 1\\n", namespace)
            namespace["f"]()
            if mark:
                api._PyCode_SetExtra(namespace["f"].__code__, index, mark)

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
