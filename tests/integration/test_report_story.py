"""What a finished job tells its user: memory over time with the moment of the peak,
stacks that begin at the program's own code, and a summary on standard error that answers
the first questions without a browser."""

import json
import os
import re
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

import conftest
from conftest import REPO, BROWSER_DIR

# 200 MiB held by one function from about 1.5 s into the program, freed at 1.9 s (or once
# allocated, on a slow machine), with a smaller block that stays for the whole run; the
# program ends at about 3 s.
KNOWN_PEAK = """\
    import time

    START = time.monotonic()
    START_WALL = time.time()

    def until(seconds):
        while time.monotonic() - START < seconds:
            time.sleep(0.01)

    def keep_a_little():
        return bytearray(30 * 1024 * 1024)

    def hold_the_peak():
        print("started at {:.3f}, peak at {:.3f}".format(START_WALL, time.time()), flush=True)
        block = bytearray(200 * 1024 * 1024)
        until(1.9)
        return len(block)

    small = keep_a_little()
    until(1.5)
    hold_the_peak()
    until(3.0)
"""

LAUNCHER_FRAME = re.compile(r"^(runpy\.py|cli\.py|_launcher\.py|api\.py|UNKNOWN|<frozen runpy>|<frozen importlib)")


def roots(prof_text):
    """The outermost frame of every folded stack in a .prof file, its file without directories."""
    return [os.path.basename(line.rsplit(" ", 1)[0].split(";")[0]) for line in prof_text.split("\n") if line]


def _summary(stderr):
    return [line[len("=Quillbeam= "):] for line in stderr.splitlines() if line.startswith("=Quillbeam= ")]


@pytest.fixture(scope="module")
def known_peak_job(tmp_path_factory):
    """One job whose peak time is known, profiled once for every check below."""
    directory = tmp_path_factory.mktemp("known-peak")
    path = directory / "job.py"
    path.write_text(textwrap.dedent(KNOWN_PEAK))
    out = directory / "report"
    launched = time.time()
    run = conftest.run_quillbeam(["run", "--output", str(out), str(path)], conftest.CHECKING_LIBRARY, directory,
                                 timeout=300)
    assert run.returncode == 0, run
    program_start, peak = (float(t) for t in re.search(r"started at ([0-9.]+), peak at ([0-9.]+)", run.stdout).groups())
    # The job starts after the launch and before the program's first line: the peak, in
    # milliseconds into the job, lies between these two (give or take a sampler tick).
    window = ((peak - program_start) * 1000 - 2 * 47, (peak - launched) * 1000 + 2 * 47)
    return run, out, window


def test_summary_names_the_peak_its_time_and_what_held_it(known_peak_job):
    run, out, window = known_peak_job
    lines = _summary(run.stderr)
    peak = next(line for line in lines if line.startswith("Peak tracked memory:"))
    size, seconds = re.match(r"Peak tracked memory: ([0-9.]+) MiB, ([0-9.]+) s into the job$", peak).groups()
    assert 228 <= float(size) <= 240
    assert window[0] <= float(seconds) * 1000 <= window[1], (seconds, window)
    ranked = [line for line in lines if re.match(r"  [0-9]\. ", line)]
    assert 2 <= len(ranked) <= 3, lines
    first = re.match(r"  1\. (job\.py):([0-9]+) in (\w+): ([0-9.]+) MiB \(([0-9.]+)%\)$", ranked[0])
    assert first, ranked[0]
    assert first.group(3) == "hold_the_peak"
    assert KNOWN_PEAK.splitlines()[int(first.group(2)) - 1].strip() == "block = bytearray(200 * 1024 * 1024)"
    assert 80 <= float(first.group(5)) <= 90
    assert re.search(r"in keep_a_little: 3[01]\.[0-9] MiB", ranked[1]), ranked[1]
    # Where the report is comes after the peak.
    assert lines.index(peak) < lines.index("Report written to {}".format(out))


