"""Quillbeam: find where the memory peak and the wall-clock time of a Python batch job go.

Run a job under the profiler with ``python3.7 -m quillbeam run job.py`` (or ``bin/quillbeam``),
or drive jobs from your own code with :mod:`quillbeam.api`.
"""

__version__ = "0.1.0"
