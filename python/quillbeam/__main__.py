import sys

# The current directory (first on sys.path under -m) must not stand in for the modules
# the command imports; the program gets its own first entry back when it starts.
del sys.path[0]

from quillbeam.cli import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
