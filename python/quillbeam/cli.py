"""Command line: ``quillbeam run [options] script.py args...`` (or ``-m module``).

The program runs in the interpreter that parses this command line, with the library
preloaded: ``bin/quillbeam`` preloads it before it starts the interpreter. Started any
other way (``python3.X -m quillbeam run ...``), or asked for another build of the
library than the one preloaded, the interpreter re-executes itself once with the right
one. The program's output and exit status are passed through unchanged.
"""

import os
import sys

from quillbeam import _library

# The profiled process pays for every import here before the program starts: import
# only what is used, and late.

# Names the library that was preloaded for this interpreter (set with LD_PRELOAD, by the
# front door or by the re-execution below); removed before the program runs.
_PRELOADED = _library.PRELOADED_VARIABLE

# Started as `python -c BOOT run ...` with the library preloaded. The interpreter put
# the current directory first on sys.path; it is taken off until the program's own first
# entry goes there, so nothing there can stand in for the modules we import.
BOOT = "import sys; del sys.path[0]; from quillbeam.cli import main; sys.exit(main(sys.argv[1:]))"

# Where the program's __main__ replaced the interpreter's own; kept alive, as functions
# defined before the program (the fork guard's among them) refer to its namespace.
_FIRST_MAIN = []

USAGE = """\
usage: quillbeam run [options] script.py [args...]
       quillbeam run [options] -m module [args...]
       quillbeam fetch --server URL DOWNLOAD_KEY DIR"""

HELP = USAGE + """

Profiles a Python program as one job and writes its report. Options end where the
script or -m module begins: everything after it is the program's own.

options:
  --output DIR   write the report into DIR
  --job-id ID    name the job
  --no-report    profile without writing a report
  --checking     use the checking build of the library (slower, more checks)
  --python PATH  run the program with this CPython (3.7 to 3.13); bin/quillbeam
                 otherwise takes QUILLBEAM_PYTHON, else the newest it finds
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
        self.python = None
        self.help = False
        self.module = None
        # [script, args...] for a script, [args...] for a module.
        self.target = []


_VALUE_OPTIONS = {"--output": "output", "--job-id": "job_id", "--python": "python"}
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
                if name == "--python" and not value:
                    raise UsageError("option --python needs an interpreter")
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


def _with_package_on_path(pythonpath):
    """PYTHONPATH with this package's root first, so spawned children import it too."""
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = pythonpath.split(os.pathsep) if pythonpath else []
    if any(p and os.path.abspath(p) == package_root for p in paths):
        return pythonpath
    return os.pathsep.join([package_root] + paths)


def _reexec(run_args, library, python=None):
    """Starts this command again in a fresh interpreter (this one, or ``python``) that preloads ``library``."""
    env = dict(os.environ)
    preload = env.get("LD_PRELOAD", "")
    # A build preloaded for us that is not the one asked for (--checking) must not stay.
    stale = env.pop(_PRELOADED, None)
    if stale and preload.split(" ", 1)[0] == stale:
        preload = preload[len(stale):].lstrip(" ")
    # Ours first, so our malloc is the one the process uses.
    env["LD_PRELOAD"] = library + (" " + preload if preload else "")
    env[_PRELOADED] = library
    env["QUILLBEAM_LIBRARY"] = library
    env["PYTHONPATH"] = _with_package_on_path(env.get("PYTHONPATH"))
    sys.stdout.flush()
    sys.stderr.flush()
    python = python or sys.executable
    try:
        os.execve(python, [python, "-c", BOOT, "run"] + list(run_args), env)
    except OSError as e:
        sys.stderr.write("quillbeam: cannot start {}: {}\n".format(python, e.strerror))
        return 2


def _without_python_option(run_args):
    """``run``'s arguments less --python and its value (the program's own stay)."""
    kept = []
    i = 0
    while i < len(run_args):
        arg = run_args[i]
        if arg == "--python":
            i += 2
            continue
        if arg.startswith("--python="):
            i += 1
            continue
        kept.append(arg)
        if arg in _VALUE_OPTIONS:
            if i + 1 < len(run_args):
                kept.append(run_args[i + 1])
            i += 2
            continue
        if arg == "--" or arg.startswith("-m") or not arg.startswith("-") or arg == "-":
            kept.extend(run_args[i + 1:])
            break
        i += 1
    return kept


def _is_this_interpreter(path):
    try:
        return os.path.samefile(path, sys.executable)
    except OSError:
        return False


def _preloaded_here(library):
    marker = os.environ.get(_PRELOADED)
    return bool(marker) and os.path.abspath(marker) == library


def _fresh_main():
    """A new, empty __main__ module for the program, as the interpreter gives a script."""
    main = type(sys)("__main__")
    main.__builtins__ = sys.modules["builtins"]
    _FIRST_MAIN.append(sys.modules["__main__"])
    sys.modules["__main__"] = main
    return main


def _report_exception(compiling=False):
    """Prints the program's uncaught exception as python would, without our own frame.

    ``compiling``: raised while the program was compiled, where python shows no frame.
    """
    kind, value, traceback = sys.exc_info()
    traceback = traceback.tb_next if traceback is not None and not compiling else None
    # The hook prints the traceback the exception carries.
    sys.excepthook(kind, value.with_traceback(traceback), traceback)
    return 1


_COMPILER = []
_FILE_INPUT = 257  # Py_file_input, the same on every supported version


