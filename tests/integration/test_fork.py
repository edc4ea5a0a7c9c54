"""Forked children: profiled like spawned ones, under their own pids, in the parent's report."""

import os
import re

import pytest

from conftest import PYTHON37

TRACE = {"QUILLBEAM_TRACE": "1", "QUILLBEAM_NO_REPORT": "1"}
COMMAND = re.compile(r"^COMMAND: (\w+)\(\w+ \{ pid: (\d+)")


def commands_of(stdout, kind, pid):
    count = 0
    for line in stdout.splitlines():
        m = COMMAND.match(line)
        if m and m.group(1) == kind and int(m.group(2)) == pid:
            count += 1
    return count


def tagged_pids(stdout, tag):
    return [int(m.group(1)) for m in re.finditer(r"^%s (\d+)$" % tag, stdout, re.M)]


def peak_memory_prof(out):
    lines = []
    for line in (out / "peak-memory.prof").read_text().split("\n"):
        stack, _, count = line.rpartition(" ")
        if stack:
            lines.append((stack, int(count)))
    return lines


# What a finished job tells the user; anything else from us is a notice.
OUTCOME = re.compile(r"^=Quillbeam= (Job .*finished\.|Peak tracked memory: |  \d+\. |Report written to |Open it in a browser: )")


def assert_no_notice(run):
    assert "=Quillbeam=" not in run.stdout, run
    notices = [l for l in run.stderr.splitlines() if l.startswith("=Quillbeam=") and not OUTCOME.match(l)]
    assert not notices, run


POOL_PEAK = """
import multiprocessing as mp, os, time

def worker_holds_block(barrier):
    block = bytearray(40 * 1024 * 1024)
    barrier.wait()  # every worker holds its block at once
    time.sleep(0.5)
    print("WORKER", os.getpid(), flush=True)
    return len(block)

def start(b):
    global barrier
    barrier = b

def task(_):
    return worker_holds_block(barrier)

if __name__ == "__main__":
    b = mp.Barrier(3)
    with mp.Pool(3, initializer=start, initargs=(b,)) as pool:
        print("sizes", pool.map(task, range(3), chunksize=1), flush=True)
"""


@pytest.mark.smoke
def test_default_pool_workers_memory_is_summed_and_their_timelines_are_in_the_report(script, profile, tmp_path):
    out = tmp_path / "report"
    run = profile(script(POOL_PEAK), options=["--output", str(out)], timeout=180)
    assert run.returncode == 0, run
    assert "sizes [41943040, 41943040, 41943040]" in run.stdout
    assert_no_notice(run)
    in_workers = sum(count for stack, count in peak_memory_prof(out) if "(worker_holds_block)" in stack)
    # The peak is the sum over the processes: three workers' blocks at once, and nothing
    # of what they inherited from the parent counted a second time.
    assert 3 * 40 * 1024 * 1024 <= in_workers <= 3 * 41 * 1024 * 1024, in_workers
    page = (out / "index.html").read_text()
    shown = {int(p) for p in re.findall(r"Process (\d+)", page)}
    workers = set(tagged_pids(run.stdout, "WORKER"))
    assert len(workers) == 3, run.stdout
    assert workers <= shown, (workers, shown)


# How a forked child ends, and what it does before: each child prints "CHILD <pid>".
FORK_ENDINGS = {
    "allocates-then-os-exit": """
        def child_allocates():
            return [bytearray(1 << 20) for _ in range(30)]
        keep = child_allocates()
        print("CHILD", os.getpid(), flush=True)
        os._exit(0)
    """,
    "allocates-then-sys-exit": """
        def child_allocates():
            return [bytearray(1 << 20) for _ in range(30)]
        keep = child_allocates()
        print("CHILD", os.getpid(), flush=True)
        sys.exit(0)
    """,
    "exits-at-once": """
        print("CHILD", os.getpid(), flush=True)
        os._exit(0)
    """,
    "execs": """
        print("CHILD", os.getpid(), flush=True)
        os.execv(sys.executable, [sys.executable, "-c",
                 "import os; b = [bytearray(1 << 20) for _ in range(30)]; print('EXECED', os.getpid(), flush=True)"])
    """,
}

FORK_PROGRAM = """
import os, sys, textwrap

pid = os.fork()
if pid == 0:
    exec(compile(textwrap.dedent(%r), "<child>", "exec"))
_, status = os.waitpid(pid, 0)
print("STATUS", status, flush=True)
"""


