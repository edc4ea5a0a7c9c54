"""Children of a profiled process: spawn workers connect back and feed the parent's report."""

import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time

import pytest

from conftest import PYTHON37, REPO, clean_env

TRACE = {"QUILLBEAM_TRACE": "1", "QUILLBEAM_NO_REPORT": "1"}
COMMAND = re.compile(r"^COMMAND: (\w+)\(\w+ \{ pid: (\d+)")


def command_pids(stdout, kind):
    pids = set()
    for line in stdout.splitlines():
        m = COMMAND.match(line)
        if m and m.group(1) == kind:
            pids.add(int(m.group(2)))
    return pids


def worker_pids(stdout):
    return {int(line.split()[1]) for line in stdout.splitlines() if line.startswith("WORKER ")}


POOL_JOB = """
import os, sys
from concurrent.futures import ProcessPoolExecutor
import multiprocessing as mp

def work(i):
    blocks = [bytearray(3 << 20) for _ in range(4)]
    return os.getpid(), sum(len(b) for b in blocks)

if __name__ == "__main__":
    ctx = mp.get_context("spawn")
    with ProcessPoolExecutor(max_workers=2, mp_context=ctx) as pool:
        results = list(pool.map(work, range(8)))
    for pid in sorted({pid for pid, _ in results}):
        print("WORKER", pid, flush=True)
    print("PARENT", os.getpid(), flush=True)
"""


@pytest.mark.smoke
def test_spawn_pool_workers_allocations_reach_the_parent(script, profile):
    run = profile(script(POOL_JOB), env=TRACE, timeout=120)
    assert run.returncode == 0, run
    workers = worker_pids(run.stdout)
    assert workers, run
    allocating = command_pids(run.stdout, "AddAllocationCommand")
    assert workers <= allocating, (workers, allocating)
    assert "Error" not in run.stderr, run.stderr


