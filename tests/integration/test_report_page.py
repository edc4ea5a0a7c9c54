"""Writes a whole report with the built report_fixture tool (a tracker with a few
allocations and made-up timelines, through the encrypted archive and unpacking) and checks
the page in Debian's chromium through tests/browser/report_check.js.

Builds nothing: the build directory comes from QUILLBEAM_BUILD (default: build/ at the top
of the repository). Skips when chromium or the browser test's node modules are missing
(run `npm install` in tests/browser)."""

import json
import re
import subprocess
from pathlib import Path

import pytest

import conftest

BUILD = Path(conftest.BUILD)
BROWSER_DIR = Path(conftest.BROWSER_DIR)
# What report_fixture names its job: markup, an apostrophe, an ampersand and quotes.
JOB_ID = "nightly <script>alert('pwned')</script> & \"co\""

pytestmark = conftest.NEEDS_BROWSER


@pytest.fixture
def report_dir(tmp_path):
    tool = BUILD / "report_fixture"
    if not tool.exists():
        pytest.fail(f"{tool} is missing: build the report_fixture target first")
    out = tmp_path / "report"
    result = subprocess.run([str(tool), str(out)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return out


def test_report_files_are_complete(report_dir):
    expected = ["index.html", "peak-memory.svg", "peak-memory-reversed.svg", "peak-memory.prof",
                "performance.prof", "performance.svg", "performance-reversed.svg",
                "performance/timeline_axis.svg", "performance/thread-1.svg", "performance/thread-2.svg",
                "performance/thread-3.svg", "performance/nativethreads-1.svg", "performance/nativethreads-1.json"]
    for name in expected:
        assert (report_dir / name).is_file(), name
    page = (report_dir / "index.html").read_text(encoding="utf-8")
    assert "&lt;script&gt;alert(&#x27;pwned&#x27;)&lt;/script&gt; &amp; &quot;co&quot;" in page
    assert "alert('pwned')" not in page
    # Nothing the page needs lives anywhere but in the page: it opens from disk, offline.
    assert not re.search(r'<(?:script|link|img)[^>]*(?:src|href)="(?:https?:)?//', page)
    assert "fetch(" not in page
    # The help is the repository's docs/, every file of it.
    docs = sorted(p.stem for p in (Path(conftest.REPO) / "docs").glob("*.md"))
    assert docs
    for stem in docs:
        assert 'id="%s"' % ("help" if stem == "index" else "help-" + stem) in page, stem
    prof = (report_dir / "peak-memory.prof").read_text(encoding="utf-8")
    assert not prof.endswith("\n")
    assert sum(int(line.rsplit(" ", 1)[1]) for line in prof.split("\n")) == 209 * 1048576


def test_report_page_works_in_chromium(report_dir, tmp_path):
    shots = tmp_path / "shots"
    result = subprocess.run(["node", str(BROWSER_DIR / "report_check.js"), "--report", str(report_dir),
                             "--job-id", JOB_ID, "--out", str(shots)],
                            cwd=BROWSER_DIR, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout.strip().splitlines()[-1])
    assert report["ok"]
    assert report["jobId"] == JOB_ID
    assert report["styled"]
    assert report["timelines"] == ["performance/thread-1.svg", "performance/thread-2.svg",
                                   "performance/thread-3.svg"]
    assert report["charts"] == 1
    assert 0 < report["zoom"]["start"] < report["zoom"]["end"] < 100
    assert report["flamegraphs"]["peak-memory"] == "Peak tracked memory usage (209.0 MiB)"
    assert report["flamegraphs"]["performance-reversed"] == "Runtime flamegraph, Reversed"
    for shot in ["quillbeam-report-header.png", "quillbeam-report-top.png", "quillbeam-report-zoomed.png",
                 "quillbeam-report-memory.png", "quillbeam-report-full.png"]:
        assert (shots / shot).stat().st_size > 0
