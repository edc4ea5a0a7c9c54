"""Start-up inside a real profiled python3.7 process."""

import os
import stat
import struct
import subprocess

import pytest

from conftest import FIXTURES, PYTHON37, REPO, clean_env, run_quillbeam


@pytest.mark.smoke
def test_script_output_exit_status_and_environment(script, profile):
    path = script(
        """
        import ctypes, os, sys
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        print("argv", sys.argv[1:])
        print("name", __name__)
        print("c LD_PRELOAD", libc.getenv(b"LD_PRELOAD"))
        print("os LD_PRELOAD", os.environ.get("LD_PRELOAD"))
        print("c mode", libc.getenv(b"QUILLBEAM_MODE"))
        ipc = libc.getenv(b"__QUILLBEAM_IPC_DIRECTORY").decode()
        st = os.stat(ipc)
        print("ipc", oct(st.st_mode & 0o777), os.listdir(ipc))
        # The profiler imports nothing heavy on the program's behalf.
        print("imported", sorted(m for m in ("argparse", "logging", "multiprocessing") if m in sys.modules))
        sys.stderr.write("to stderr\\n")
        sys.exit(7)
        """
    )
    run = profile(path, "one", "two words", "-m", "--output", env={"QUILLBEAM_MODE": "something-else"})
    assert run.returncode == 7, run
    lines = run.stdout.splitlines()
    assert "argv ['one', 'two words', '-m', '--output']" in lines
    assert "imported []" in lines
    assert "name __main__" in lines
    assert "c LD_PRELOAD None" in lines
    assert "os LD_PRELOAD None" in lines
    assert "c mode b'process'" in lines
    # The parent listens for its children in the IPC directory.
    assert "ipc 0o700 ['memory.sock']" in lines
    assert "to stderr" in run.stderr


def test_profiler_imports_only_its_own_modules_before_the_program(script, profile, tmp_path):
    # Every module imported on the program's behalf is start-up time of every profiled
    # process and every spawned child; the program sees what it would see plain, plus ours.
    path = script("import sys\nprint(' '.join(sorted(sys.modules)))\n")
    plain = subprocess.run([PYTHON37, str(path)], cwd=str(tmp_path), env=clean_env(), stdout=subprocess.PIPE,
                           universal_newlines=True, check=True)
    run = profile(path, options=["--no-report"])
    assert run.returncode == 0, run
    added = set(run.stdout.split()) - set(plain.stdout.split())
    ours = {m for m in added if m == "quillbeam" or m.startswith(("quillbeam.", "_quillbeam_"))}
    assert added - ours == {"atexit", "_ctypes"}


def test_exception_in_script_keeps_traceback_and_status(script, profile):
    path = script("def f():\n    raise ValueError('boom')\nf()\n")
    run = profile(path)
    assert run.returncode == 1
    assert "ValueError: boom" in run.stderr


@pytest.mark.smoke
def test_sampled_allocations_are_served_as_the_c_library_serves_them(script, profile):
    # Any request of 1 MiB or more is sampled and comes straight from the C library (free
    # knows it by its size); a smaller sampled block sits on a page boundary.
    path = script(
        """
        import ctypes
        libc = ctypes.CDLL(None)
        for name in ("malloc", "calloc", "aligned_alloc", "realloc", "malloc_usable_size"):
            getattr(libc, name).restype = ctypes.c_void_p
        libc.realloc.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        libc.malloc_usable_size.argtypes = [ctypes.c_void_p]
        for size in [1 << 20, 5000000, 3 << 20]:
            p = libc.malloc(size)
            print("malloc", size, libc.malloc_usable_size(p) >= size)
            libc.free(ctypes.c_void_p(p))
        p = libc.calloc(1 << 20, 2)
        data = ctypes.string_at(p, 2 << 20)
        print("calloc", data.count(0) == len(data))
        p = libc.realloc(p, 6 << 20)
        print("realloc keeps the data", ctypes.string_at(p, 2 << 20) == data)
        libc.free(ctypes.c_void_p(p))
        p = libc.aligned_alloc(16384, 2 << 20)
        print("aligned_alloc", p % 16384)
        out = ctypes.c_void_p()
        rc = libc.posix_memalign(ctypes.byref(out), 64, 2 << 20)
        print("posix_memalign", rc, out.value % 64)
        """
    )
    run = profile(path)
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == [
        "malloc 1048576 True",
        "malloc 5000000 True",
        "malloc 3145728 True",
        "calloc True",
        "realloc keeps the data True",
        "aligned_alloc 0",
        "posix_memalign 0 0",
    ]


@pytest.mark.smoke
def test_child_processes_with_copied_environment_run_without_the_library(script, profile):
    path = script(
        """
        import os, subprocess, sys
        done = subprocess.run(["ls", "/"], env=dict(os.environ), stdout=subprocess.PIPE)
        print("ls", done.returncode, b"tmp" in done.stdout.split())
        maps = subprocess.run([sys.executable, "-c", "print(open('/proc/self/maps').read())"],
                              env=dict(os.environ), stdout=subprocess.PIPE, universal_newlines=True)
        print("child has library", "libquillbeam" in maps.stdout)
        print("parent has library", "libquillbeam" in open("/proc/self/maps").read())
        """
    )
    run = profile(path)
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["ls 0 True", "child has library False", "parent has library True"]


