"""Quillbeam: find where the memory peak and the wall-clock time of a Python batch job go.

Run a job under the profiler with ``python3 -m quillbeam run job.py`` (CPython 3.7 to 3.13, or ``bin/quillbeam``),
or drive jobs from your own code with :mod:`quillbeam.api`.
"""

__version__ = "0.1.0"
