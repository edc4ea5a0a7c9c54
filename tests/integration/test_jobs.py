"""Jobs end to end: the report a profiled program leaves behind, and the jobs API."""

import json
import os
import re
import subprocess

import pytest

from conftest import BUILD, FIXTURES, PYTHON37

PYTHON_MINOR = int(subprocess.run([PYTHON37, "-c", "import sys; print(sys.version_info[1])"],
                                  stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout)

REPORT_FILES = {"index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof", "performance.prof",
                "performance.svg", "performance-reversed.svg", "performance"}


def _prof_lines(path):
    out = []
    for line in path.read_text().split("\n"):
        stack, _, count = line.rpartition(" ")
        out.append((stack, int(count)))
    return out


@pytest.mark.smoke
def test_report_of_a_job_with_busy_sleeping_and_native_threads(script, profile, tmp_path):
    path = script(
        """
        import ctypes, sys, threading, time

        def hold_peak():
            block = bytearray(120 * 1024 * 1024)
            time.sleep(0.3)
            return len(block)

        def busy(stop):
            n = 0
            while not stop.is_set():
                n += sum(range(1000))

        def sleeper(stop):
            while not stop.is_set():
                time.sleep(0.05)

        stop = threading.Event()
        threads = [threading.Thread(target=busy, args=(stop,)), threading.Thread(target=sleeper, args=(stop,))]
        for t in threads:
            t.start()
        native = ctypes.CDLL(sys.argv[1])
        native.run_sleeping_native_threads(2, 800)
        print("held", hold_peak())
        stop.set()
        for t in threads:
            t.join()
        """
    )
    out = tmp_path / "report"
    run = profile(path, os.path.join(FIXTURES, "libnative_threads.so"), options=["--output", str(out)], timeout=180)
    assert run.returncode == 0, run
    assert set(os.listdir(out)) == REPORT_FILES
    assert "Report written to {}".format(out) in run.stderr

    # The peak is what the job held at its peak, and its largest part is in hold_peak.
    peak = _prof_lines(out / "peak-memory.prof")
    total = sum(count for _, count in peak)
    assert 120 * 1024 * 1024 <= total <= 140 * 1024 * 1024, total
    biggest = max(peak, key=lambda entry: entry[1])
    assert biggest[0].split(";")[-1].endswith("(hold_peak)")
    assert "Peak tracked memory usage (" in (out / "peak-memory.svg").read_text()

    # Run time: the busy thread on the CPU, the sleeper waiting.
    perf = _prof_lines(out / "performance.prof")
    busy = [count for stack, count in perf if "(busy)" in stack and stack.endswith("➤ CPU ➤")]
    waiting = [count for stack, count in perf if "(sleeper)" in stack and stack.endswith("⧗ Waiting ⧗")]
    assert sum(busy) > 0 and sum(waiting) > 0, perf

    # The native library's threads have their chart and its data.
    charts = sorted(p for p in os.listdir(out / "performance") if p.startswith("nativethreads-"))
    assert any(p.endswith(".json") for p in charts), charts
    data = [json.loads((out / "performance" / p).read_text()) for p in charts if p.endswith(".json")]
    native = [d for d in data if d["shared_library"] == "libnative_threads.so"]
    assert native and native[0]["status_counts"]["Waiting"] is not None
    page = (out / "index.html").read_text()
    assert "libnative_threads.so threads" in page
    assert re.search(r"Process \d+", page)


def test_jobs_api(script, profile, tmp_path):
    path = script(
        """
        from quillbeam import api
        from quillbeam.api import _quillbeam_jobs as jobs

        print("status", jobs.job_status())
        print("parent", jobs.is_parent_process())
        jobs.finish_job()  # the process job
        print("after finish", jobs.job_status())
        print("finish again", jobs.finish_job())
        jobs.set_job_id("ignored")
        jobs.start_job("first", None)
        try:
            jobs.start_job("second", None)
        except RuntimeError as e:
            print("second", e)
        jobs.set_job_id("renamed")
        status = jobs.job_status()
        print("renamed", status["id"], status["download_key"], status["decryption_key"])
        jobs.finish_job()
        """
    )
    run = profile(path, env={"QUILLBEAM_NO_REPORT": "1"})
    assert run.returncode == 0, run
    lines = run.stdout.splitlines()
    assert lines[0].startswith("status {'in_job': True, 'id': 'Not set', 'peak_memory_kb': ")
    assert lines[0].endswith("'download_key': 'N/A', 'decryption_key': 'N/A'}")
    assert lines[1:] == [
        "parent True",
        "after finish {'in_job': False}",
        "finish again None",
        "second Can't start a job if a job is already running",
        "renamed renamed N/A N/A",
    ]
    # No report, and nothing said about one.
    assert "Report written" not in run.stderr
    assert not [p for p in os.listdir(tmp_path) if p.startswith("quillbeam-report")]


def test_context_manager_job_writes_its_report(script, profile, tmp_path):
    out = tmp_path / "ctx"
    path = script(
        """
        import sys
        from quillbeam import api
        from quillbeam.api import _quillbeam_jobs as jobs
        jobs.finish_job()
        with api.job("ctx-job", sys.argv[1]):
            data = [bytearray(1024 * 1024) for _ in range(20)]
        print("done")
        """
    )
    run = profile(path, str(out), env={"QUILLBEAM_NO_REPORT": None})
    assert run.returncode == 0, run
    assert (out / "index.html").exists()
    assert "ctx-job" in (out / "index.html").read_text()


def test_without_a_destination_the_report_lands_in_a_fresh_directory(script, profile, tmp_path):
    run = profile(script("print('hi')\n"))
    assert run.returncode == 0, run
    made = [p for p in os.listdir(tmp_path) if p.startswith("quillbeam-report-")]
    assert len(made) == 1
    assert (tmp_path / made[0] / "index.html").exists()


def test_an_api_job_without_id_or_destination_keeps_its_report(script, profile, tmp_path):
    path = script(
        """
        from quillbeam import api
        api.finish_job()  # the process job, with the directory the command line chose
        with api.job():
            data = [bytearray(1024 * 1024) for _ in range(30)]
        try:
            api.start_job()
            api.start_job()
        except RuntimeError as e:
            print("second", e)
        api.finish_job()
        """
    )
    before = set(os.listdir(tmp_path))
    run = profile(path, env={"QUILLBEAM_NO_REPORT": None})
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["second Can't start a job if a job is already running"]
    made = sorted(p for p in set(os.listdir(tmp_path)) - before if p.startswith("quillbeam-report-"))
    # The process job's, the `with` block's and the last job's; the refused start made none.
    assert len(made) == 3, made
    for name in made:
        assert "Report written to {}".format(tmp_path / name) in run.stderr
        assert '<code id="jobId">unknown</code>' in (tmp_path / name / "index.html").read_text()


def test_job_status_beside_the_other_job_calls_never_hangs(script, profile):
    # job_status waits for the state thread with the interpreter lock let go, while the
    # other job calls take the job's lock holding the interpreter lock.
    path = script(
        """
        import threading
        from quillbeam import api

        def ask():
            for _ in range(200):
                api.job_status()

        asking = threading.Thread(target=ask)
        asking.start()
        n = 0
        while asking.is_alive():
            api.set_job_id("job-{}".format(n))
            if n % 20 == 19:
                api.finish_job()
                api.start_job("job-{}".format(n))
            n += 1
        asking.join()
        print("in job", api.job_status()["in_job"])
        """
    )
    run = profile(path, env={"QUILLBEAM_NO_REPORT": "1"}, timeout=30)
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["in job True"]


# From 3.10 on the interpreter keeps no exit function of its own for the profiler to stand
# in for: there the atexit registration is the only way, and a program that empties the
# registry ends its job without a report.
@pytest.mark.skipif(PYTHON_MINOR >= 10, reason="no interpreter exit function to hook from 3.10 on")
@pytest.mark.parametrize("meddling", ["atexit._clear()", "atexit.unregister(api._finish_job)",
                                      "atexit._clear(); atexit.register(lambda: 1 / 0)"])
def test_the_process_job_ends_with_a_report_whatever_the_program_does_to_atexit(script, profile, tmp_path,
                                                                                  meddling):
    out = tmp_path / "report"
    path = script(
        """
        import atexit
        from quillbeam import api
        {}
        atexit.register(print, "program's own exit handler")
        print("done")
        """.format(meddling)
    )
    run = profile(path, options=["--output", str(out)])
    assert run.returncode == 0, run
    assert run.stdout == "done\nprogram's own exit handler\n"
    assert (out / "index.html").exists()
    assert "Report written to {}".format(out) in run.stderr


def test_a_report_that_cannot_be_written_is_never_said_to_be_written(script, profile, tmp_path):
    # The output directory is gone by the end of the job, a file in its place.
    out = tmp_path / "report"
    path = script(
        """
        import os, sys
        os.rmdir(sys.argv[1])
        with open(sys.argv[1], "w") as f:
            f.write("in the way")
        """
    )
    run = profile(path, str(out), options=["--output", str(out)])
    assert run.returncode == 0, run
    assert "Report written" not in run.stderr
    assert "Failed to write the report to {}: ".format(out) in run.stderr, run
    # The complete report is kept beside it, and opens with the key the message gives.
    kept = re.search(r"The complete report is kept, encrypted, in (\S+): .* decryption key (\S+) on", run.stderr)
    assert kept, run.stderr
    assert os.path.dirname(kept.group(1)) == str(tmp_path)
    unpacked = subprocess.run([os.path.join(BUILD, "quillbeam-unpack"), kept.group(1), str(tmp_path / "recovered")],
                              input=kept.group(2) + "\n", universal_newlines=True, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    assert unpacked.returncode == 0, unpacked.stderr
    assert set(os.listdir(tmp_path / "recovered")) == REPORT_FILES


def test_the_report_needs_no_room_among_the_temporary_files(script, profile, tmp_path):
    out = tmp_path / "report"
    path = script(
        """
        import os
        # Where temporary files go is no concern of the report's.
        os.environ["TMPDIR"] = "/nonexistent/quillbeam-test"
        """
    )
    run = profile(path, options=["--output", str(out)])
    assert run.returncode == 0, run
    assert set(os.listdir(out)) == REPORT_FILES
    assert "Report written to {}".format(out) in run.stderr
