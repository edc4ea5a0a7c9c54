import sys

from quillbeam.cli import main

sys.exit(main(sys.argv[1:]))
