"""Every supported CPython besides 3.7 (whose full suite runs elsewhere): a small set of
real profiled jobs per interpreter, Debian's own python3 among them."""

import json
import os
import re
import subprocess

import pytest

from conftest import CHECKING_LIBRARY, FIXTURES, REPO, OPTIMISED_LIBRARY, clean_env, run_quillbeam
from test_frames import DEEP_WALKS, DEEP_WALKS_OUTPUT, UNEVEN_WALKS, UNEVEN_WALKS_OUTPUT

PYENV_RELEASES = ["3.8.18", "3.9.18", "3.10.13", "3.11.7", "3.12.1", "3.13.0"]


def _pyenv_root():
    root = os.environ.get("PYENV_ROOT") or os.path.join(os.path.expanduser("~"), ".pyenv")
    return root


def _interpreters():
    found = []
    for release in PYENV_RELEASES:
        minor = release.rsplit(".", 1)[0]
        found.append(pytest.param(os.path.join(_pyenv_root(), "versions", release, "bin", "python" + minor),
                                  id="pyenv-" + minor))
    # Debian's own: no shared libpython, the interpreter's symbols are in the executable.
    found.append(pytest.param("/usr/bin/python3.11", id="debian-3.11"))
    return found


@pytest.fixture(params=_interpreters())
def python(request):
    if not os.access(request.param, os.X_OK):
        pytest.skip("{} is not installed".format(request.param))
    return request.param


def _prof_lines(path):
    out = []
    for line in path.read_text().split("\n"):
        stack, _, count = line.rpartition(" ")
        out.append((stack, int(count)))
    return out


# Threads busy and asleep, native threads, a spawn child that holds memory at the peak
# and the parent's own known block.
JOB = """
import ctypes, multiprocessing as mp, sys, threading, time

def hold_peak(child_started, release):
    block = bytearray(100 * 1024 * 1024)
    child_started.wait()
    time.sleep(0.3)
    release.set()
    return len(block)

def hold_in_child(started, release):
    block = bytearray(40 * 1024 * 1024)
    started.set()
    release.wait(30)
    return len(block)

def busy(stop):
    n = 0
    while not stop.is_set():
        n += sum(range(1000))

def sleeper(stop):
    while not stop.is_set():
        time.sleep(0.05)

if __name__ == "__main__":
    stop = threading.Event()
    threads = [threading.Thread(target=busy, args=(stop,)), threading.Thread(target=sleeper, args=(stop,))]
    for t in threads:
        t.start()
    native = ctypes.CDLL(sys.argv[1])
    native.run_sleeping_native_threads(2, 600)
    ctx = mp.get_context("spawn")
    started, release = ctx.Event(), ctx.Event()
    child = ctx.Process(target=hold_in_child, args=(started, release))
    child.start()
    print("held", hold_peak(started, release))
    child.join()
    print("child", child.exitcode)
    stop.set()
    for t in threads:
        t.join()
    print("version", "%d.%d" % sys.version_info[:2])
"""


def test_job_report_with_threads_native_threads_and_a_spawn_child(python, tmp_path):
    # Started as `python3.X -m quillbeam run`, the way a user of that interpreter would.
    path = tmp_path / "job.py"
    path.write_text(JOB)
    out = tmp_path / "report"
    env = clean_env(QUILLBEAM_LIBRARY=OPTIMISED_LIBRARY, PYTHONPATH=os.path.join(REPO, "python"))
    completed = subprocess.run([python, "-m", "quillbeam", "run", "--output", str(out), str(path),
                                os.path.join(FIXTURES, "libnative_threads.so")],
                               cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=180)
    assert completed.returncode == 0, completed.stderr[-3000:]
    version = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
    assert completed.stdout.splitlines() == ["held 104857600", "child 0", "version " + version]

    # The peak: the parent's block and the child's at once, the largest under hold_peak.
    peak = _prof_lines(out / "peak-memory.prof")
    total = sum(count for _, count in peak)
    assert 140 * 1024 * 1024 <= total <= 160 * 1024 * 1024, total
    biggest = max(peak, key=lambda entry: entry[1])
    # With the line of the allocation.
    assert biggest[0].split(";")[-1] == "{}:5 (hold_peak)".format(path), biggest
    in_child = sum(count for stack, count in peak if stack.endswith("(hold_in_child)"))
    assert in_child >= 40 * 1024 * 1024, peak[:5]

    # Run time, from the sampler's own walk of every thread's frames.
    perf = _prof_lines(out / "performance.prof")
    # With a line of busy's loop, read from this version's line table.
    busy = [count for stack, count in perf if re.search(r"job.py:(19|20) \(busy\);➤ CPU ➤$", stack)]
    waiting = [count for stack, count in perf if "(sleeper)" in stack and stack.endswith("⧗ Waiting ⧗")]
    assert sum(busy) > 0 and sum(waiting) > 0, perf[:10]

    charts = sorted(p for p in os.listdir(out / "performance") if p.startswith("nativethreads-"))
    data = [json.loads((out / "performance" / p).read_text()) for p in charts if p.endswith(".json")]
    assert [d for d in data if d["shared_library"] == "libnative_threads.so"], charts
    page = (out / "index.html").read_text()
    assert "libnative_threads.so threads" in page
    assert len(set(re.findall(r"Process (\d+)", page))) >= 2
    assert "Python version:" in page and version in page