def test_memory_chart_marks_the_peak_when_it_happened(known_peak_job):
    run, out, window = known_peak_job
    page = (out / "index.html").read_text(encoding="utf-8")
    marker = re.search(r'<g id="memoryPeakMarker" data-peak-tick="([0-9]+)" data-peak-ms="([0-9]+)" '
                       r'data-peak-bytes="([0-9]+)" data-peak-percent="([0-9.]+)"', page)
    assert marker, "no peak marker on the page"
    tick, ms, peak_bytes, percent = int(marker.group(1)), int(marker.group(2)), int(marker.group(3)), float(marker.group(4))
    assert window[0] <= ms <= window[1], (ms, window)
    # The marker's tick is the sampler's slice of that moment, on the timelines' axis.
    assert abs(tick * 47 - ms) <= 3 * 47, (tick, ms)
    axis = (out / "performance" / "timeline_axis.svg").read_text(encoding="utf-8")
    total_seconds = float(re.findall(r">([0-9.]+)s</text>", axis)[-1])
    assert total_seconds * 1000 >= window[0] + 1000
    assert abs(percent / 100 * total_seconds * 1000 - ms) <= 3 * 47, (percent, total_seconds, ms)
    assert 228 * 1048576 <= peak_bytes <= 240 * 1048576


def test_stacks_start_at_the_programs_own_frames(known_peak_job):
    run, out, _ = known_peak_job
    for name in ["peak-memory.prof", "performance.prof"]:
        stack_roots = roots((out / name).read_text(encoding="utf-8"))
        assert stack_roots, name
        assert not [r for r in stack_roots if LAUNCHER_FRAME.search(r)], (name, stack_roots)
        # Work of the launcher alone (compiling the script, ending the job) has no stack of the program's.
        assert all((r.startswith("job.py:") and r.endswith("(<module>)")) or r.startswith("[No Python stack]")
                   for r in stack_roots), (name, stack_roots)
        assert any(r.startswith("job.py:") for r in stack_roots), (name, stack_roots)
    # The graphs are drawn from the same stacks as the folded files.
    for name in ["peak-memory.svg", "performance.svg", "performance/thread-1.svg"]:
        svg = (out / name).read_text(encoding="utf-8")
        assert "runpy.py" not in svg and "quillbeam/cli.py" not in svg and "UNKNOWN" not in svg, name


@pytest.mark.parametrize("layout", ["module", "directory"])
def test_stacks_start_at_the_program_however_it_is_started(library, tmp_path, layout):
    # -m module and a directory with __main__.py both go through runpy.
    package = tmp_path / "work"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "__main__.py").write_text("from work import job\njob.main()\n")
    (package / "job.py").write_text(
        "def main():\n    held = [bytearray(8 * 1024 * 1024) for _ in range(4)]\n    return len(held)\n")
    out = tmp_path / "report"
    target = ["-m", "work"] if layout == "module" else [str(package)]
    env = {"PYTHONPATH": str(tmp_path)} if layout == "module" else {}
    if layout == "directory":
        # Run as a directory, the package's own modules are found beside __main__.py.
        (package / "__main__.py").write_text("import job\njob.main()\n")
    run = conftest.run_quillbeam(["run", "--output", str(out)] + target, library, tmp_path, env)
    assert run.returncode == 0, run
    stack_roots = roots((out / "peak-memory.prof").read_text(encoding="utf-8"))
    assert stack_roots and not [r for r in stack_roots if LAUNCHER_FRAME.search(r)], stack_roots
    # The package's own modules (its __init__ as runpy imports it) and __main__.py.
    assert all(r.endswith("(<module>)") or r.startswith("[No Python stack]") for r in stack_roots), stack_roots
    assert any(r.startswith("__main__.py:") for r in stack_roots), stack_roots


def _needs_browser(test):
    for mark in conftest.NEEDS_BROWSER:
        test = mark(test)
    return test


@_needs_browser
@pytest.mark.parametrize("width", [1400, 900])
def test_memory_chart_in_chromium(known_peak_job, tmp_path, width):
    run, out, window = known_peak_job
    shots = tmp_path / "shots"
    result = subprocess.run(["node", str(Path(BROWSER_DIR) / "report_check.js"), "--report", str(out),
                             "--out", str(shots), "--width", str(width),
                             "--peak-ms", "{:.0f}-{:.0f}".format(*window)],
                            cwd=BROWSER_DIR, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["ok"]
    chart = report["memoryChart"]
    assert abs(chart["markerFraction"] * chart["axisMs"] - chart["peakMs"]) <= 3 * 47, chart
    assert chart["overlaps"] == [], chart
    keep = os.environ.get("QUILLBEAM_KEEP_SHOTS")
    if keep:
        subprocess.run(["cp", "-r", str(shots), os.path.join(keep, "w{}".format(width))], check=True)