@pytest.mark.smoke
@pytest.mark.parametrize(
    "command",
    [["/bin/true"], ["sort", "--version"], ["sh", "-c", "echo hi | tr a-z A-Z"]],
    ids=["true", "sort", "pipeline"],
)
def test_non_python_programs_inheriting_the_preload_run_unaffected(library, command):
    # Even with eager binding: the Python interface is referenced weakly.
    for extra in ({}, {"LD_BIND_NOW": "1"}):
        env = clean_env(LD_PRELOAD=library, **extra)
        plain = subprocess.run(command, env=clean_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        preloaded = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert (preloaded.returncode, preloaded.stdout, preloaded.stderr) == (
            plain.returncode,
            plain.stdout,
            plain.stderr,
        ), extra


def test_another_allocator_preloaded_after_ours_fails_startup(script, profile):
    path = script("print('should not run')\n")
    run = profile(path, env={"LD_PRELOAD": os.path.join(FIXTURES, "libother_allocator.so")})
    assert run.returncode != 0
    assert "You do not appear to be using glibc's malloc()." in run.stderr
    assert "should not run" not in run.stdout


def test_module_mode_runs_a_module_as_main(tmp_path, library):
    (tmp_path / "mymod.py").write_text("import sys\nprint('module main', __name__, sys.argv[1:])\n")
    run = run_quillbeam(["run", "-m", "mymod", "x"], library, tmp_path, env={"PYTHONPATH": str(tmp_path)})
    assert run.returncode == 0, run
    assert "module main __main__ ['x']" in run.stdout


def test_calling_initialize_twice_on_one_thread_aborts(script, library, tmp_path):
    path = script(
        """
        import ctypes, os
        lib = ctypes.CDLL(os.environ["QUILLBEAM_LIBRARY"])
        lib.quillbeam_initialize(1)
        """
    )
    run = run_quillbeam(["run", str(path)], library, tmp_path)
    assert run.returncode < 0 or run.returncode == 134, run


@pytest.mark.smoke
def test_users_own_preload_reaches_every_descendant_and_ours_none(script, profile):
    user_preload = os.path.join(FIXTURES, "libharmless_preload.so")
    path = script(
        """
        import ctypes, os, subprocess, sys
        import multiprocessing as mp

        def preloads():
            libc = ctypes.CDLL(None)
            libc.getenv.restype = ctypes.c_char_p
            c = libc.getenv(b"LD_PRELOAD")
            maps = open("/proc/self/maps").read()
            loaded = [n for n in ("libharmless_preload", "libquillbeam") if n in maps]
            return os.environ.get("LD_PRELOAD"), c.decode() if c else c, loaded

        GRANDCHILD = "import os; print(os.environ.get('LD_PRELOAD'), 'libquillbeam' in open('/proc/self/maps').read())"

        def child(queue):
            grandchild = subprocess.run([sys.executable, "-c", GRANDCHILD], stdout=subprocess.PIPE,
                                        universal_newlines=True).stdout.strip()
            queue.put((preloads(), grandchild))

        if __name__ == "__main__":
            print("parent", preloads())
            print("shell", subprocess.run("echo $LD_PRELOAD", shell=True, stdout=subprocess.PIPE,
                                          universal_newlines=True).stdout.strip())
            ctx = mp.get_context("spawn")
            queue = ctx.SimpleQueue()
            worker = ctx.Process(target=child, args=(queue,))
            worker.start()
            spawned, grandchild = queue.get()
            worker.join()
            print("spawn child", spawned)
            print("grandchild", grandchild)
        """
    )
    run = profile(path, env={"LD_PRELOAD": user_preload})
    assert run.returncode == 0, run
    both = ["libharmless_preload", "libquillbeam"]
    assert run.stdout.splitlines() == [
        "parent {!r}".format((user_preload, user_preload, both)),
        "shell {}".format(user_preload),
        "spawn child {!r}".format((user_preload, user_preload, both)),
        "grandchild {} False".format(user_preload),
    ]


def test_host_package_bytecode_is_built_and_current():
    # Every profiled process imports the package before the program: the build compiles
    # it, so that no process compiles it again (bytecode is not written back under
    # PYTHONDONTWRITEBYTECODE, nor in a read-only tree).
    package = os.path.join(REPO, "python", "quillbeam")
    for name in sorted(os.listdir(package)):
        if not name.endswith(".py"):
            continue
        source = os.stat(os.path.join(package, name))
        cached = os.path.join(package, "__pycache__", name[:-3] + ".cpython-37.pyc")
        assert os.path.exists(cached), "{} missing: make build compiles it".format(cached)
        with open(cached, "rb") as f:
            header = f.read(16)
        # CPython 3.7: magic, flags, then the source's modification time and size.
        mtime, size = struct.unpack("<II", header[8:16])
        assert (mtime, size) == (int(source.st_mtime) & 0xFFFFFFFF, source.st_size & 0xFFFFFFFF), \
            "{} is older than its source: make build compiles it".format(cached)


def test_interpreter_outside_the_supported_versions_is_refused_before_the_program(script, tmp_path, library):
    # Checked against the version the running interpreter reports, not the one the library
    # was built with: a clear message and a plain exit status, no abort and no core dump.
    prefix = subprocess.run(["pyenv", "prefix", "3.6.15"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            universal_newlines=True)
    python36 = os.path.join(prefix.stdout.strip(), "bin", "python3.6")
    if prefix.returncode != 0 or not os.path.exists(python36):
        pytest.skip("needs CPython 3.6.15 through pyenv")
    path = script("print('the program ran')\n")
    run = run_quillbeam(["run", str(path)], library, tmp_path, env={"QUILLBEAM_PYTHON": python36})
    assert run.returncode == 1, run
    assert "the program ran" not in run.stdout
    assert ("=Quillbeam= Python 3.6.15 is not supported: Quillbeam profiles CPython 3.7, 3.8, 3.9, 3.10, 3.11, "
            "3.12, 3.13 only.") in run.stderr
    assert "Please file a bug" not in run.stderr
    assert "panicked" not in run.stderr and "failed at" not in run.stderr
    assert not [name for name in os.listdir(str(tmp_path)) if name.startswith("core")]
