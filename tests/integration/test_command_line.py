"""The command line: our options end where the program begins, as with python itself."""

import json
import os
import subprocess

import pytest

from conftest import BUILD, FRONT_DOOR, PYTHON37, REPO, clean_env, run_quillbeam

SHOW = """
import os, sys
print("argv", sys.argv[1:])
print("job", os.environ.get("QUILLBEAM_JOB_ID"), "no-report", os.environ.get("QUILLBEAM_NO_REPORT"))
"""

# {script} stands for the path of SHOW. Everything after the script belongs to the program.
PASSED_THROUGH = [
    (["{script}", "--", "x"], "argv ['--', 'x']"),
    (["{script}", "-m", "json.tool", "--output", "o", "--no-report", "--checking"],
     "argv ['-m', 'json.tool', '--output', 'o', '--no-report', '--checking']"),
    (["{script}", "--help", "-h"], "argv ['--help', '-h']"),
    (["--no-report", "--", "{script}", "--", "-m"], "argv ['--', '-m']"),
    (["--job-id=nightly", "{script}", "--job-id", "other"], "argv ['--job-id', 'other']"),
]


@pytest.mark.parametrize("args,argv_line", PASSED_THROUGH, ids=lambda v: " ".join(v) if isinstance(v, list) else "")
def test_arguments_after_the_script_reach_the_program(script, library, tmp_path, args, argv_line):
    path = str(script(SHOW))
    run = run_quillbeam(["run", "--no-report"] + [a.replace("{script}", path) for a in args], library, tmp_path)
    assert run.returncode == 0, run
    assert argv_line in run.stdout.splitlines(), run


def test_options_before_the_script_are_ours(script, library, tmp_path):
    path = str(script(SHOW))
    run = run_quillbeam(["run", "--job-id", "", "--no-report", path, "a"], library, tmp_path)
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == ["argv ['a']", "job  no-report 1"]


@pytest.mark.parametrize("module_args", [["-m", "json.tool"], ["-mjson.tool"]], ids=["separate", "attached"])
def test_module_gets_the_options_that_follow_it(library, tmp_path, module_args):
    data = tmp_path / "data.json"
    data.write_text('{"b": 1, "a": [2, 3]}')
    run = run_quillbeam(["run", "--no-report"] + module_args + ["--sort-keys", str(data)], library, tmp_path)
    assert run.returncode == 0, run
    assert run.stdout.splitlines()[0:2] == ["{", '    "a": [']
    assert json.loads(run.stdout) == {"a": [2, 3], "b": 1}


@pytest.mark.parametrize(
    "args,message",
    [
        ([], "nothing to run"),
        (["--no-report"], "nothing to run"),
        (["--"], "nothing to run"),
        (["-m"], "option -m needs a module name"),
        (["--output"], "option --output needs a value"),
        (["--output=", "{script}"], "option --output needs a directory"),
        (["--sort-keys", "{script}"], "unknown option --sort-keys"),
        (["-x", "{script}"], "unknown option -x"),
        (["--no-report=1", "{script}"], "unknown option --no-report=1"),
    ],
)
def test_bad_command_lines_stop_before_the_program(script, library, tmp_path, args, message):
    path = str(script("print('should not run')\n"))
    run = run_quillbeam(["run"] + [a.replace("{script}", path) for a in args], library, tmp_path)
    assert run.returncode == 2, run
    assert "quillbeam: error: " + message in run.stderr, run
    assert "usage: quillbeam run" in run.stderr
    assert "should not run" not in run.stdout
    assert not list(tmp_path.glob("quillbeam-report-*"))


def test_help_and_unknown_commands(library, tmp_path):
    for args in (["--help"], ["run", "-h"], ["run", "--output", "x", "--help"]):
        run = run_quillbeam(args, library, tmp_path)
        assert run.returncode == 0, (args, run)
        assert "Options end where the" in run.stdout
    for args in ([], ["profile", "x.py"]):
        run = run_quillbeam(args, library, tmp_path)
        assert run.returncode == 2, (args, run)
        assert "usage: quillbeam run" in run.stderr