@pytest.mark.parametrize("walks, output", [(DEEP_WALKS, DEEP_WALKS_OUTPUT), (UNEVEN_WALKS, UNEVEN_WALKS_OUTPUT)],
                         ids=["deep", "uneven"])
def test_callstacks_under_the_checking_build(python, tmp_path, walks, output):
    # Each version's own frames and chunks of frame memory, walked in part and in whole.
    path = tmp_path / "walks.py"
    path.write_text(walks)
    run = run_quillbeam(["run", "--no-report", "--python", python, str(path)], CHECKING_LIBRARY, tmp_path)
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == output


def test_jobs_api(python, tmp_path):
    path = tmp_path / "jobs.py"
    path.write_text(
        "import sys\n"
        "from quillbeam import api\n"
        "from quillbeam.api import _quillbeam_jobs as jobs\n"
        "jobs.finish_job()\n"
        "with api.job('ctx-job', sys.argv[1]):\n"
        "    data = [bytearray(1024 * 1024) for _ in range(20)]\n"
        "try:\n"
        "    jobs.start_job('a', None); jobs.start_job('b', None)\n"
        "except RuntimeError as e:\n"
        "    print('second', e)\n"
        "jobs.finish_job()\n"
        "print('status', jobs.job_status())\n"
    )
    out = tmp_path / "ctx"
    run = run_quillbeam(["run", str(path), str(out)], OPTIMISED_LIBRARY, tmp_path,
                        env={"QUILLBEAM_PYTHON": python})
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["second Can't start a job if a job is already running",
                                       "status {'in_job': False}"]
    assert "ctx-job" in (out / "index.html").read_text()
    peak = _prof_lines(out / "peak-memory.prof")
    assert sum(count for _, count in peak) >= 20 * 1024 * 1024


def test_debian_numpy_workload(tmp_path):
    python = "/usr/bin/python3"
    probe = subprocess.run([python, "-c", "import numpy"], stderr=subprocess.DEVNULL)
    if probe.returncode != 0:
        pytest.skip("needs Debian's python3-numpy")
    path = tmp_path / "numeric.py"
    path.write_text(
        "import numpy as np\n"
        "def build():\n"
        "    a = np.ones((2048, 4096))\n"
        "    return float((a * 2).sum())\n"
        "print('sum', build())\n"
    )
    out = tmp_path / "report"
    run = run_quillbeam(["run", "--output", str(out), str(path)], OPTIMISED_LIBRARY, tmp_path,
                        env={"QUILLBEAM_PYTHON": python})
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["sum 16777216.0"]
    peak = _prof_lines(out / "peak-memory.prof")
    # Two 64 MiB arrays at once: `a` (made in numpy's own Python code) and `a * 2`.
    in_build = sum(count for stack, count in peak if "numeric.py:3 (build);" in stack and stack.endswith("(ones)"))
    assert in_build >= 64 * 1024 * 1024, peak[:5]
    doubled = sum(count for stack, count in peak if stack.endswith("numeric.py:4 (build)"))
    assert doubled >= 64 * 1024 * 1024, peak[:5]
