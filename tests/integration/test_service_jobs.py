"""A profiled job against a fake report service on 127.0.0.1."""

import json
import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD, REPO

SERVER = os.path.join(REPO, "tests", "fake_service", "server.py")
KEY = "key-123"
SECRET = "s3cr3t-never-shown"


@pytest.fixture
def service(tmp_path):
    started = []

    def start(*options):
        store = tmp_path / "store{}".format(len(started))
        store.mkdir()
        proc = subprocess.Popen([sys.executable, SERVER, "--key", KEY, "--secret", SECRET, "--store", str(store)]
                                + list(options), stdout=subprocess.PIPE, universal_newlines=True)
        port = int(proc.stdout.readline())
        started.append(proc)
        return "http://127.0.0.1:{}".format(port), store

    yield start
    for proc in started:
        proc.kill()
        proc.wait()


def _requests(store):
    path = store / "requests.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


JOB = "data = [bytearray(1024 * 1024) for _ in range(30)]\nprint('job done')\n"


def _unpack(archive, key, target):
    return subprocess.run([os.path.join(BUILD, "quillbeam-unpack"), str(archive), str(target)], input=key + "\n",
                          universal_newlines=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _tree(root):
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def test_registered_uploaded_and_decryptable_to_the_local_report(service, script, profile, tmp_path):
    url, store = service("--upload-fail", "1")
    out = tmp_path / "local"
    run = profile(script(JOB), options=["--output", str(out)],
                  env={"QUILLBEAM_SERVER": url, "QUILLBEAM_ACCESS_KEY": KEY, "QUILLBEAM_ACCESS_SECRET": SECRET})
    assert run.returncode == 0, run
    assert "job done" in run.stdout
    assert SECRET not in run.stdout + run.stderr
    paths = [r["path"] for r in _requests(store)]
    assert paths[0] == "/v1/jobs/create"
    assert len([p for p in paths if p.endswith("/report")]) == 2  # a 500, then success
    download = re.search(r"Download key: (\S+)", run.stderr).group(1)
    key = re.search(r"Decryption key[^:]*: (\S+)", run.stderr).group(1)
    assert download.startswith("dl-")
    unpacked = tmp_path / "unpacked"
    done = _unpack(store / "upload-2.bin", key, unpacked)
    assert done.returncode == 0, done.stderr
    assert _tree(unpacked) == _tree(out)
    assert "index.html" in _tree(out)


def test_rejected_credentials_still_write_the_local_report(service, script, profile, tmp_path):
    # (An unreachable service is retried for the whole upload time limit; the service
    # client's own tests cover it with a short limit.)
    url, _ = service()
    secret = "not-the-secret"
    out = tmp_path / "local"
    run = profile(script(JOB), options=["--output", str(out)],
                  env={"QUILLBEAM_SERVER": url, "QUILLBEAM_ACCESS_KEY": KEY, "QUILLBEAM_ACCESS_SECRET": secret},
                  timeout=180)
    assert run.returncode == 0, run
    assert "=Quillbeam= Failed to generate or upload Quillbeam report: " in run.stderr
    assert (out / "index.html").exists()
    assert secret not in run.stdout + run.stderr


def test_credentials_reach_no_descendant_but_serve_the_job(service, script, profile):
    url, store = service()
    path = script(
        """
        import ctypes, os, subprocess, sys
        import multiprocessing as mp

        def credentials():
            libc = ctypes.CDLL(None)
            libc.getenv.restype = ctypes.c_char_p
            names = ("QUILLBEAM_ACCESS_KEY", "QUILLBEAM_ACCESS_SECRET")
            found = [n for n in names if n in os.environ or libc.getenv(n.encode()) is not None]
            with open("/proc/self/cmdline", "rb") as f:
                on_command_line = sys.argv[1].encode() in f.read()
            return found, on_command_line

        def child(queue):
            queue.put(credentials() + ("libquillbeam" in open("/proc/self/maps").read(),))

        if __name__ == "__main__":
            shell = "echo ${QUILLBEAM_ACCESS_KEY-no key} ${QUILLBEAM_ACCESS_SECRET-no secret}"
            print("shell:", subprocess.run(shell, shell=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.strip())
            print("copied:", subprocess.run(["env"], env=dict(os.environ), stdout=subprocess.PIPE,
                                            universal_newlines=True).stdout.count("QUILLBEAM_ACCESS"))
            print("parent:", credentials()[0])
            ctx = mp.get_context("spawn")
            queue = ctx.SimpleQueue()
            worker = ctx.Process(target=child, args=(queue,))
            worker.start()
            print("spawn child:", queue.get())
            worker.join()
            data = [bytearray(1024 * 1024) for _ in range(5)]
        """
    )
    run = profile(path, SECRET,
                  env={"QUILLBEAM_SERVER": url, "QUILLBEAM_ACCESS_KEY": KEY, "QUILLBEAM_ACCESS_SECRET": SECRET})
    assert run.returncode == 0, run
    assert run.stdout.splitlines() == [
        "shell: no key no secret",
        "copied: 0",
        "parent: []",
        "spawn child: ([], False, True)",
    ]
    # The job itself still registered and uploaded with them.
    paths = [r["path"] for r in _requests(store)]
    assert paths[0] == "/v1/jobs/create" and paths[-1].endswith("/report"), paths
    assert "Download key: " in run.stderr
