"""Integration tests: real python3.7 (or QUILLBEAM_PYTHON) processes under the real preload."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUILLBEAM_BUILD", os.path.join(REPO, "build"))
FRONT_DOOR = os.path.join(REPO, "bin", "quillbeam")
CHECKING_LIBRARY = os.path.join(BUILD, "libquillbeam_core.so")
OPTIMISED_LIBRARY = os.path.join(BUILD, "libquillbeam_core_lto.so")
FIXTURES = os.path.join(BUILD, "fixtures")
BROWSER_DIR = os.path.join(REPO, "tests", "browser")
CHROMIUM = "/usr/bin/chromium"
# For tests that drive Debian's chromium through the node scripts of tests/browser.
NEEDS_BROWSER = [
    pytest.mark.skipif(not os.path.exists(CHROMIUM), reason="needs /usr/bin/chromium"),
    pytest.mark.skipif(not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules")),
                       reason="needs tests/browser/node_modules (npm install there)"),
    pytest.mark.skipif(shutil.which("node") is None, reason="needs node"),
]


def _python37():
    # The interpreter under test: 3.7, unless QUILLBEAM_PYTHON names another (the suite's
    # second pass runs on 3.12; test_versions.py runs its own on every version).
    explicit = os.environ.get("QUILLBEAM_PYTHON")
    if explicit:
        return explicit
    env = dict(os.environ, PYENV_VERSION="3.7.16")
    prefix = subprocess.run(["pyenv", "prefix", "3.7.16"], env=env, stdout=subprocess.PIPE, universal_newlines=True)
    return os.path.join(prefix.stdout.strip(), "bin", "python3.7")


PYTHON37 = _python37()


def pytest_configure(config):
    config.addinivalue_line("markers", "smoke: also run against the optimised library")


def pytest_generate_tests(metafunc):
    # Tests take `library`: every test runs on the checking build; smoke tests on both.
    if "library" in metafunc.fixturenames:
        libraries = [CHECKING_LIBRARY]
        if metafunc.definition.get_closest_marker("smoke"):
            libraries.append(OPTIMISED_LIBRARY)
        metafunc.parametrize("library", libraries, ids=[os.path.basename(p) for p in libraries])


class Run:
    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    def __repr__(self):
        return "Run(rc={}, stdout={!r}, stderr={!r})".format(self.returncode, self.stdout[-2000:], self.stderr[-2000:])


def clean_env(**overrides):
    """The test's environment without any Quillbeam variable it may have inherited."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUILLBEAM_", "__QUILLBEAM_"))}
    env.pop("LD_PRELOAD", None)
    # Traced programs share standard output with the trace; unbuffered, print() writes its
    # pieces one by one and a trace line can land between "native" and " 3".
    env.pop("PYTHONUNBUFFERED", None)
    env["QUILLBEAM_PYTHON"] = PYTHON37
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


def run_quillbeam(args, library, cwd, env=None, timeout=120, input=None):
    """Runs bin/quillbeam with the given library; returns stdout/stderr as text."""
    full_env = clean_env(QUILLBEAM_LIBRARY=library, **(env or {}))
    completed = subprocess.run(
        [FRONT_DOOR] + list(args),
        cwd=str(cwd),
        env=full_env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=timeout,
        input=input,
    )
    return Run(completed)


@pytest.fixture
def script(tmp_path):
    """Writes a Python script into the test's directory and returns its path."""

    def write(source, name="job.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(source))
        return path

    return write


@pytest.fixture
def profile(tmp_path, library):
    """Runs a script under the profiler: profile(path, *args, env={...})."""

    def run(path, *args, env=None, options=(), timeout=120):
        return run_quillbeam(["run"] + list(options) + [str(path)] + list(args), library, tmp_path, env, timeout)

    return run
