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


def _c_function(handle, name, restype, python_api=False):
    """The C function ``name`` of a loaded object, callable with ints and bytes.

    Made from _ctypes directly: importing the ctypes package costs every profiled process
    and every spawned child milliseconds before the program starts, for a few calls.
    ``restype`` is None (void) or a _ctypes simple type. A ``python_api`` function keeps
    the interpreter lock and raises the Python exception it leaves set.
    """
    import _ctypes

    class Function(_ctypes.CFuncPtr):
        _flags_ = _ctypes.FUNCFLAG_CDECL | (_ctypes.FUNCFLAG_PYTHONAPI if python_api else 0)
        _restype_ = restype

    return Function(_ctypes.dlsym(handle, name))


_GETENV = []


def c_getenv(name):
    """The C environment's value of ``name`` (os.environ is a copy taken at interpreter start)."""
    if not _GETENV:
        import _ctypes

        class Text(_ctypes._SimpleCData):
            _type_ = "z"  # char *, read back as bytes (None for NULL)

        _GETENV.append(_c_function(_ctypes.dlopen(None, os.RTLD_NOW), "getenv", Text))
    value = _GETENV[0](os.fsencode(name))
    return os.fsdecode(value) if value is not None else None


def initialize(library, process_mode):
    """Starts the preloaded library in this process (once): the program runs profiled from here.

    ``process_mode``: the whole process is one job (a parent started by the command line);
    false in spawned children, which join their parent's job.
    """
    import _ctypes

    try:
        # Only a library the loader preloaded serves the program's allocations: loading
        # it now would profile nothing, so look for it among what is loaded already.
        handle = _ctypes.dlopen(library, os.RTLD_NOLOAD | os.RTLD_NOW)
    except OSError:
        raise NotPreloaded("Quillbeam's library {} is not preloaded into this interpreter (LD_PRELOAD); "
                           "start the program with bin/quillbeam".format(library))
    _c_function(handle, "quillbeam_initialize", None)(1 if process_mode else 0)
    _follow_c_environment()


# What start-up changes in the C environment: our entry leaves LD_PRELOAD (the user's
# own stay) and the service credentials leave altogether.
_CHANGED_AT_STARTUP = ("LD_PRELOAD", "QUILLBEAM_ACCESS_KEY", "QUILLBEAM_ACCESS_SECRET")


def _follow_c_environment():
    """Makes os.environ, the interpreter's copy of the environment, agree with the C one.

    Children started with os.environ (subprocess with env=, multiprocessing's spawn)
    would otherwise load the library unasked or inherit the credentials.
    """
    for name in _CHANGED_AT_STARTUP:
        value = c_getenv(name)
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
