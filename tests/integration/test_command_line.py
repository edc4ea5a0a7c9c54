"""The command line: our options end where the program begins, as with python itself."""

import json

import pytest

from conftest import run_quillbeam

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
