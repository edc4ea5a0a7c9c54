"""The report service end to end: real quillbeam-server processes on SQLite and on
PostgreSQL, profiled jobs uploading to them, and `quillbeam fetch` reading back."""

import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from conftest import BROWSER_DIR, FRONT_DOOR, NEEDS_BROWSER, REPO, clean_env
from server_support import SERVER, PostgresCluster, Server, postgres_bin_dir, fresh_database, request

pytestmark = pytest.mark.skipif(not os.path.exists(SERVER), reason="quillbeam-server is not built")

JOB = "data = [bytearray(1024 * 1024) for _ in range(20)]\nprint('job done')\n"


@pytest.fixture(scope="session")
def postgres():
    url = os.environ.get("QUILLBEAM_TEST_POSTGRES")
    if url:
        yield url
        return
    if postgres_bin_dir() is None:
        pytest.skip("PostgreSQL server programs are not installed (Debian package postgresql; "
                    "scripts/install-deps installs it)")
    cluster = PostgresCluster().start()
    try:
        yield cluster.url()
    finally:
        cluster.stop()


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request):
    return request.param


@pytest.fixture
def make_server(tmp_path, backend, request):
    """make_server(options=...) -> a started Server on fresh storage of the test's backend.
    Later calls with share=first give another instance on the same storage."""
    started = []

    def make(options=(), share=None, env=None, start=True):
        if share is not None:
            server = Server(share.data, share.database, options, env)
        else:
            n = len(started)
            database = fresh_database(request.getfixturevalue("postgres")) if backend == "postgres" else None
            server = Server(tmp_path / "data{}".format(n), database, options, env)
            os.makedirs(server.data, exist_ok=True)
        started.append(server)
        return server.start() if start else server

    yield make
    for server in started:
        if server.process is not None and server.process.poll() is None:
            server.stop(signal.SIGKILL)


def archive_bytes(size, seed=1):
    """Something the service takes for an archive: the magic, then opaque bytes."""
    import random

    rng = random.Random(seed)
    return b"ZEB1" + bytes(rng.getrandbits(8) for _ in range(size - 4))


def create_job(server, auth):
    status, _, body = request(server, "POST", "/v1/jobs/create", auth=auth)
    assert status == 200, body
    return json.loads(body.decode())


def run_profiled(tmp_path, library, server_url, key, secret, output, env=None):
    script = tmp_path / "job.py"
    script.write_text(JOB)
    full_env = clean_env(QUILLBEAM_LIBRARY=library, QUILLBEAM_SERVER=server_url, QUILLBEAM_ACCESS_KEY=key,
                         QUILLBEAM_ACCESS_SECRET=secret, **(env or {}))
    done = subprocess.run([FRONT_DOOR, "run", "--output", str(output), str(script)], cwd=str(tmp_path), env=full_env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=180)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "job done" in done.stdout
    download = re.search(r"Download key: (\S+)", done.stderr).group(1)
    key_text = re.search(r"Decryption key[^:]*: (\S+)", done.stderr).group(1)
    return download, key_text, done


def fetch(server_url, download_key, target, key_text, env=None):
    return subprocess.run([FRONT_DOOR, "fetch", "--server", server_url, download_key, str(target)],
                          input=key_text + "\n", env=clean_env(**(env or {})), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


def tree(root):
    out = {}
    for base, _, files in os.walk(str(root)):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, str(root))] = f.read()
    return out


def test_profiled_job_uploads_and_fetch_gives_the_local_report(make_server, tmp_path, library):
    server = make_server()
    key, secret = server.add_key("ci")
    local = tmp_path / "local"
    download, key_text, run = run_profiled(tmp_path, library, server.url, key, secret, local)
    assert secret not in run.stderr + run.stdout

    fetched = tmp_path / "fetched"
    done = fetch(server.url, download, fetched, key_text)
    assert done.returncode == 0, done.stderr
    assert key_text not in done.stdout + done.stderr
    assert "index.html" in tree(fetched)
    assert tree(fetched) == tree(local)

    status, _, body = request(server, "GET", "/v1/jobs", auth=(key, secret))
    assert status == 200
    jobs = json.loads(body.decode())
    assert len(jobs) == 1
    assert jobs[0]["download_key"] == download
    assert jobs[0]["uploaded"] is not None and jobs[0]["size"] > 0
    assert set(jobs[0]) >= {"id", "name", "created", "uploaded", "size"}

    # Nothing the server wrote down shows the secret, the download key or the decryption key.
    log = server.log_text()
    for text in (secret, download, key_text):
        assert text not in log