def _interpreter_compiler():
    """The interpreter's own compiler of source text, or None."""
    if not _COMPILER:
        found = None
        try:
            import _ctypes

            class Object(_ctypes._SimpleCData):
                _type_ = "O"

            this_program = _ctypes.dlopen(None, os.RTLD_NOW)
            # ctypes takes the new reference it answers as its own.
            found = _library._c_function(this_program, "Py_CompileStringExFlags", Object, python_api=True)
        except (OSError, AttributeError):
            pass
        _COMPILER.append(found)
    return _COMPILER[0]


def _compile_program(source, path):
    """The code object of a program's source (bytes), as compile(source, path, "exec", dont_inherit=True).

    The built-in's first call in a process builds the interpreter's syntax-tree types, a
    millisecond that python running a script never spends: the interpreter's own compiler
    serves instead. The built-in still serves source with a null byte (only it gives that
    error) and an interpreter that does not export its compiler.
    """
    compiler = _interpreter_compiler() if b"\0" not in source else None
    if compiler is None:
        return compile(source, path, "exec", dont_inherit=True)
    return compiler(source, os.fsencode(path), _FILE_INPUT, None, -1)


def _script_runner(path, args):
    """What runs the script; None (after saying why) when it cannot be read."""
    import zipimport

    try:
        zipimport.zipimporter(path)
        packed = True
    except (zipimport.ZipImportError, OSError):
        packed = False
    if packed or os.path.isdir(path):
        # A directory or zip file with a __main__.py.
        def run_packed():
            import runpy

            # run_path puts the directory or archive first on sys.path itself.
            sys.argv = [path] + list(args)
            runpy.run_path(path, run_name="__main__")
            return 0

        return run_packed
    try:
        with open(path, "rb") as f:
            source = f.read()
    except OSError as e:
        sys.stderr.write("quillbeam: can't open file {!r}: [Errno {}] {}\n".format(path, e.errno, e.strerror))
        return None

    def run_source():
        import _frozen_importlib_external

        sys.argv = [path] + list(args)
        sys.path.insert(0, os.path.dirname(os.path.realpath(path)))
        main = _fresh_main()
        main.__file__ = path
        main.__cached__ = None
        main.__loader__ = _frozen_importlib_external.SourceFileLoader("__main__", path)
        try:
            code = _compile_program(source, path)
        except BaseException:
            return _report_exception(compiling=True)
        try:
            exec(code, main.__dict__)
        except SystemExit:
            raise
        except BaseException:
            return _report_exception()
        return 0

    return run_source


def _module_runner(module, args):
    def run_module():
        import runpy

        # As python -m: the module finds its own name in sys.argv[0] once it is found.
        sys.argv = ["-m"] + list(args)
        sys.path.insert(0, os.getcwd())
        _fresh_main()
        try:
            runpy._run_module_as_main(module, alter_argv=True)
        except SystemExit:
            raise
        except BaseException:
            return _report_exception()
        return 0

    return run_module


def _run_profiled(options, library):
    """Runs the program in this interpreter, where ``library`` is preloaded."""
    environ = os.environ
    del environ[_PRELOADED]
    environ["QUILLBEAM_LIBRARY"] = library
    if options.output:
        environ["QUILLBEAM_OUTPUT_PATH"] = os.path.abspath(options.output)
    elif (not environ.get("QUILLBEAM_OUTPUT_PATH") and not options.no_report
          and environ.get("QUILLBEAM_NO_REPORT") != "1" and not _has_credentials(environ)):
        # With nowhere to upload and nowhere named, the report would be lost: keep it here.
        environ["QUILLBEAM_OUTPUT_PATH"] = _fresh_report_directory(os.getcwd())
    if options.job_id is not None:
        environ["QUILLBEAM_JOB_ID"] = options.job_id
    if options.no_report:
        environ["QUILLBEAM_NO_REPORT"] = "1"
    environ["PYTHONPATH"] = _with_package_on_path(environ.get("PYTHONPATH"))
    if options.module is not None:
        runner = _module_runner(options.module, options.target)
    else:
        runner = _script_runner(options.target[0], options.target[1:])
        if runner is None:
            return 2
    try:
        _library.initialize(library, process_mode=True)
    except _library.NotPreloaded as e:
        sys.stderr.write("quillbeam: {}\n".format(e))
        return 2
    # multiprocessing "spawn" children start under the profiler too.
    from quillbeam import _launcher

    _launcher.install()
    return runner()


def _usage_error(message):
    sys.stderr.write("{}\nquillbeam: error: {}\n".format(USAGE, message))
    return 2


def main(argv):
    if argv[:1] in (["-h"], ["--help"]):
        sys.stdout.write(HELP)
        return 0
    if argv[:1] == ["fetch"]:
        from quillbeam import fetch

        return fetch.main(argv[1:])
    if argv[:1] != ["run"]:
        return _usage_error("unknown command {!r}; the commands are 'run' and 'fetch'".format(argv[0]) if argv else "nothing to do")
    try:
        options = parse_run(argv[1:])
    except UsageError as e:
        return _usage_error(str(e))
    if options.help:
        sys.stdout.write(HELP)
        return 0
    try:
        library = _library.find_library("checking" if options.checking else "optimised")
    except FileNotFoundError as e:
        sys.stderr.write("quillbeam: {}\n".format(e))
        return 2
    if options.python is not None and not _is_this_interpreter(options.python):
        # Once: the interpreter started there does not look for another.
        return _reexec(_without_python_option(argv[1:]), library, options.python)
    if _preloaded_here(library):
        return _run_profiled(options, library)
    return _reexec(argv[1:], library)