def test_program_runs_as_under_plain_python(script, library, tmp_path):
    path = script(
        """
        import atexit, ctypes, os, sys
        libc = ctypes.CDLL(None)
        libc.getenv.restype = ctypes.c_char_p
        MARK = "still main"
        print("main", __name__, __file__ == sys.argv[0], type(__loader__).__name__)
        print("path0", sys.path[0] == os.path.dirname(os.path.realpath(__file__)), "" in sys.path)
        print("ours", sorted(n for n in ("shutdown", "main", "BOOT") if n in globals()))
        print("marker", os.environ.get("__QUILLBEAM_PRELOADED"), libc.getenv(b"__QUILLBEAM_PRELOADED"))
        atexit.register(lambda: print("at exit", sys.modules["__main__"].MARK))
        def fail():
            raise ValueError("boom")
        fail()
        """,
        name="prog.py",
    )
    run = run_quillbeam(["run", "--no-report", str(path)], library, tmp_path)
    assert run.returncode == 1, run
    assert run.stdout.splitlines() == [
        "main __main__ True SourceFileLoader",
        "path0 True False",
        "ours []",
        "marker None None",
        "at exit still main",
    ]
    # The traceback is the program's alone, as python prints it.
    assert run.stderr.startswith("Traceback (most recent call last):\n  File \"{}\", line ".format(path)), run
    assert "quillbeam" not in run.stderr.split("ValueError: boom")[0]


# Sources whose compilation python handles its own way: the profiled program compiles,
# fails to compile and reads its encoding exactly as under plain python.
COMPILED_AS_PLAIN = [
    ("syntax error", b"print('before')\ndef f(:\n    pass\n"),
    ("declared encoding",
     b"# -*- coding: latin-1 -*-\nimport sys\nprint(ascii('caf\xe9'), sys._getframe().f_code.co_filename)\n"),
    ("byte order mark", b"\xef\xbb\xbfprint('marked')\n"),
    ("future import", b"from __future__ import annotations\ndef f(a: Undefined): pass\nprint(f.__annotations__)\n"),
    ("indentation", b"if True:\nprint(1)\n"),
]


@pytest.mark.parametrize("source", [s for _, s in COMPILED_AS_PLAIN], ids=[n for n, _ in COMPILED_AS_PLAIN])
def test_program_source_compiles_as_under_plain_python(library, tmp_path, source):
    path = tmp_path / "prog.py"
    path.write_bytes(source)
    plain = subprocess.run([PYTHON37, str(path)], cwd=str(tmp_path), env=clean_env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True)
    run = run_quillbeam(["run", "--no-report", str(path)], library, tmp_path)
    assert (run.returncode, run.stdout, run.stderr) == (plain.returncode, plain.stdout, plain.stderr)


def test_missing_script_stops_before_the_profiler_starts(library, tmp_path):
    run = run_quillbeam(["run", "missing.py"], library, tmp_path)
    assert run.returncode == 2, run
    assert run.stderr == "quillbeam: can't open file 'missing.py': [Errno 2] No such file or directory\n"
    assert list(tmp_path.iterdir()) == []


def _maps_probe(script):
    return script(
        """
        import os
        libs = {os.path.basename(l.split()[-1]) for l in open("/proc/self/maps") if "libquillbeam" in l}
        print("loaded", sorted(libs))
        """
    )