def test_fetch_failures_leave_no_directory(make_server, tmp_path):
    server = make_server()
    key, secret = server.add_key("ci")
    job = create_job(server, (key, secret))
    data = archive_bytes(3000)
    assert request(server, "POST", "/v1/jobs/{}/report".format(job["id"]), body=data, auth=(key, secret))[0] == 200
    cases = [
        ("unknown download key", server.url, "x" * 43, "A" * 52, "no report for this download key"),
        # Keys are URL-safe base64: one may begin with a dash and is still a key, not an option.
        ("download key with a leading dash", server.url, "-x" + "x" * 41, "A" * 52, "no report for this download key"),
        ("wrong decryption key", server.url, job["download_key"], "A" * 52, "decryption failure"),
        ("plain http elsewhere", "http://reports.invalid", job["download_key"], "A" * 52, "plain http://"),
    ]
    for name, url, download, key_text, message in cases:
        target = tmp_path / name.replace(" ", "-")
        done = fetch(url, download, target, key_text)
        assert done.returncode == 1, name
        assert message in done.stderr, (name, done.stderr)
        assert not target.exists(), name


def test_every_refusal_gets_its_answer(make_server, tmp_path):
    server = make_server(options=["--max-upload-size", "4K"])
    key, secret = server.add_key("alice")
    other_key, other_secret = server.add_key("bob")
    gone_key, gone_secret = server.add_key("carol")
    assert server.keys("revoke", "carol").returncode == 0
    job = create_job(server, (key, secret))
    other_job = create_job(server, (other_key, other_secret))
    report = "/v1/jobs/{}/report".format(job["id"])
    small = archive_bytes(1000)
    assert request(server, "POST", report, body=small, auth=(key, secret))[0] == 200
    fresh = create_job(server, (key, secret))

    cases = [
        ("wrong secret", "POST", "/v1/jobs/create", None, (key, secret + "x"), 401),
        ("unknown key", "POST", "/v1/jobs/create", None, ("QBnobody", secret), 401),
        ("revoked key", "POST", "/v1/jobs/create", None, (gone_key, gone_secret), 401),
        ("no credentials", "GET", "/v1/jobs", None, None, 401),
        ("second upload", "POST", report, archive_bytes(1000, 2), (key, secret), 409),
        ("second upload, another length", "POST", report, archive_bytes(1200), (key, secret), 409),
        ("oversized upload", "POST", "/v1/jobs/{}/report".format(fresh["id"]), archive_bytes(5000), (key, secret), 413),
        ("not an archive", "POST", "/v1/jobs/{}/report".format(fresh["id"]), b"hello world, not a report",
         (key, secret), 400),
        ("unknown job", "POST", "/v1/jobs/00000000-0000-4000-8000-000000000000/report", small, (key, secret), 404),
        ("malformed job id", "POST", "/v1/jobs/../../etc/report", small, (key, secret), 404),
        ("someone else's job", "POST", "/v1/jobs/{}/report".format(other_job["id"]), small, (key, secret), 404),
        ("unknown download key", "GET", "/v1/reports/" + "A" * 43, None, None, 404),
        ("not yet uploaded", "GET", "/v1/reports/" + fresh["download_key"], None, None, 404),
    ]
    answers = {}
    for name, method, path, body, auth, expected in cases:
        status, headers, data = request(server, method, path, body=body, auth=auth)
        assert status == expected, (name, status, data)
        answers.setdefault(status, set()).add(data)
        if status == 401:
            assert headers.get("WWW-Authenticate", "").startswith("Basic")
    # One 404 looks like every other: nothing says which part was wrong.
    assert len(answers[404]) == 1
    assert len(answers[401]) == 1

    # The refused upload left the job open, and the stored one is intact.
    status, _, data = request(server, "GET", "/v1/reports/" + job["download_key"])
    assert (status, data) == (200, small)
    # A client whose answer got lost sends the very same archive again: answered as the first time.
    status, _, data = request(server, "POST", report, body=small, auth=(key, secret))
    assert (status, json.loads(data.decode())) == (200, job["download_key"])
    assert request(server, "POST", "/v1/jobs/{}/report".format(fresh["id"]), body=small, auth=(key, secret))[0] == 200


