"""Profiling the children that ``multiprocessing`` starts with the "spawn" method.

A spawn child is a fresh interpreter: it inherits the environment (so it finds the
parent's IPC directory and becomes a child of the profiled process), but nothing
preloads the library or initialises it. ``install()``, called in a profiled process,
makes every spawn child start with the library preloaded and run ``bootstrap()``
before its own code; ``ProcessPoolExecutor`` with a spawn context goes the same way.

The forkserver process and the resource tracker are left alone: only command lines
that end in ``--multiprocessing-fork`` are spawn children.
"""

import ctypes
import os
import sys

_SPAWN_MARKER = "--multiprocessing-fork"
_BOOTSTRAP = "import quillbeam._launcher as _qb; _qb.bootstrap(); "
_IPC_VARIABLE = "__QUILLBEAM_IPC_DIRECTORY"
_installed = False


def _c_getenv(name):
    # The library sets the IPC directory in the C environment after the interpreter took
    # its copy for os.environ, so os.environ alone does not know it.
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    value = libc.getenv(os.fsencode(name))
    return os.fsdecode(value) if value is not None else os.environ.get(name)


def bootstrap():
    """Runs first in a spawn child: initialises the preloaded library."""
    library = os.environ.get("QUILLBEAM_LIBRARY")
    if not library or not _c_getenv(_IPC_VARIABLE):
        return
    ctypes.CDLL(library).quillbeam_initialize(ctypes.c_int(0))
    # The library removed LD_PRELOAD from the C environment; the interpreter's copy
    # follows, so programs this child starts do not load the library unasked.
    os.environ.pop("LD_PRELOAD", None)
    install()


def _child_command(args):
    """The child's argument list with the bootstrap placed before its own code."""
    args = list(args)
    if not args or args[-1] != _SPAWN_MARKER:
        return None
    try:
        c = args.index("-c")
    except ValueError:
        return None
    if c + 1 >= len(args):
        return None
    args[c + 1] = _BOOTSTRAP + args[c + 1]
    return args


def _child_environment(library):
    env = dict(os.environ)
    ipc_directory = _c_getenv(_IPC_VARIABLE)
    if ipc_directory:
        env[_IPC_VARIABLE] = ipc_directory
    preload = env.get("LD_PRELOAD")
    env["LD_PRELOAD"] = library + (" " + preload if preload else "")
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = env.get("PYTHONPATH", "").split(os.pathsep) if env.get("PYTHONPATH") else []
    if package_root not in paths:
        env["PYTHONPATH"] = os.pathsep.join([package_root] + paths)
    return [os.fsencode(k) + b"=" + os.fsencode(v) for k, v in env.items()]


def _spawnv_passfds(original):
    import _posixsubprocess

    def spawnv_passfds(path, args, passfds):
        library = os.environ.get("QUILLBEAM_LIBRARY")
        command = _child_command(args)
        if command is None or not library:
            return original(path, args, passfds)
        # As multiprocessing.util.spawnv_passfds does, with our environment for the child.
        passfds = tuple(sorted(map(int, passfds)))
        errpipe_read, errpipe_write = os.pipe()
        try:
            return _posixsubprocess.fork_exec(
                command, [os.fsencode(path)], True, passfds, None, _child_environment(library),
                -1, -1, -1, -1, -1, -1, errpipe_read, errpipe_write, False, False, None)
        finally:
            os.close(errpipe_read)
            os.close(errpipe_write)

    spawnv_passfds.__wrapped__ = original
    return spawnv_passfds


def install():
    """Makes spawn children of this process start under the profiler (once)."""
    global _installed
    if _installed or sys.version_info[:2] != (3, 7):
        return
    import multiprocessing.util as util

    util.spawnv_passfds = _spawnv_passfds(util.spawnv_passfds)
    _installed = True