@pytest.mark.parametrize("ending", sorted(FORK_ENDINGS))
def test_os_fork_children(script, profile, ending):
    run = profile(script(FORK_PROGRAM % FORK_ENDINGS[ending]), env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert "STATUS 0" in run.stdout, run
    assert_no_notice(run)
    (child,) = tagged_pids(run.stdout, "CHILD")
    adds = commands_of(run.stdout, "AddAllocationCommand", child)
    if ending.startswith("allocates"):
        # Every 1 MiB block is a sample of its own, under the child's pid, all delivered.
        assert adds >= 30, run.stdout[-3000:]
    elif ending == "execs":
        # The new program runs without the library.
        assert tagged_pids(run.stdout, "EXECED") == [child], run
        assert adds == 0, run.stdout[-3000:]
    else:
        assert adds == 0


def test_child_frees_of_inherited_memory_leave_the_parents_records_alone(script, profile):
    path = script(
        """
        import os
        from quillbeam.api import job_status

        def parent_holds():
            return [bytearray(1 << 20) for _ in range(40)]

        def parent_adds():
            return [bytearray(1 << 20) for _ in range(40)]

        held = parent_holds()
        pid = os.fork()
        if pid == 0:
            # Frees what the parent holds (in this process only) and holds less itself.
            del held[:]
            mine = [bytearray(1 << 20) for _ in range(10)]
            os._exit(0)
        os.waitpid(pid, 0)
        more = parent_adds()
        print("peak_mib", job_status()["peak_memory_kb"] // 1024, flush=True)
        """
    )
    run = profile(path, timeout=120)
    assert run.returncode == 0, run
    peak = int(re.search(r"peak_mib (\d+)", run.stdout).group(1))
    # Both of the parent's 40 MiB at once; the child's frees took nothing off the
    # parent's, and its copy of the parent's blocks never counted.
    assert 80 <= peak < 100, run


# A process that forks carries its children's exit hooks (they come with the fork, so a
# child runs none of our Python); in the parent itself they must change nothing.
PARENT_AFTER_FORKS = {
    "os._exit": ("os._exit(7)", 7),
    "sys.exit": ("sys.exit(5)", 5),
    "return": ("", 0),
}


@pytest.mark.parametrize("ending", sorted(PARENT_AFTER_FORKS))
def test_parent_that_forked_ends_as_it_would_without_us(script, profile, tmp_path, ending):
    code, status = PARENT_AFTER_FORKS[ending]
    path = script(
        """
        import os, sys

        def parent_holds():
            return [bytearray(1 << 20) for _ in range(30)]

        held = parent_holds()
        for _ in range(3):
            pid = os.fork()
            if pid == 0:
                os._exit(0)
            os.waitpid(pid, 0)
        print("PARENT DONE", flush=True)
        %s
        """
        % code
    )
    out = tmp_path / "report"
    run = profile(path, options=["--output", str(out)], timeout=120)
    assert run.returncode == status, run
    assert run.stdout == "PARENT DONE\n", run
    if ending == "os._exit":
        # os._exit skips every exit hook, as it does without the profiler.
        assert not (out / "index.html").exists(), run
    else:
        assert_no_notice(run)
        held = [n for stack, n in peak_memory_prof(out) if "parent_holds" in stack]
        assert sum(held) >= 30 << 20, run


@pytest.mark.parametrize("starter", ["Pool", "ProcessPoolExecutor", "Process"])
def test_default_context_workers_report_under_their_pids(script, profile, starter):
    path = script(
        """
        import multiprocessing as mp, os, sys
        from concurrent.futures import ProcessPoolExecutor

        def work(_):
            blocks = [bytearray(1 << 20) for _ in range(8)]
            print("WORKER", os.getpid(), flush=True)
            return len(blocks)

        if __name__ == "__main__":
            starter = sys.argv[1]
            if starter == "Pool":
                with mp.Pool(2) as pool:
                    print("done", sum(pool.map(work, range(4), chunksize=1)), flush=True)
            elif starter == "ProcessPoolExecutor":
                with ProcessPoolExecutor(2) as pool:
                    print("done", sum(pool.map(work, range(4))), flush=True)
            else:
                p = mp.Process(target=work, args=(0,))
                p.start()
                p.join()
                print("done", p.exitcode, flush=True)
        """
    )
    run = profile(path, starter, env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert "done" in run.stdout
    assert_no_notice(run)
    workers = set(tagged_pids(run.stdout, "WORKER"))
    assert workers
    for worker in workers:
        assert commands_of(run.stdout, "AddAllocationCommand", worker) >= 8, (worker, run.stdout[-3000:])


def test_grandchildren_forked_and_spawned_from_a_forked_child_reach_the_top_parent(script, profile):
    path = script(
        """
        import multiprocessing as mp, os, sys

        def allocate():
            blocks = [bytearray(1 << 20) for _ in range(6)]
            print("GRANDCHILD", os.getpid(), flush=True)

        if __name__ == "__main__":
            pid = os.fork()
            if pid == 0:
                allocate()
                inner = os.fork()
                if inner == 0:
                    allocate()
                    os._exit(0)
                os.waitpid(inner, 0)
                p = mp.get_context("spawn").Process(target=allocate)
                p.start()
                p.join()
                os._exit(p.exitcode)
            _, status = os.waitpid(pid, 0)
            print("STATUS", status, flush=True)
        """
    )
    run = profile(path, env=TRACE, timeout=120)
    assert run.returncode == 0, run
    assert "STATUS 0" in run.stdout
    assert_no_notice(run)
    processes = tagged_pids(run.stdout, "GRANDCHILD")
    assert len(set(processes)) == 3, run.stdout
    for process in processes:
        assert commands_of(run.stdout, "AddAllocationCommand", process) >= 6, (process, run.stdout[-3000:])


def test_fork_storm_while_another_thread_allocates_never_hangs(script, profile):
    # The other thread is inside malloc, the state lock or a send at any moment of the
    # 200 forks; each child allocates a little under its own pid and leaves.
    path = script(
        """
        import os, threading

        stop = False
        def churn():
            while not stop:
                data = [bytearray(64 * 1024) for _ in range(32)]
        t = threading.Thread(target=churn)
        t.start()
        failed = 0
        for i in range(200):
            pid = os.fork()
            if pid == 0:
                blocks = [bytearray(256 * 1024) for _ in range(8)]
                os._exit(0)
            _, status = os.waitpid(pid, 0)
            failed += status != 0
        stop = True
        t.join()
        print("forked 200, failed", failed, flush=True)
        """
    )
    run = profile(path, timeout=300)
    assert run.returncode == 0, run
    assert "forked 200, failed 0" in run.stdout
    assert_no_notice(run)


# A child that frees and allocates many times and ends at once: its last commands are
# still on their way to the parent when it leaves. Every one of them must arrive, in
# order, whatever the start method and however the child ends.
CHURN_THEN_HOLD = """
import multiprocessing as mp, os, sys

BLOCK = (3 << 20) + 4321  # a size nothing else in the program allocates
CHURN, HOLD = 300, 20

def child_churns():
    for _ in range(CHURN):
        block = bytearray(BLOCK)
        del block

def child_holds():
    return [bytearray(BLOCK) for _ in range(HOLD)]

def child(ending):
    print("CHILD", os.getpid(), flush=True)
    child_churns()
    kept = child_holds()
    if ending == "os._exit":
        os._exit(0)
    if ending == "sys.exit":
        sys.exit(0)

if __name__ == "__main__":
    starter, ending = sys.argv[1], sys.argv[2]
    if starter == "os.fork":
        pid = os.fork()
        if pid == 0:
            child(ending)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("STATUS", status, flush=True)
    else:
        p = mp.get_context(starter).Process(target=child, args=(ending,))
        p.start()
        p.join()
        print("STATUS", p.exitcode, flush=True)
"""
CHURN, HOLD, BLOCK_ALLOCATION = 300, 20, (3 << 20) + 4321 + 1
BLOCK_COMMAND = re.compile(r"^COMMAND: (AddAllocationCommand|RemoveAllocationCommand)\(\w+ \{ pid: (\d+), "
                           r"(?:callstack_fingerprint: [^}]*\}, )?address: (\d+)(?:, size: (\d+))?")


@pytest.mark.parametrize("starter,ending", [
    ("os.fork", "os._exit"),
    ("os.fork", "sys.exit"),
    ("fork", "os._exit"),
    ("fork", "return"),
    ("spawn", "os._exit"),
    ("spawn", "return"),
])
def test_child_that_churns_and_leaves_at_once_delivers_every_command_in_order(script, profile, tmp_path,
                                                                              starter, ending):
    out = tmp_path / "report"
    run = profile(script(CHURN_THEN_HOLD), starter, ending, env={"QUILLBEAM_TRACE": "1"},
                  options=["--output", str(out)], timeout=180)
    assert run.returncode == 0, run
    assert "STATUS 0" in run.stdout, run
    (child,) = tagged_pids(run.stdout, "CHILD")
    adds = 0
    removes = 0
    live = set()
    released_at = None
    lines = run.stdout.splitlines()
    for number, line in enumerate(lines):
        if line == "COMMAND: ReleaseProcessCommand(ReleaseProcessCommand { pid: %d })" % child:
            released_at = number
        m = BLOCK_COMMAND.match(line)
        if not m or int(m.group(2)) != child:
            continue
        assert released_at is None, "a command of the child after its release: " + line
        address = int(m.group(3))
        if m.group(1) == "AddAllocationCommand":
            # A sampled allocation may also carry the bytes counted since the previous sample.
            if not BLOCK_ALLOCATION <= int(m.group(4)) < BLOCK_ALLOCATION + (1 << 20):
                continue
            # A block's address is free again only once its removal has come: a command
            # that overtook another shows here.
            assert address not in live, line
            live.add(address)
            adds += 1
        elif address in live:
            live.remove(address)
            removes += 1
    assert adds == CHURN + HOLD, run.stdout[-3000:]
    assert removes >= CHURN, run.stdout[-3000:]
    assert released_at is not None, run.stdout[-3000:]
    # The peak came while the child held its blocks: all of them (one lost is 3 MiB less).
    held = sum(count for stack, count in peak_memory_prof(out) if "(child_holds)" in stack)
    assert HOLD * BLOCK_ALLOCATION <= held < HOLD * BLOCK_ALLOCATION + (1 << 20), held