def test_started_as_python_module(script, library, tmp_path):
    # Without the front door the interpreter re-executes itself with the library preloaded.
    path = _maps_probe(script)
    env = clean_env(QUILLBEAM_LIBRARY=library, PYTHONPATH=os.path.join(REPO, "python"))
    done = subprocess.run([PYTHON37, "-m", "quillbeam", "run", "--no-report", str(path)], cwd=str(tmp_path), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["loaded ['{}']".format(os.path.basename(library))]


@pytest.mark.skipif(BUILD != os.path.join(REPO, "build"), reason="the front door finds the builds in build/")
def test_checking_flag_replaces_the_preloaded_build(script, tmp_path):
    path = _maps_probe(script)
    env = clean_env()
    for options, loaded in (([], "libquillbeam_core_lto.so"), (["--checking"], "libquillbeam_core.so")):
        done = subprocess.run([FRONT_DOOR, "run", "--no-report"] + options + [str(path)], cwd=str(tmp_path), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.splitlines() == ["loaded ['{}']".format(loaded)]


def test_library_that_was_not_preloaded_is_refused(script, library, tmp_path):
    # The front door's start, with the marker but without the preload.
    boot = "import sys; del sys.path[0]; from quillbeam.cli import main; sys.exit(main(sys.argv[1:]))"
    path = script("print('should not run')\n")
    env = clean_env(QUILLBEAM_LIBRARY=library, PYTHONPATH=os.path.join(REPO, "python"),
                    __QUILLBEAM_PRELOADED=library)
    done = subprocess.run([PYTHON37, "-c", boot, "run", str(path)], cwd=str(tmp_path), env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 2, done.stderr
    assert "is not preloaded into this interpreter" in done.stderr
    assert "should not run" not in done.stdout


def test_front_door_through_a_link_from_another_directory(script, library, tmp_path):
    link_dir = tmp_path / "links"
    link_dir.mkdir()
    (link_dir / "qb").symlink_to(os.path.relpath(FRONT_DOOR, str(link_dir)))
    path = script("import quillbeam, sys\nprint('ran', quillbeam.__file__.startswith(sys.argv[1]))\n")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = subprocess.run(["../links/qb", "run", "--no-report", str(path), os.path.join(REPO, "python")],
                          cwd=str(elsewhere), env=clean_env(QUILLBEAM_LIBRARY=library),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ran True\n"


VERSION_AND_ARGV = "import sys; print('%d.%d' % sys.version_info[:2], sys.argv[1:])\n"


def _pyenv_python(release):
    minor = release.rsplit(".", 1)[0]
    path = os.path.join(os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv"), "versions", release,
                        "bin", "python" + minor)
    if not os.access(path, os.X_OK):
        pytest.skip("needs CPython {} through pyenv".format(release))
    return path


def test_the_interpreter_is_chosen_by_option_variable_or_the_newest_found(script, library, tmp_path):
    path = str(script(VERSION_AND_ARGV))
    python39 = _pyenv_python("3.9.18")
    python310 = _pyenv_python("3.10.13")
    # --python wins over QUILLBEAM_PYTHON, in either spelling; the program keeps its own --python.
    for option in (["--python", python39], ["--python=" + python39]):
        run = run_quillbeam(["run", "--no-report"] + option + [path, "--python", "x"], library, tmp_path,
                            env={"QUILLBEAM_PYTHON": python310})
        assert run.returncode == 0, run
        assert run.stdout.splitlines() == ["3.9 ['--python', 'x']"]
    run = run_quillbeam(["run", "--no-report", path], library, tmp_path, env={"QUILLBEAM_PYTHON": python310})
    assert run.stdout.splitlines() == ["3.10 []"], run
    # Started as `python -m quillbeam`, --python re-executes once with the one named.
    env = clean_env(QUILLBEAM_LIBRARY=library, PYTHONPATH=os.path.join(REPO, "python"))
    completed = subprocess.run([python310, "-m", "quillbeam", "run", "--python", python39, "--no-report", path],
                               cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True, timeout=60)
    assert completed.stdout.splitlines() == ["3.9 []"], completed.stderr
    # Without either: the newest supported CPython among pyenv's versions and on PATH (3.14
    # is not one; Debian's python3.11 may be on PATH).
    python312 = _pyenv_python("3.12.1")
    versions = tmp_path / "pyenv" / "versions"
    # Patch releases compare as numbers: 3.12.10 is newer than 3.12.2.
    for release, real in (("3.9.1", python39), ("3.12.10", python312), ("3.12.2", python310),
                          ("3.12.3rc1", python39), ("3.14.0", python310)):
        minor = release.rsplit(".", 1)[0]
        (versions / release / "bin").mkdir(parents=True)
        os.symlink(real, str(versions / release / "bin" / ("python" + minor)))
    run = run_quillbeam(["run", "--no-report", path], library, tmp_path,
                        env={"QUILLBEAM_PYTHON": None, "PYENV_ROOT": str(tmp_path / "pyenv")})
    assert run.stdout.splitlines() == ["3.12 []"], run
    # An interpreter that is not there is named, before anything runs.
    run = run_quillbeam(["run", "--python", str(tmp_path / "missing"), path], library, tmp_path)
    assert run.returncode == 2
    assert run.stderr == "quillbeam: {} is not an executable Python interpreter\n".format(tmp_path / "missing")
