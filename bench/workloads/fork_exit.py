"""Fork-and-exit workload: a server-like loop that forks a child per request; the
child does a little work and leaves at once with os._exit.

What a forked child costs when it lives for a moment only: its connection to the
profiled parent must not turn every fork into a full start-up.

Usage: python fork_exit.py [forks]
"""

import os
import sys


def handle(request):
    reply = bytearray(64 * 1024)
    reply[request % len(reply)] = 1
    return len(reply)


def main():
    forks = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    failed = 0
    for request in range(forks):
        pid = os.fork()
        if pid == 0:
            handle(request)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    print("fork_exit: %d forks, %d failed" % (forks, failed))


if __name__ == "__main__":
    main()
