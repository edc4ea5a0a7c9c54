"""Empty workload: nothing but the interpreter's start and exit.

Profiled, it measures what every profiled process pays before and after its own code:
the front door, the library's start-up and the end of the job.
"""