def test_rate_limit_per_key(make_server):
    # Slow enough that no token comes back while the first request pays the slow hash.
    server = make_server(options=["--rate-limit", "0.01/3"])
    key, secret = server.add_key("busy")
    other = server.add_key("calm")
    statuses = [request(server, "GET", "/v1/jobs", auth=(key, secret))[0] for _ in range(5)]
    assert statuses[:3] == [200, 200, 200]
    assert statuses[3:] == [429, 429]
    # Wrong secrets count against the key they name, before any hashing.
    assert request(server, "GET", "/v1/jobs", auth=(key, "wrong"))[0] == 429
    assert request(server, "GET", "/v1/jobs", auth=other)[0] == 200


def _start_upload(server, auth, job_id, body, sent):
    """Sends the headers and the first `sent` bytes of an upload; returns the socket."""
    from server_support import basic

    sock = socket.create_connection(("127.0.0.1", server.port()), timeout=30)
    head = ("POST /v1/jobs/{}/report HTTP/1.1\r\nHost: x\r\nAuthorization: {}\r\nContent-Length: {}\r\n\r\n"
            .format(job_id, basic(*auth), len(body))).encode()
    sock.sendall(head + body[:sent])
    return sock


def test_killed_mid_upload_keeps_every_completed_report_and_no_partial_one(make_server):
    server = make_server()
    auth = server.add_key("ci")
    done_jobs = []
    for n in range(3):
        job = create_job(server, auth)
        body = archive_bytes(200 * 1024, seed=n)
        assert request(server, "POST", "/v1/jobs/{}/report".format(job["id"]), body=body, auth=auth)[0] == 200
        done_jobs.append((job, body))
    partial = create_job(server, auth)
    big = archive_bytes(4 * 1024 * 1024, seed=9)
    sock = _start_upload(server, auth, partial["id"], big, len(big) // 2)
    time.sleep(0.5)  # the server has read part of it
    server.stop(signal.SIGKILL)
    sock.close()

    again = make_server(share=server)
    for job, body in done_jobs:
        status, _, data = request(again, "GET", "/v1/reports/" + job["download_key"])
        assert status == 200 and data == body
    assert request(again, "GET", "/v1/reports/" + partial["download_key"])[0] == 404
    listed = {j["id"]: j for j in json.loads(request(again, "GET", "/v1/jobs", auth=auth)[2].decode())}
    assert listed[partial["id"]]["uploaded"] is None
    if server.database is None:
        stored = sorted(os.listdir(os.path.join(server.data, "reports")))
        assert len(stored) == 3, stored
    # The job is still open for its upload.
    status, _, _ = request(again, "POST", "/v1/jobs/{}/report".format(partial["id"]), body=big, auth=auth)
    assert status == 200
    assert request(again, "GET", "/v1/reports/" + partial["download_key"])[2] == big


@pytest.mark.parametrize("backend", ["sqlite"])
def test_sigterm_finishes_the_upload_in_flight(make_server):
    server = make_server()
    auth = server.add_key("ci")
    job = create_job(server, auth)
    body = archive_bytes(1024 * 1024)
    sock = _start_upload(server, auth, job["id"], body, 1000)
    time.sleep(0.3)
    server.process.send_signal(signal.SIGTERM)
    time.sleep(0.3)
    # New connections are refused while the upload goes on.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", server.port()), timeout=5).close()
    sock.sendall(body[1000:])
    answer = sock.makefile("rb").read()
    sock.close()
    assert answer.startswith(b"HTTP/1.1 200"), answer[:200]
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1].decode()) == job["download_key"]
    assert server.process.wait(timeout=30) == 0

    again = make_server(share=server)
    assert request(again, "GET", "/v1/reports/" + job["download_key"])[2] == body


@pytest.mark.parametrize("backend", ["postgres"])
def test_instances_on_one_postgres_share_everything(make_server):
    first = make_server()
    second = make_server(share=first)
    auth = first.add_key("fleet")
    job = create_job(first, auth)
    body = archive_bytes(1500 * 1024)
    assert request(second, "POST", "/v1/jobs/{}/report".format(job["id"]), body=body, auth=auth)[0] == 200
    again = request(first, "POST", "/v1/jobs/{}/report".format(job["id"]), body=body, auth=auth)
    assert (again[0], json.loads(again[2].decode())) == (200, job["download_key"])
    other = archive_bytes(1500 * 1024, 2)
    assert request(first, "POST", "/v1/jobs/{}/report".format(job["id"]), body=other, auth=auth)[0] == 409
    assert request(first, "GET", "/v1/reports/" + job["download_key"])[2] == body
    assert first.keys("revoke", "fleet").returncode == 0
    assert request(second, "GET", "/v1/jobs", auth=auth)[0] == 401


