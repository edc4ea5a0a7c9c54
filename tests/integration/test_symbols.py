"""Both libraries export exactly the start-up symbol table, and reference Python weakly."""

import subprocess

import pytest

from conftest import CHECKING_LIBRARY, OPTIMISED_LIBRARY

EXPORTED = {
    "malloc", "calloc", "free", "posix_memalign", "aligned_alloc", "realloc", "reallocarray", "memalign", "valloc",
    "pvalloc", "quillbeam_mmap_impl", "mmap", "mmap64", "munmap", "mremap", "pthread_create", "quillbeam_initialize", "quillbeam_get_callstack_fingerprint",
    "quillbeam_assert_frame_correct", "PyInit__quillbeam_jobs", "PyInit__quillbeam_child_ipc",
}


def _nm(built, *flags):
    out = subprocess.run(["nm", "-D"] + list(flags) + [built], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


@pytest.mark.parametrize("built", [CHECKING_LIBRARY, OPTIMISED_LIBRARY], ids=["checking", "optimised"])
def test_exports_exactly_the_entry_points(built):
    names = {fields[-1].split("@")[0] for fields in _nm(built, "--defined-only")}
    assert names == EXPORTED


@pytest.mark.parametrize("built", [CHECKING_LIBRARY, OPTIMISED_LIBRARY], ids=["checking", "optimised"])
def test_python_symbols_are_weak_references(built):
    strong = [fields[-1] for fields in _nm(built, "--undefined-only")
              if fields[0] == "U" and (fields[-1].startswith(("Py", "_Py")))]
    assert strong == []


@pytest.mark.parametrize("built", [CHECKING_LIBRARY, OPTIMISED_LIBRARY], ids=["checking", "optimised"])
def test_end_of_job_libraries_are_not_loaded_with_the_profiler(built):
    # Every profiled process, each spawned child included, pays for what the preload
    # pulls in; HTTP and archive reading are opened only when a job ends.
    out = subprocess.run(["readelf", "-d", built], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert needed
    assert not [name for name in needed if name.startswith(("libcurl", "libarchive"))], needed
    undefined = {fields[-1].split("@")[0] for fields in _nm(built, "--undefined-only")}
    assert not {name for name in undefined if name.startswith(("curl_", "archive_"))}
