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
usage: quillbeam run [options] script.py [args...]
       quillbeam run [options] -m module [args...]"""

HELP = USAGE + """

Profiles a Python program as one job and writes its report. Options end where the
script or -m module begins: everything after it is the program's own.

options:
  --output DIR   write the report into DIR
  --job-id ID    name the job
  --no-report    profile without writing a report
  --checking     use the checking build of the library (slower, more checks)
  -h, --help     show this help
"""


class UsageError(Exception):
    """A command line that names nothing to run or an option we do not know."""


class RunOptions(object):
    """``quillbeam run``'s own options and what to run: a script or a module, with its arguments."""

    def __init__(self):
        self.output = None
        self.job_id = None
        self.no_report = False
        self.checking = False
        self.help = False
        self.module = None
        # [script, args...] for a script, [args...] for a module.
        self.target = []


_VALUE_OPTIONS = {"--output": "output", "--job-id": "job_id"}
_FLAG_OPTIONS = {"--no-report": "no_report", "--checking": "checking"}


def parse_run(argv):
    """Parses the arguments after ``run``.

    As with ``python`` itself, our options end where the script or ``-m module`` begins:
    whatever follows belongs to the program, however much it looks like our options
    (``-m``, ``--output``, ``--``). A ``--`` before the script only ends our options.
    """
    options = RunOptions()
    i = 0
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            options.target = argv[i + 1:]
            break
        if arg in ("-h", "--help"):
            options.help = True
            return options
        if arg.startswith("-m"):
            # -m module and -mmodule, as python accepts both.
            if len(arg) > 2:
                options.module, rest = arg[2:], argv[i + 1:]
            elif i + 1 < len(argv):
                options.module, rest = argv[i + 1], argv[i + 2:]
            else:
                raise UsageError("option -m needs a module name")
            options.target = rest
            return options
        if arg.startswith("--"):
            name, has_value, value = arg.partition("=")
            if name in _VALUE_OPTIONS:
                if not has_value:
                    if i + 1 >= len(argv):
                        raise UsageError("option {} needs a value".format(name))
                    i += 1
                    value = argv[i]
                if name == "--output" and not value:
                    raise UsageError("option --output needs a directory")
                setattr(options, _VALUE_OPTIONS[name], value)
            elif name in _FLAG_OPTIONS and not has_value:
                setattr(options, _FLAG_OPTIONS[name], True)
            else:
                raise UsageError("unknown option {}".format(arg))
        elif arg.startswith("-") and arg != "-":
            raise UsageError("unknown option {}".format(arg))
        else:
            options.target = argv[i:]
            break
        i += 1
    if not options.target:
        raise UsageError("nothing to run; give a script or -m module")
    return options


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


def _usage_error(message):
    sys.stderr.write("{}\nquillbeam: error: {}\n".format(USAGE, message))
    return 2


def main(argv):
    if os.environ.get(_BOOTSTRAP_MARKER) == "1" and argv[:1] == ["run"]:
        return _run_profiled(_ProfiledRun(argv))
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(HELP)
        return 0
    if argv[:1] != ["run"]:
        return _usage_error("the command is 'run'" if argv else "nothing to do")
    try:
        options = parse_run(argv[1:])
    except UsageError as e:
        return _usage_error(str(e))
    if options.help:
        sys.stdout.write(HELP)
        return 0
    return _run_parent(options)
