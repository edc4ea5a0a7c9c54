"""Profiling the children that ``multiprocessing`` starts with the "spawn" method.

A spawn child is a fresh interpreter: it inherits the environment (so it finds the
parent's IPC directory and becomes a child of the profiled process), but nothing
preloads the library or initialises it. ``install()``, called in a profiled process,
makes every spawn child start with the library preloaded and run ``bootstrap()``
before its own code; ``ProcessPoolExecutor`` with a spawn context goes the same way.

The forkserver process and the resource tracker are left alone: only command lines
that end in ``--multiprocessing-fork`` are spawn children.
"""

import os
import sys

from quillbeam._library import c_getenv

_SPAWN_MARKER = "--multiprocessing-fork"
_BOOTSTRAP = "import quillbeam._launcher as _qb; _qb.bootstrap(); "
_IPC_VARIABLE = "__QUILLBEAM_IPC_DIRECTORY"
_installed = False


def _c_getenv(name):
    # The library sets the IPC directory in the C environment after the interpreter took
    # its copy for os.environ, so os.environ alone does not know it.
    value = c_getenv(name)
    return value if value is not None else os.environ.get(name)


def bootstrap():
    """Runs first in a spawn child: initialises the preloaded library."""
    library = os.environ.get("QUILLBEAM_LIBRARY")
    if not library or not _c_getenv(_IPC_VARIABLE):
        return
    from quillbeam import _library

    _library.initialize(library, process_mode=False)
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


def _fork_exec_rest():
    """The arguments of this version's fork_exec after the error pipe, as its
    multiprocessing.util passes them: no new session, process group, user, group or umask."""
    if sys.version_info >= (3, 11):
        import subprocess

        return (False, False, -1, None, None, None, -1, None, subprocess._USE_VFORK)
    if sys.version_info >= (3, 9):
        return (False, False, None, None, None, -1, None)
    return (False, False, None)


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
                -1, -1, -1, -1, -1, -1, errpipe_read, errpipe_write, *_fork_exec_rest())
        finally:
            os.close(errpipe_read)
            os.close(errpipe_write)

    spawnv_passfds.__wrapped__ = original
    return spawnv_passfds


def _patch(util):
    global _installed
    if not _installed:
        util.spawnv_passfds = _spawnv_passfds(util.spawnv_passfds)
        _installed = True


class _PatchingLoader(object):
    """Runs the real loader of ``multiprocessing.util``, then patches the new module."""

    def __init__(self, loader):
        self._loader = loader

    def create_module(self, module_spec):
        return self._loader.create_module(module_spec)

    def exec_module(self, module):
        # The module keeps its real loader, so its source and resources are found as usual.
        module.__loader__ = self._loader
        if getattr(module, "__spec__", None) is not None:
            module.__spec__.loader = self._loader
        self._loader.exec_module(module)
        _patch(module)


class _PatchOnImport(object):
    """Waits for the program's first import of ``multiprocessing.util``.

    Importing multiprocessing costs a process tens of milliseconds; a program that never
    starts a child should not pay that for the profiler. The finder's ``find_spec`` is the
    library's own (C) function, which comes here only for that one module: every other
    import runs no Python code of ours, so trace and profile functions and debuggers see
    the program's imports as they are without the profiler.
    """

    __slots__ = ("find_spec",)

    def __init__(self, find_spec):
        self.find_spec = find_spec

    def found(self, name, path=None, target=None):
        for finder in sys.meta_path:
            if finder is self or not hasattr(finder, "find_spec"):
                continue
            found = finder.find_spec(name, path, target)
            if found is not None:
                if found.loader is not None and hasattr(found.loader, "exec_module"):
                    found.loader = _PatchingLoader(found.loader)
                return found
        return None


def install():
    """Makes spawn children of this process start under the profiler (once)."""
    if _installed:
        return
    util = sys.modules.get("multiprocessing.util")
    if util is not None:
        _patch(util)
    elif not any(isinstance(finder, _PatchOnImport) for finder in sys.meta_path):
        from quillbeam.api import _load_module

        jobs = _load_module("_quillbeam_jobs")
        finder = _PatchOnImport(jobs.find_spec)
        jobs.watch_import("multiprocessing.util", finder.found)
        sys.meta_path.insert(0, finder)
