"""Finding the profiler's shared library."""

import os

LIBRARY_NAMES = {
    "optimised": "libquillbeam_core_lto.so",
    "checking": "libquillbeam_core.so",
}


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    # Installed next to the package, or in the source tree's build directory.
    yield here
    yield os.path.join(os.path.dirname(os.path.dirname(here)), "build")


def find_library(flavour="optimised"):
    """The absolute path of the library: QUILLBEAM_LIBRARY when set, else the named build."""
    explicit = os.environ.get("QUILLBEAM_LIBRARY")
    if explicit:
        return os.path.abspath(explicit)
    name = LIBRARY_NAMES[flavour]
    for directory in _candidates():
        path = os.path.join(directory, name)
        if os.path.exists(path):
            return path
    raise FileNotFoundError(
        "Quillbeam's library {} was not found; build it with 'make build' or set "
        "QUILLBEAM_LIBRARY".format(name)
    )


# Set (to the library's path) for an interpreter started with the library preloaded by
# us; the command line takes it out before the program runs.
PRELOADED_VARIABLE = "__QUILLBEAM_PRELOADED"


class NotPreloaded(Exception):
    """The library was to be preloaded into this interpreter and is not."""


def initialize(library, process_mode):
    """Starts the preloaded library in this process (once): the program runs profiled from here.

    ``process_mode``: the whole process is one job (a parent started by the command line);
    false in spawned children, which join their parent's job.
    """
    import ctypes

    try:
        # Only a library the loader preloaded serves the program's allocations: loading
        # it now would profile nothing, so look for it among what is loaded already.
        handle = ctypes.CDLL(library, mode=os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        raise NotPreloaded("Quillbeam's library {} is not preloaded into this interpreter (LD_PRELOAD); "
                           "start the program with bin/quillbeam".format(library))
    handle.quillbeam_initialize(ctypes.c_int(1 if process_mode else 0))
    _follow_c_environment(ctypes)


# What start-up changes in the C environment: our entry leaves LD_PRELOAD (the user's
# own stay) and the service credentials leave altogether.
_CHANGED_AT_STARTUP = ("LD_PRELOAD", "QUILLBEAM_ACCESS_KEY", "QUILLBEAM_ACCESS_SECRET")


def _follow_c_environment(ctypes):
    """Makes os.environ, the interpreter's copy of the environment, agree with the C one.

    Children started with os.environ (subprocess with env=, multiprocessing's spawn)
    would otherwise load the library unasked or inherit the credentials.
    """
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    for name in _CHANGED_AT_STARTUP:
        value = libc.getenv(os.fsencode(name))
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = os.fsdecode(value)
