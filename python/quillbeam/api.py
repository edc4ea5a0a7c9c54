"""The interface between Python code and the profiler library.

Jobs: ``start_job``, ``finish_job``, ``job_status``, ``set_job_id`` and the ``job(...)`` context
manager. The names starting with an underscore are called by the library itself.
"""

import os
import sys

from quillbeam._library import find_library

# Imported by the start-up of every profiled process: what only the end of a job or an
# error needs (logging) is imported when it is first needed, and what a program without
# them would not import (contextlib, importlib.util and what they pull in) not at all.

_MODULES = {}


def _logger():
    import logging

    logger = logging.getLogger("quillbeam")
    if not logger.handlers:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("=Quillbeam= %(message)s"))
        logger.addHandler(handler)
        logger.propagate = False
    return logger


def _library_path():
    return find_library()


def _load_module(name):
    """Returns the extension module ``name`` that the profiler library provides."""
    module = _MODULES.get(name)
    if module is None:
        module = sys.modules.get(name)
    if module is None:
        # The import system's own machinery, which every interpreter has loaded: the
        # public importlib modules that re-export it import more (types, warnings,
        # contextlib) at every profiled process's exit, where the jobs module is loaded.
        import _frozen_importlib
        import _frozen_importlib_external

        path = _library_path()
        loader = _frozen_importlib_external.ExtensionFileLoader(name, path)
        spec = _frozen_importlib_external.spec_from_file_location(name, path, loader=loader)
        module = _frozen_importlib.module_from_spec(spec)
        loader.exec_module(module)
        sys.modules[name] = module
    _MODULES[name] = module
    return module


def __getattr__(name):
    # The jobs module is loaded on first use, so importing quillbeam.api never touches
    # the library in a process that was not started under the profiler.
    if name == "_quillbeam_jobs":
        return _load_module("_quillbeam_jobs")
    if name == "_LOGGER":
        return _logger()
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def _jobs():
    return _load_module("_quillbeam_jobs")


def start_job(job_id=None, output_path=None):
    """Starts a job: memory and time are measured from now until ``finish_job``."""
    return _jobs().start_job(job_id, output_path)


def finish_job():
    """Finishes the running job and writes its report."""
    return _jobs().finish_job()


def job_status():
    """A dictionary describing the running job (peak memory so far, keys once registered)."""
    return _jobs().job_status()


def set_job_id(job_id):
    """Names the running job."""
    return _jobs().set_job_id(job_id)


class job(object):
    """Profiles the ``with`` block as one job; the report is written when the block ends."""

    def __init__(self, job_id=None, output_path=None):
        self._job_id = job_id
        self._output_path = output_path

    def __enter__(self):
        start_job(self._job_id, self._output_path)
        return None

    def __exit__(self, *exc_info):
        finish_job()
        return False


def _finish_job():
    """Called at interpreter exit in process mode: finishes the process's job."""
    try:
        _jobs().finish_job()
    except Exception as e:  # the program's own exit must not be disturbed
        _logger().error("Could not finish the profiled job: %s", e)


def _format_bytes(kib):
    mib = kib / 1024.0
    if mib >= 1024:
        return "{:.2f} GiB".format(mib / 1024.0)
    return "{:.1f} MiB".format(mib)


def _shown_path(filename):
    """A file name as the user typed it: relative to the current directory when inside it."""
    if not filename or not os.path.isabs(filename):
        return filename
    try:
        relative = os.path.relpath(filename)
    except ValueError:
        return filename
    return filename if relative.startswith(os.pardir) else relative


def _peak_lines(peak_memory_kb, peak_seconds, peak_locations):
    """The peak, when it came, and the lines that held the most of it."""
    if peak_memory_kb is None:
        return []
    peak = "Peak tracked memory: {}".format(_format_bytes(peak_memory_kb))
    if peak_seconds is not None:
        peak += ", {:.2f} s into the job".format(peak_seconds)
    lines = [peak]
    for rank, (filename, line, function, held, total) in enumerate(peak_locations or (), 1):
        share = 100.0 * held / total if total else 0.0
        where = "{}:{} in {}".format(_shown_path(filename), line, function) if filename else function
        lines.append("  {}. {}: {} ({:.1f}%)".format(rank, where, _format_bytes(held / 1024.0), share))
    return lines


def _log_result(job_secs_since_epoch, job_id, download_key, decryption_key, report_path, peak_memory_kb,
                peak_seconds=None, peak_locations=None):
    """Shows a finished job's outcome to the user."""
    lines = ["Job {} finished.".format(job_id) if job_id else "Job finished."]
    lines.extend(_peak_lines(peak_memory_kb, peak_seconds, peak_locations))
    if report_path is not None:
        index = os.path.join(str(report_path), "index.html")
        lines.append("Report written to {}".format(report_path))
        lines.append("Open it in a browser: file://{}".format(os.path.abspath(index)))
    if download_key:
        lines.append("Download key: {}".format(download_key))
    if decryption_key:
        lines.append("Decryption key (only you have it; keep it safe): {}".format(decryption_key))
    sys.stderr.write("".join("=Quillbeam= " + line + "\n" for line in lines))
    sys.stderr.flush()
