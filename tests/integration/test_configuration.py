"""Configuration errors end the process with status 1 and an exact message."""

import os

import pytest

from conftest import run_quillbeam


def _expect_config_error(run, message):
    assert run.returncode == 1, run
    assert run.stderr == "Quillbeam configuration error, exiting!\n" + message + "\n", run
    assert "should not run" not in run.stdout


@pytest.fixture
def never_runs(script):
    return script("print('should not run')\n")


def test_output_directory_that_cannot_be_created(never_runs, profile, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    target = str(blocker / "reports")
    _expect_config_error(profile(never_runs, options=["--output", target]),
                         "Could not create output directory {}".format(target))


def test_output_directory_that_is_not_writable(never_runs, profile):
    # /sys refuses new files even to root.
    if not os.path.isdir("/sys/kernel"):
        pytest.skip("no sysfs")
    _expect_config_error(profile(never_runs, options=["--output", "/sys/kernel"]),
                         "Output directory /sys/kernel is not writable")


def test_ipc_directory_falls_back_to_tmp_when_tmpdir_cannot_hold_it(script, profile, tmp_path):
    # The children's socket directory is the profiler's own affair: the program runs, and
    # its children are still profiled.
    run = profile(script("print('ran')\n"), env={"TMPDIR": str(tmp_path / "missing")})
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["ran"]
    assert "will not be profiled" not in run.stderr, run.stderr


def test_nested_output_directory_is_created_and_probe_leaves_nothing(script, profile, tmp_path):
    target = tmp_path / "deep" / "er" / "out"
    path = script("print('ran')\n")
    run = profile(path, options=["--output", str(target), "--no-report"])
    assert run.returncode == 0, run
    assert target.is_dir()
    assert os.listdir(target) == []


@pytest.mark.parametrize("planted", ["file", "link"])
def test_the_writability_probe_leaves_the_users_files_alone(script, profile, tmp_path, planted):
    target = tmp_path / "out"
    target.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("precious")
    if planted == "file":
        (target / ".test").write_text("mine")
    else:
        (target / ".test").symlink_to(victim)
    run = profile(script("print('ran')\n"), options=["--output", str(target), "--no-report"])
    assert run.returncode == 0, run
    assert os.listdir(target) == [".test"]
    assert (target / ".test").read_text() == ("mine" if planted == "file" else "precious")
    assert victim.read_text() == "precious"


def test_inherited_ipc_directory_makes_a_child_that_is_not_examined(script, profile):
    path = script(
        """
        import ctypes
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        print(libc.getenv(b"__QUILLBEAM_IPC_DIRECTORY"), libc.getenv(b"QUILLBEAM_MODE"))
        """
    )
    run = profile(path, env={"__QUILLBEAM_IPC_DIRECTORY": "/does/not/exist"})
    assert run.returncode == 0, run
    assert run.stdout.strip() == "b'/does/not/exist' b'process'"