@pytest.mark.parametrize("backend", ["sqlite"])
def test_tls_with_the_users_own_authority(make_server, tmp_path, library):
    ca_key, ca_cert = tmp_path / "ca.key", tmp_path / "ca.pem"
    key_file, csr, cert = tmp_path / "server.key", tmp_path / "server.csr", tmp_path / "server.pem"
    ext = tmp_path / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\n")
    openssl = ["openssl"]
    subprocess.run(openssl + ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                              "-keyout", str(ca_key), "-out", str(ca_cert), "-days", "2", "-subj", "/CN=test ca"],
                   check=True, stderr=subprocess.DEVNULL)
    subprocess.run(openssl + ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                              str(key_file), "-out", str(csr), "-subj", "/CN=127.0.0.1"],
                   check=True, stderr=subprocess.DEVNULL)
    subprocess.run(openssl + ["x509", "-req", "-in", str(csr), "-CA", str(ca_cert), "-CAkey", str(ca_key),
                              "-CAcreateserial", "-out", str(cert), "-days", "2", "-extfile", str(ext)],
                   check=True, stderr=subprocess.DEVNULL)
    server = make_server(options=["--tls-cert", str(cert), "--tls-key", str(key_file)])
    assert server.url.startswith("https://")
    key, secret = server.add_key("tls")
    local = tmp_path / "local"
    download, key_text, _ = run_profiled(tmp_path, library, server.url, key, secret, local,
                                         env={"QUILLBEAM_CA_FILE": str(ca_cert)})
    fetched = tmp_path / "fetched"
    done = fetch(server.url, download, fetched, key_text, env={"QUILLBEAM_CA_FILE": str(ca_cert)})
    assert done.returncode == 0, done.stderr
    assert tree(fetched) == tree(local)
    # Without the authority the client refuses the server.
    refused = fetch(server.url, download, tmp_path / "refused", key_text)
    assert refused.returncode == 1 and "CERTIFICATE_VERIFY_FAILED" in refused.stderr


def test_keys_commands(make_server):
    server = make_server(start=False)
    key, secret = server.add_key("one")
    assert server.keys("add", "one").returncode != 0  # names are unique
    listed = server.keys("list")
    assert listed.returncode == 0 and "one" in listed.stdout and key in listed.stdout
    assert secret not in listed.stdout
    assert server.keys("revoke", "one").returncode == 0
    assert "revoked" in server.keys("list").stdout
    assert server.keys("revoke", "one").returncode == 1
    if server.database is None:
        with open(os.path.join(server.data, "quillbeam.db"), "rb") as f:
            assert secret.encode() not in f.read()


@pytest.mark.parametrize("backend", ["sqlite"])
@NEEDS_BROWSER[0]
@NEEDS_BROWSER[1]
@NEEDS_BROWSER[2]
def test_viewer_decrypts_in_the_browser(make_server, tmp_path, library):
    server = make_server()
    key, secret = server.add_key("viewer")
    download, key_text, _ = run_profiled(tmp_path, library, server.url, key, secret, tmp_path / "local")
    wrong = "B" * 52
    done = subprocess.run(["node", os.path.join(REPO, "tests", "server", "view_check.js"), "--origin", server.url,
                           "--download-key", download, "--key", key_text, "--wrong-key", wrong,
                           "--access-key", key, "--access-secret", secret, "--out", str(tmp_path / "shots")],
                          cwd=BROWSER_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=240)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert "Wrong access key or secret" in result["listing"]["refused"]
    assert result["listing"]["links"] == ["/view/" + download]
    assert "Wrong decryption key" in result["wrong"]["status"]
    assert "no report for this download key" in result["unknown"]["status"]
    assert result["report"]["graphs"]["peak-memory-svg"] == {"data": "blob:", "svg": True}
    # A hidden tab's graph loads only when shown; it is pointed at memory all the same.
    assert result["report"]["graphs"]["performance-svg"]["data"] == "blob:"
    # Past the job list, the only request for report data is the encrypted archive; the
    # key is in none.
    fetched = [u for u in result["requests"] if "/v1/" in u and not u.endswith("/v1/jobs")]
    assert fetched and all("/v1/reports/" in u for u in fetched)
