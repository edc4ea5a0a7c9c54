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
