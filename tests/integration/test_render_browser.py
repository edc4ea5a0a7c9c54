"""Renders flame graphs and a chart with the built quillbeam-flamegraph tool and drives
them in Debian's chromium through tests/browser/render_check.js.

Builds nothing: the build directory comes from QUILLBEAM_BUILD (default: build/ at the top
of the repository). Skips when chromium or the browser test's node modules are missing
(run `npm install` in tests/browser)."""

import json
import random
import subprocess
from pathlib import Path

import pytest

import conftest

BUILD = Path(conftest.BUILD)
BROWSER_DIR = Path(conftest.BROWSER_DIR)

pytestmark = conftest.NEEDS_BROWSER


def tool():
    path = BUILD / "quillbeam-flamegraph"
    if not path.exists():
        pytest.fail(f"{path} is missing: build the quillbeam-flamegraph target first")
    return path


def folded_stacks(timeline=False):
    """Random stacks; for a timeline, 200 slices of 47 ms in runs of equal stacks."""
    rng = random.Random(5)
    functions = ["load_data", "parse_csv", "read_block", "transform", "compute_stats",
                 "np.mean", "write_report", "json.dumps"]
    statuses = ["\u27a4 CPU \u27a4", "\u29d7 Waiting \u29d7"]
    lines = []
    if timeline:
        while len(lines) < 200:
            stack = ";".join(["main.py:1 (<module>)", *rng.sample(functions, rng.randint(1, 5)),
                              rng.choice(statuses)])
            lines.extend([f"{stack} 47"] * rng.randint(1, 20))
        return "\n".join(lines) + "\n"
    for _ in range(400):
        middle = [rng.choice(functions) for _ in range(rng.randint(1, 8))]
        lines.append(";".join(["main.py:1 (<module>)"] + middle + [rng.choice(statuses)]) +
                     f" {rng.randint(1, 300)}")
    return "\n".join(lines) + "\n"


def render(args, stdin, out):
    result = subprocess.run([str(tool()), *args, "-o", str(out)], input=stdin.encode(),
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr.decode()
    return out


def browser_check(*args):
    result = subprocess.run(["node", str(BROWSER_DIR / "render_check.js"), *args],
                            cwd=BROWSER_DIR, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("layout", [
    ["--inverted", "--color-diffusion", "--indent", "--font-family", "monospace",
     "--font-size", "16", "--frame-height", "22", "--min-width", "0.2",
     "--subtitle", "\u27f2 Left/right order has no semantic meaning in this graph \u27f2"],
    ["--reverse"],
    ["--flame-chart", "--no-sort", "--background", "#fcfcfc"],
], ids=["report", "reversed", "flame-chart"])
def test_flamegraph_zooms_and_searches_in_chromium(tmp_path, layout):
    stacks = folded_stacks(timeline="--flame-chart" in layout)
    graph = render(["--title", "Runtime flamegraph", *layout], stacks, tmp_path / "graph.svg")
    chart = render(["--chart"], "CPU\t#b2b2ff\t0 1 2 3 2 1 1\nWaiting\t#ffb264\t3 2 1 0 1 2 2\n",
                   tmp_path / "chart.svg")
    report = browser_check("--flamegraph", str(graph), "--chart", str(chart), "--out", str(tmp_path))
    assert report["ok"]
    assert report["flamegraph"]["frames"] > 10
    assert report["flamegraph"]["matched"].startswith("Matched: ")
    assert report["chart"]["series"] == 2
    for shot in ["quillbeam-flamegraph.png", "quillbeam-flamegraph-zoomed.png",
                 "quillbeam-flamegraph-search.png", "quillbeam-chart.png"]:
        assert (tmp_path / shot).stat().st_size > 0