def test_every_command_queued_before_exit_reaches_the_parent(script, profile):
    # The child frees its 1 MiB blocks right before it exits: their removals are the
    # last commands it queues, and the exit hook must deliver them all.
    path = script(
        """
        import os, sys
        import multiprocessing as mp

        def child(n):
            blocks = [bytearray(1 << 20) for _ in range(n)]
            print("WORKER", os.getpid(), flush=True)
            del blocks

        if __name__ == "__main__":
            ctx = mp.get_context("spawn")
            p = ctx.Process(target=child, args=(40,))
            p.start()
            p.join()
            print("EXIT", p.exitcode, flush=True)
        """
    )
    run = profile(path, env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert "EXIT 0" in run.stdout
    (worker,) = worker_pids(run.stdout)
    adds = sum(1 for l in run.stdout.splitlines() if l.startswith("COMMAND: AddAllocationCommand") and
               "pid: {},".format(worker) in l)
    removes = sum(1 for l in run.stdout.splitlines() if l.startswith("COMMAND: RemoveAllocationCommand") and
                  "pid: {},".format(worker) in l)
    assert adds >= 40, run.stdout[-3000:]
    assert removes >= 40, run.stdout[-3000:]


def test_terminated_child_delivers_what_it_queued_and_still_dies_by_sigterm(script, profile):
    # Pool.terminate() (which `with Pool()` calls) ends workers with SIGTERM: what they had
    # queued for the parent must arrive, and the worker must still end as SIGTERM ends it.
    # Anonymous mappings are reported one command each, so the queue is long at the end.
    path = script(
        """
        import mmap, os, signal
        import multiprocessing as mp

        def child(n):
            print("WORKER", os.getpid(), flush=True)
            maps = [mmap.mmap(-1, 4096) for _ in range(n)]
            os.kill(os.getpid(), signal.SIGTERM)

        if __name__ == "__main__":
            ctx = mp.get_context("spawn")
            p = ctx.Process(target=child, args=(20000,))
            p.start()
            p.join()
            print("EXIT", p.exitcode, flush=True)
        """
    )
    run = profile(path, env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert "EXIT -15" in run.stdout
    (worker,) = worker_pids(run.stdout)
    lines = run.stdout.splitlines()
    maps = sum(1 for l in lines if l.startswith("COMMAND: AddMmapCommand") and "pid: {},".format(worker) in l)
    assert maps >= 20000, maps
    # Then everything it held leaves the live total.
    assert "COMMAND: ReleaseProcessCommand(ReleaseProcessCommand { pid: %d })" % worker in lines


def test_child_killed_mid_run_costs_only_its_own_data(script, profile):
    path = script(
        """
        import os, signal, time
        import multiprocessing as mp

        def child():
            keep = []
            while True:
                keep.append(bytearray(1 << 20))
                if len(keep) > 50:
                    keep.clear()

        if __name__ == "__main__":
            ctx = mp.get_context("spawn")
            p = ctx.Process(target=child)
            p.start()
            time.sleep(1.0)
            os.kill(p.pid, signal.SIGKILL)
            p.join()
            data = [bytearray(1 << 20) for _ in range(5)]
            time.sleep(0.3)
            print("PARENT", os.getpid(), "child exit", p.exitcode, flush=True)
        """
    )
    run = profile(path, env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert "child exit -9" in run.stdout
    parent = int(re.search(r"PARENT (\d+)", run.stdout).group(1))
    assert parent in command_pids(run.stdout, "AddAllocationCommand")
    assert "Error handling subprocess IPC" not in run.stderr, run.stderr


def test_child_that_never_answers_does_not_hold_the_parent(script, profile):
    # The child's interpreter lock is held by a long C call, and the child's IPC thread
    # is stopped with the whole process: the parent's sampler must keep its pace.
    path = script(
        """
        import os, signal, time
        import multiprocessing as mp

        def child():
            time.sleep(30)

        if __name__ == "__main__":
            ctx = mp.get_context("spawn")
            p = ctx.Process(target=child)
            p.start()
            time.sleep(1.0)
            os.kill(p.pid, signal.SIGSTOP)
            t = time.time()
            data = [bytearray(1 << 20) for _ in range(3)]
            time.sleep(1.0)
            os.kill(p.pid, signal.SIGKILL)
            p.join()
            print("DONE", round(time.time() - t, 1), flush=True)
        """
    )
    run = profile(path, timeout=60)
    assert run.returncode == 0, run
    assert "DONE" in run.stdout
    assert "Error" not in run.stderr, run.stderr


def test_garbage_frame_from_a_client_ends_only_its_connection(script, profile):
    path = script(
        """
        import os, socket, struct, time
        import multiprocessing as mp

        def child(n):
            blocks = [bytearray(1 << 20) for _ in range(n)]
            print("WORKER", os.getpid(), flush=True)

        if __name__ == "__main__":
            from quillbeam._launcher import _c_getenv
            sock_path = os.path.join(_c_getenv("__QUILLBEAM_IPC_DIRECTORY"), "memory.sock")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(sock_path)
            s.sendall(struct.pack("<II", 5, 0) + b"\\x63\\x00\\x00\\x00\\x01")
            time.sleep(0.3)
            ctx = mp.get_context("spawn")
            p = ctx.Process(target=child, args=(5,))
            p.start()
            p.join()
            print("EXIT", p.exitcode, flush=True)
        """
    )
    run = profile(path, env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert run.stderr.count("=Quillbeam= Error handling subprocess IPC in parent: Err(") == 1, run.stderr
    assert "variant index 0 <= i < 11" in run.stderr
    (worker,) = worker_pids(run.stdout)
    assert worker in command_pids(run.stdout, "AddAllocationCommand")


def test_child_whose_parent_has_exited_keeps_running(script, profile, tmp_path):
    marker = tmp_path / "child-finished"
    path = script(
        """
        import os, sys, time
        import multiprocessing as mp

        def child(marker):
            time.sleep(1.0)
            blocks = [bytearray(1 << 20) for _ in range(10)]
            with open(marker, "w") as f:
                f.write("ok")

        if __name__ == "__main__":
            ctx = mp.get_context("spawn")
            p = ctx.Process(target=child, args=(sys.argv[1],))
            p.daemon = False
            p.start()
            print("CHILD", p.pid, flush=True)
            os._exit(0)
        """
    )
    run = profile(path, str(marker), timeout=60)
    assert run.returncode == 0, run
    deadline = time.time() + 20
    while time.time() < deadline and not marker.exists():
        time.sleep(0.1)
    assert marker.read_text() == "ok"


def test_child_started_without_a_parent_socket_says_so_and_runs(tmp_path):
    # A process that inherits an IPC directory with no parent listening in it.
    library = os.environ.get("QUILLBEAM_TEST_LIBRARY")
    from conftest import CHECKING_LIBRARY

    ipc = tmp_path / "ipc"
    ipc.mkdir(mode=0o700)
    code = (
        "import ctypes, os\n"
        "ctypes.CDLL(os.environ['QUILLBEAM_LIBRARY']).quillbeam_initialize(0)\n"
        "x = [bytearray(1 << 20) for _ in range(3)]\n"
        "print('RAN')\n"
    )
    env = clean_env(
        QUILLBEAM_LIBRARY=CHECKING_LIBRARY,
        LD_PRELOAD=CHECKING_LIBRARY,
        __QUILLBEAM_IPC_DIRECTORY=str(ipc),
        PYTHONPATH=os.path.join(REPO, "python"),
    )
    started = time.time()
    completed = subprocess.run([PYTHON37, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=60)
    assert completed.returncode == 0, completed.stderr
    assert "RAN" in completed.stdout
    assert completed.stderr.count("=Quillbeam= Error in subprocess IPC: ") == 1, completed.stderr


PEAK_IN_WORKERS = """
import multiprocessing as mp, os, time

def hold_in_worker(barrier):
    block = bytearray(60 * 1024 * 1024)
    barrier.wait()  # both workers hold their block at once
    time.sleep(0.5)
    return len(block)

if __name__ == "__main__":
    ctx = mp.get_context("spawn")
    barrier = ctx.Barrier(2)
    workers = [ctx.Process(target=hold_in_worker, args=(barrier,)) for _ in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    print("codes", [w.exitcode for w in workers])
"""


def test_workers_memory_and_threads_are_in_the_parents_report(script, profile, tmp_path):
    out = tmp_path / "report"
    run = profile(script(PEAK_IN_WORKERS), options=["--output", str(out)], timeout=180)
    assert run.returncode == 0, run
    assert "codes [0, 0]" in run.stdout
    lines = []
    for line in (out / "peak-memory.prof").read_text().split("\n"):
        stack, _, count = line.rpartition(" ")
        lines.append((stack, int(count)))
    in_workers = sum(count for stack, count in lines if "(hold_in_worker)" in stack)
    # The peak is the sum over processes: both workers' blocks at once.
    assert in_workers >= 2 * 60 * 1024 * 1024, lines[:3]
    page = (out / "index.html").read_text()
    assert len(set(re.findall(r"Process (\d+)", page))) >= 2


@pytest.mark.parametrize("long_tmpdir", [False, True], ids=["tmpdir", "tmpdir-too-long-for-a-socket"])
def test_ipc_directory_fits_a_socket_and_is_gone_after_exit(script, profile, tmp_path, long_tmpdir):
    # A TMPDIR too long for a socket path falls back to /tmp; either way the directory and
    # its socket are removed when the job ends, also when a forked child exits first.
    tmpdir = tmp_path / ("t" * 90 if long_tmpdir else "t")
    tmpdir.mkdir()
    path = script(
        """
        import os, sys
        import multiprocessing as mp

        def child():
            data = bytearray(3 << 20)
            print("WORKER", os.getpid(), flush=True)

        if __name__ == "__main__":
            from quillbeam._launcher import _c_getenv
            print("IPC", _c_getenv("__QUILLBEAM_IPC_DIRECTORY"), flush=True)
            pid = os.fork()
            if pid == 0:
                sys.exit(0)  # runs the exit handlers of a copy of the parent
            os.waitpid(pid, 0)
            p = mp.get_context("spawn").Process(target=child)
            p.start()
            p.join()
            print("EXIT", p.exitcode, flush=True)
        """
    )
    run = profile(path, env=dict(TRACE, TMPDIR=str(tmpdir)), timeout=120)
    assert run.returncode == 0, run
    assert "EXIT 0" in run.stdout
    assert "will not be profiled" not in run.stderr, run.stderr
    (worker,) = worker_pids(run.stdout)
    assert worker in command_pids(run.stdout, "AddAllocationCommand")
    directory = re.search(r"^IPC (.*)$", run.stdout, re.M).group(1)
    assert directory.startswith("/tmp/" if long_tmpdir else str(tmpdir))
    assert not os.path.exists(directory)
