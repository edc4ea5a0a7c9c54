#!/usr/bin/env python3
"""Profiler overhead benchmarks: each workload plain and profiled, side by side.

    python3 bench/run.py --build BUILD_DIR [--runs N] [--only NAME[,NAME...]]

For every workload the runner alternates plain and profiled runs (the order
flips every round, so slow drift of a shared machine hits both sides alike)
and prints, per workload, the median wall time of each side, their ratio, the
ratio of the minimum times (the least disturbed run of each side: on a shared,
noisy machine the steadier figure), the ratio of median CPU time (user +
system), the median peak RSS of each side and the difference.

- Python workloads run as `python3.7 script` and as
  `bin/quillbeam run --no-report script`, with QUILLBEAM_LIBRARY naming the
  library of the build directory (the optimised one unless --library says
  otherwise). The interpreter-bound rows (call-heavy, allocation-heavy, 64
  threads, the example job) run again on every version of --versions
  (3.11 and 3.13 by default), as "call_heavy@3.11" and so on.
- The "report:" rows compare a job that writes its local report (`--output
  DIR`, in the profiled column) with the same job under `--no-report` (in the
  plain column): what writing the report adds to a small job.
- After the table, the peaks: for each shape of `workloads/peak_shapes.py`, on
  3.7 and on every version of --versions, the peak the profiler reports
  against tracemalloc's peak and the resident set's growth of the same program
  run plain, and against the peak 3.7 reports (`--only peaks` runs this alone).
- Then `bench_report` (when built) times the end of a big job: 10,000
  distinct callstacks at the peak and 64 threads sampled for 20 s (shorter with
  --report-seconds): job end to report on disk, the state thread's longest stall
  meanwhile, and the memory the report takes against the snapshot's size.
- The malloc rows compare nanoseconds per malloc/free pair as the benchmark
  itself reports them (process start-up is left out): `malloc_bench` plain
  against the same executable with the library preloaded (the untracked path),
  and against `malloc_bench_tracked` (the tracked path).

Nothing here asserts a time: the figures are printed for people to read. A
row that cannot run (missing executable, a profiled run that fails) prints the
error in place of its figures and the runner goes on with the next row.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORKLOADS = os.path.join(REPO, "bench", "workloads")
EXAMPLES = os.path.join(REPO, "examples")
FRONT_DOOR = os.path.join(REPO, "bin", "quillbeam")

# The malloc benchmark's own repetition: enough pairs per round to dwarf timer noise,
# few enough rounds that one run stays around a second or two.
MALLOC_ARGS = ["4000000", "3"]
TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
NS_PER_PAIR = re.compile(r" median ([0-9.]+) ns/pair")
CPU_NS_PER_PAIR = re.compile(r"cpu median ([0-9.]+) ns/pair")


class RowError(Exception):
    """A workload that could not be measured; its message is printed in the table."""


class Variant(object):
    """One way of running a workload: a command line, extra environment, how to read it."""

    def __init__(self, argv, env=None, metric="wall"):
        self.argv = argv
        self.env = env or {}
        self.metric = metric  # "wall": seconds measured here; "ns": ns/pair the program prints


class Row(object):
    def __init__(self, name, plain, profiled, compare_output=False, skip_reason=None):
        self.name = name
        self.plain = plain
        self.profiled = profiled
        self.compare_output = compare_output
        self.skip_reason = skip_reason


def find_python37(explicit):
    if explicit:
        return explicit
    try:
        prefix = subprocess.run(["pyenv", "prefix", "3.7.16"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, universal_newlines=True, check=True).stdout.strip()
        candidate = os.path.join(prefix, "bin", "python3.7")
        if os.access(candidate, os.X_OK):
            return candidate
    except (OSError, subprocess.CalledProcessError):
        pass
    found = shutil.which("python3.7")
    if found:
        return found
    sys.exit("bench: CPython 3.7 not found (pyenv prefix 3.7.16, or pass --python)")


def find_versions(wanted):
    """(feature version, interpreter) for each of ``wanted`` ("3.11,3.13") that pyenv has."""
    root = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"), "versions")
    found = []
    for version in [v.strip() for v in (wanted or "").split(",") if v.strip()]:
        releases = sorted((d for d in (os.listdir(root) if os.path.isdir(root) else [])
                           if d.startswith(version + ".") and d[len(version) + 1:].isdigit()),
                          key=lambda d: int(d.rsplit(".", 1)[1]))
        python = os.path.join(root, releases[-1], "bin", "python" + version) if releases else None
        found.append((version, python if python and os.access(python, os.X_OK) else None))
    return found


# The rows measured again on every other version: the interpreter's own hot paths.
VERSION_ROWS = ("alloc_heavy", "call_heavy", "threads-64", "etl_job")


def build_rows(args):
    library = args.library
    rows = []
    python = args.python
    suffix = ""

    def python_row(name, script, script_args=(), compare_output=True):
        name = name + suffix
        if suffix and not any(name == r + suffix for r in VERSION_ROWS):
            return
        plain = Variant([python, script] + list(script_args))
        # The front door runs the program with the same interpreter as the plain run.
        profiled_env = {"QUILLBEAM_LIBRARY": library, "QUILLBEAM_PYTHON": python}
        profiled = Variant([FRONT_DOOR, "run", "--no-report", script] + list(script_args), profiled_env)
        skip = None if os.path.exists(library) else "%s not built" % library
        rows.append(Row(name, plain, profiled, compare_output, skip_reason=skip))

    # What every profiled process pays outside its own code, and every spawned child.
    python_row("empty", os.path.join(WORKLOADS, "empty.py"))
    python_row("spawn_children-8", os.path.join(WORKLOADS, "spawn_children.py"), ["8"])
    python_row("alloc_heavy", os.path.join(WORKLOADS, "alloc_heavy.py"))
    python_row("call_heavy", os.path.join(WORKLOADS, "call_heavy.py"))
    python_row("list_growth", os.path.join(WORKLOADS, "list_growth.py"))
    python_row("bytearray_growth", os.path.join(WORKLOADS, "bytearray_growth.py"))
    python_row("large_buffers", os.path.join(WORKLOADS, "large_buffers.py"))
    for n in (1, 8, 64):
        python_row("threads-%d" % n, os.path.join(WORKLOADS, "threads.py"), [str(n)])
    python_row("spawn_pool-4", os.path.join(WORKLOADS, "pool.py"), ["spawn"])
    python_row("fork_pool-4", os.path.join(WORKLOADS, "pool.py"), ["fork"])
    # A process that forks a short-lived child per request: 500 forks.
    python_row("fork_exit-500", os.path.join(WORKLOADS, "fork_exit.py"), ["500"])
    # A realistic job as well; its output carries timings, so it is not compared.
    python_row("etl_job", os.path.join(EXAMPLES, "etl_job.py"), compare_output=False)
    python_rows = list(rows)

    # What writing the local report costs a small (about one second) call-heavy job.
    report_dir = os.path.join(args.scratch, "report")
    call_heavy = os.path.join(WORKLOADS, "call_heavy.py")
    profiled_env = {"QUILLBEAM_LIBRARY": library, "QUILLBEAM_PYTHON": python}
    rows.append(Row("report:call_heavy",
                    Variant([FRONT_DOOR, "run", "--no-report", call_heavy, "1"], profiled_env),
                    Variant([FRONT_DOOR, "run", "--output", report_dir, call_heavy, "1"], profiled_env),
                    skip_reason=None if os.path.exists(library) else "%s not built" % library))

    bench = os.path.join(args.build, "malloc_bench")
    tracked = os.path.join(args.build, "malloc_bench_tracked")
    plain_malloc = Variant([bench] + MALLOC_ARGS, metric="ns")
    missing = None if os.access(bench, os.X_OK) else "%s not built" % bench
    rows.append(Row("malloc-untracked", plain_malloc,
                    Variant([bench] + MALLOC_ARGS, {"LD_PRELOAD": library}, metric="ns"),
                    skip_reason=missing or (None if os.path.exists(library) else "%s not built" % library)))
    rows.append(Row("malloc-tracked", plain_malloc, Variant([tracked] + MALLOC_ARGS, metric="ns"),
                    skip_reason=missing or (None if os.access(tracked, os.X_OK) else "%s not built" % tracked)))

    # The same interpreter-bound rows on the other versions, named "call_heavy@3.11".
    for version, other in find_versions(args.versions):
        suffix = "@" + version
        if other is None:
            rows.append(Row(VERSION_ROWS[0] + suffix, None, None, skip_reason="CPython %s not found in pyenv" % version))
            continue
        python = other
        for row in python_rows:
            if row.name in VERSION_ROWS:
                python_row(row.name, row.plain.argv[1], row.plain.argv[2:], row.compare_output)

    if args.only:
        wanted = [w.strip() for w in args.only.split(",") if w.strip()]
        rows = [r for r in rows if any(w == r.name or w in r.name for w in wanted)]
        if not rows and "peaks" not in wanted:
            sys.exit("bench: no workload matches --only %s" % args.only)
    return rows


def run_once(variant, timeout):
    """Runs one process; returns (metric, CPU metric, peak RSS in KiB, stdout).

    The metric is wall seconds (or the program's ns/pair); the CPU metric is
    user + system seconds of the process tree (or the program's CPU ns/pair),
    which a busy shared machine disturbs far less than wall time.

    Peak RSS is the largest of the process and every descendant it waited for,
    so a front door that re-executes or spawns the interpreter is measured as a
    whole. It is taken through /usr/bin/time when that exists: a child forked
    straight from this runner would count the runner's own resident set
    (inherited at fork, kept as the high-water mark across exec) as its floor.
    """
    env = dict(os.environ)
    env.update(variant.env)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(prefix="bench-rss-") as rss_file:
        argv = list(variant.argv)
        if TIME:
            argv = [TIME, "-f", "%M", "-o", rss_file.name] + argv
        started = time.perf_counter()
        try:
            proc = subprocess.Popen(argv, stdout=out, stderr=err, env=env, start_new_session=True)
        except OSError as exc:
            raise RowError("cannot start %s: %s" % (variant.argv[0], exc))
        timed_out = []

        def kill():
            timed_out.append(True)
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            timer.cancel()
        elapsed = time.perf_counter() - started
        proc.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
        peak_kib = usage.ru_maxrss
        if TIME:
            # The last line is the figure; a failing command adds a status line before it.
            lines = open(rss_file.name).read().split()
            if lines and lines[-1].isdigit():
                peak_kib = int(lines[-1])
    if timed_out:
        raise RowError("timed out after %d s: %s" % (timeout, " ".join(variant.argv)))
    if proc.returncode != 0:
        tail = [line for line in stderr.strip().splitlines() if line.strip()][-3:]
        raise RowError("exit status %s: %s" % (proc.returncode, " | ".join(tail) or "(no error output)"))
    if variant.metric == "ns":
        match = NS_PER_PAIR.search(stdout)
        cpu_match = CPU_NS_PER_PAIR.search(stdout)
        if not match or not cpu_match:
            raise RowError("no ns/pair figures in the output of %s" % variant.argv[0])
        return float(match.group(1)), float(cpu_match.group(1)), peak_kib, stdout
    return elapsed, usage.ru_utime + usage.ru_stime, peak_kib, stdout


def measure(row, runs, warmup, timeout):
    """Alternates the two variants; returns lists of (metric, rss) per side and a note."""
    note = []
    for _ in range(warmup):
        run_once(row.plain, timeout)
        run_once(row.profiled, timeout)
    plain, profiled = [], []
    plain_out = profiled_out = None
    for i in range(runs):
        order = [(row.plain, plain), (row.profiled, profiled)]
        if i % 2:
            order.reverse()
        for variant, sink in order:
            metric, cpu, rss, stdout = run_once(variant, timeout)
            sink.append((metric, rss, cpu))
            if variant is row.plain:
                plain_out = stdout
            else:
                profiled_out = stdout
    if row.compare_output and plain_out != profiled_out:
        note.append("output differs from the plain run")
    return plain, profiled, note


def fmt_metric(value, metric):
    if metric == "ns":
        return "%.1f ns" % value
    # Start-up rows last tens of milliseconds: two decimals would hide them.
    return "%.3f s" % value if value < 1 else "%.2f s" % value


def fmt_rss(kib):
    return "%.1f MiB" % (kib / 1024.0)


def main():
    parser = argparse.ArgumentParser(description="Profiler overhead benchmarks (prints figures, asserts nothing).")
    parser.add_argument("--build", required=True, help="build directory with the libraries and malloc_bench")
    parser.add_argument("--runs", type=int, default=9, help="runs per side and workload (default 9)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed runs per side first (default 1)")
    parser.add_argument("--only", help="comma-separated workload names (substrings match)")
    parser.add_argument("--library", help="library to profile with (default BUILD/libquillbeam_core_lto.so)")
    parser.add_argument("--python", help="CPython 3.7 interpreter (default: pyenv's 3.7.16)")
    parser.add_argument("--versions", default="3.11,3.13",
                        help="other CPython versions to run %s on (default 3.11,3.13; '' for none)"
                        % ", ".join(VERSION_ROWS))
    parser.add_argument("--timeout", type=int, default=300, help="seconds before one run is killed")
    parser.add_argument("--report-seconds", type=float, default=20,
                        help="sampled seconds of the big job's report benchmark (default 20)")
    args = parser.parse_args()
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    args.build = os.path.abspath(args.build)
    args.library = os.path.abspath(args.library or os.path.join(args.build, "libquillbeam_core_lto.so"))
    args.python = find_python37(args.python)

    args.scratch = tempfile.mkdtemp(prefix="quillbeam-bench-")
    try:
        return run_all(args)
    finally:
        shutil.rmtree(args.scratch, ignore_errors=True)


def run_report_benchmark(args):
    """The end of a big job: prints bench_report's figures (it asserts nothing)."""
    program = os.path.join(args.build, "bench_report")
    if not os.access(program, os.X_OK):
        print("report benchmark skipped: %s not built" % program)
        return 0
    try:
        proc = subprocess.run([program, "--seconds", str(args.report_seconds)], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=args.timeout, universal_newlines=True)
    except subprocess.TimeoutExpired:
        print("report benchmark: timed out after %d s" % args.timeout)
        return 1
    sys.stdout.write(proc.stdout)
    if proc.returncode != 0:
        print("report benchmark: exit status %d" % proc.returncode)
        return 1
    return 0


PEAK_SHAPES = os.path.join(WORKLOADS, "peak_shapes.py")
PEAK_LINE = re.compile(r"^peak (\d+)$", re.M)


def peak_of(argv, env, timeout):
    """The "peak <KiB>" a peak_shapes.py run prints; RowError when it prints none."""
    environment = dict(os.environ)
    environment.update(env)
    try:
        proc = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                              timeout=timeout, universal_newlines=True)
    except subprocess.TimeoutExpired:
        raise RowError("timed out after %d s" % timeout)
    match = PEAK_LINE.search(proc.stdout)
    if proc.returncode != 0 or not match:
        last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        raise RowError("exit status %d: %s" % (proc.returncode, last))
    return int(match.group(1))


def run_peak_comparison(args):
    """The peak each version reports for the same shapes of memory, against what the same program run plain
    shows: tracemalloc's own peak (the bytes asked for) and the growth of its resident set (what it held,
    the allocator's rounding and free room included); and against the peak 3.7 reports. One run each: the
    peaks are deterministic."""
    shapes = subprocess.run([args.python, PEAK_SHAPES, "--shapes"], stdout=subprocess.PIPE,
                            universal_newlines=True).stdout.split()
    interpreters = [("3.7", args.python)] + [(v, p) for v, p in find_versions(args.versions) if p]
    print("peaks (KiB): the reported peak against the same program run plain (tracemalloc's peak; its resident "
          "set's growth), and against 3.7's report")
    header = ("shape", "version", "reported", "tracemalloc", "RSS growth", "/tracemalloc", "/RSS", "/3.7")
    widths = (17, 8, 9, 12, 11, 13, 6, 0)
    line = "  ".join(h.ljust(w) if w else h for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    failures = 0
    for shape in shapes:
        reference = None
        for version, python in interpreters:
            env = {"QUILLBEAM_LIBRARY": args.library, "QUILLBEAM_PYTHON": python}
            try:
                traced = peak_of([python, PEAK_SHAPES, shape, "tracemalloc"], {}, args.timeout)
                resident = peak_of([python, PEAK_SHAPES, shape, "rss"], {}, args.timeout)
                reported = peak_of([FRONT_DOOR, "run", "--no-report", PEAK_SHAPES, shape, "reported"], env,
                                   args.timeout)
            except RowError as exc:
                failures += 1
                print("%s  %s  error: %s" % (shape.ljust(widths[0]), version.ljust(widths[1]), exc))
                continue
            if version == "3.7":
                reference = reported
            def against(base):
                return "%.3f" % (reported / float(base)) if base else "-"

            cells = (shape, version, str(reported), str(traced), str(resident), against(traced), against(resident),
                     against(reference))
            print("  ".join(c.ljust(w) if w else c for c, w in zip(cells, widths)).rstrip())
            sys.stdout.flush()
    print()
    return failures


def run_all(args):
    rows = build_rows(args)
    print("bench: %d run(s) per side, library %s" % (args.runs, args.library))
    print("bench: python %s" % args.python)
    header = ("workload", "plain", "profiled", "ratio", "min ratio", "CPU ratio", "RSS plain", "RSS profiled",
              "RSS delta", "note")
    widths = (17, 10, 10, 6, 9, 9, 11, 13, 11, 0)
    line = "  ".join(h.ljust(w) if w else h for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    sys.stdout.flush()

    failures = 0
    for row in rows:
        if row.skip_reason:
            print("%s  skipped: %s" % (row.name.ljust(widths[0]), row.skip_reason))
            sys.stdout.flush()
            continue
        try:
            plain, profiled, note = measure(row, args.runs, args.warmup, args.timeout)
        except RowError as exc:
            failures += 1
            print("%s  error: %s" % (row.name.ljust(widths[0]), exc))
            sys.stdout.flush()
            continue
        p_metric = statistics.median(m for m, _, _ in plain)
        q_metric = statistics.median(m for m, _, _ in profiled)
        p_cpu = statistics.median(c for _, _, c in plain)
        q_cpu = statistics.median(c for _, _, c in profiled)
        p_rss = statistics.median(r for _, r, _ in plain)
        q_rss = statistics.median(r for _, r, _ in profiled)
        if row.plain.metric == "ns":
            note.insert(0, "per malloc/free pair")
        spread = max(m for m, _, _ in profiled) / min(m for m, _, _ in profiled)
        if spread > 1.15:
            note.append("profiled runs spread %.0f%%" % ((spread - 1) * 100))
        p_min = min(m for m, _, _ in plain)
        q_min = min(m for m, _, _ in profiled)
        cells = (row.name, fmt_metric(p_metric, row.plain.metric), fmt_metric(q_metric, row.profiled.metric),
                 "%.3f" % (q_metric / p_metric), "%.3f" % (q_min / p_min), "%.3f" % (q_cpu / p_cpu), fmt_rss(p_rss),
                 fmt_rss(q_rss),
                 "%+.1f MiB" % ((q_rss - p_rss) / 1024.0), "; ".join(note))
        print("  ".join(c.ljust(w) if w else c for c, w in zip(cells, widths)).rstrip())
        sys.stdout.flush()
    print()
    if not args.only or "peaks" in args.only:
        failures += 1 if run_peak_comparison(args) else 0
    failures += run_report_benchmark(args)
    # Failures are reported in the table; the exit status tells scripts that some rows are missing.
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
