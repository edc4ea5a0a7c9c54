"""Command line: ``python3.7 -m quillbeam run [options] script.py args...``.

The first process sets up the environment and re-executes the interpreter with the
library preloaded; the second initialises the library and runs the script as __main__.
The script's output and exit status are passed through unchanged.
"""

import os
import sys

from quillbeam._library import find_library

# Both processes pay for every import here before the user's program starts, so each
# one imports only what it uses.

# Set in the re-executed interpreter only; removed before the user's code runs.
_BOOTSTRAP_MARKER = "__QUILLBEAM_BOOTSTRAP"

USAGE = """\
quillbeam run [--output DIR] [--job-id ID] [--no-report] [--checking] script.py [args...]
quillbeam run [options] -m module [args...]"""


def _parser():
    import argparse

    parser = argparse.ArgumentParser(prog="quillbeam", usage=USAGE)
    sub = parser.add_subparsers(dest="command")
    run = sub.add_parser("run", help="profile a Python script or module as one job", usage=USAGE)
    run.add_argument("--output", metavar="DIR", help="write the report into DIR")
    run.add_argument("--job-id", metavar="ID", help="name the job")
    run.add_argument("--no-report", action="store_true", help="profile without writing a report")
    run.add_argument(
        "--checking", action="store_true", help="use the checking build of the library (slower, more checks)"
    )
    run.add_argument("-m", dest="module", metavar="MODULE", help="run a library module as a script")
    run.add_argument("target", nargs=argparse.REMAINDER, help="script.py and its arguments")
    return parser


def _has_credentials(env):
    return bool(env.get("QUILLBEAM_ACCESS_KEY")) and bool(env.get("QUILLBEAM_ACCESS_SECRET"))


def _fresh_report_directory(base):
    import time

    stamp = time.strftime("%Y%m%d-%H%M%S")
    candidate = os.path.join(base, "quillbeam-report-" + stamp)
    n = 1
    while os.path.exists(candidate):
        n += 1
        candidate = os.path.join(base, "quillbeam-report-{}-{}".format(stamp, n))
    return candidate


def _run_parent(args):
    if args.module is None and not args.target:
        sys.stderr.write("quillbeam: nothing to run; give a script or -m module\n")
        return 2
    try:
        library = find_library("checking" if args.checking else "optimised")
    except FileNotFoundError as e:
        sys.stderr.write("quillbeam: {}\n".format(e))
        return 2
    env = dict(os.environ)
    env["QUILLBEAM_LIBRARY"] = library
    preload = env.get("LD_PRELOAD")
    # Ours first, so our malloc is the one the process uses.
    env["LD_PRELOAD"] = library + (" " + preload if preload else "")
    if args.output:
        env["QUILLBEAM_OUTPUT_PATH"] = os.path.abspath(args.output)
    elif (not env.get("QUILLBEAM_OUTPUT_PATH") and not args.no_report and env.get("QUILLBEAM_NO_REPORT") != "1"
          and not _has_credentials(env)):
        # With nowhere to upload and nowhere named, the report would be lost: keep it here.
        env["QUILLBEAM_OUTPUT_PATH"] = _fresh_report_directory(os.getcwd())
    if args.job_id is not None:
        env["QUILLBEAM_JOB_ID"] = args.job_id
    if args.no_report:
        env["QUILLBEAM_NO_REPORT"] = "1"
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = package_root + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env[_BOOTSTRAP_MARKER] = "1"
    argv = [sys.executable, "-m", "quillbeam", "run"]
    if args.module is not None:
        argv += ["-m", args.module]
    argv += args.target
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, argv, env)


class _ProfiledRun(object):
    """What the second process runs: the command line the first one built."""

    def __init__(self, argv):
        # argv is ["run", "-m", module, args...] or ["run", script, args...]: options were
        # passed on in the environment.
        rest = list(argv[1:])
        if rest[:1] == ["-m"]:
            self.module, self.target = rest[1], rest[2:]
        else:
            self.module, self.target = None, rest


def _run_profiled(args):
    import ctypes
    import runpy

    library = os.environ["QUILLBEAM_LIBRARY"]
    del os.environ[_BOOTSTRAP_MARKER]
    ctypes.CDLL(library).quillbeam_initialize(ctypes.c_int(1))
    # The library removed LD_PRELOAD from the C environment; the interpreter's copy must
    # follow, or children started with os.environ would load the library unasked.
    os.environ.pop("LD_PRELOAD", None)
    # multiprocessing "spawn" children start under the profiler too.
    from quillbeam import _launcher

    _launcher.install()
    if args.module is not None:
        sys.argv = [args.module] + args.target
        runpy.run_module(args.module, run_name="__main__", alter_sys=True)
    else:
        script = args.target[0]
        sys.argv = list(args.target)
        sys.path[0] = os.path.dirname(os.path.abspath(script))
        runpy.run_path(script, run_name="__main__")
    return 0


def main(argv):
    if os.environ.get(_BOOTSTRAP_MARKER) == "1" and argv[:1] == ["run"]:
        return _run_profiled(_ProfiledRun(argv))
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command != "run":
        parser.print_help(sys.stderr)
        return 2
    return _run_parent(args)
