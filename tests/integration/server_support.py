"""Running quillbeam-server (and a PostgreSQL for it) from the tests.

PostgreSQL: when QUILLBEAM_TEST_POSTGRES names a server (.ci/run starts one), the tests
use it, each test in a database of its own; otherwise the first test that needs one
starts a private cluster in a temporary directory, as an unprivileged user when the
tests run as root.
"""

import base64
import http.client
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import uuid

from conftest import BUILD

SERVER = os.path.join(BUILD, "quillbeam-server")


def postgres_bin_dir():
    """The directory of Debian's PostgreSQL server programs, or None."""
    root = "/usr/lib/postgresql"
    if not os.path.isdir(root):
        return None
    versions = sorted((d for d in os.listdir(root) if d.isdigit()), key=int, reverse=True)
    for version in versions:
        path = os.path.join(root, version, "bin")
        if os.path.exists(os.path.join(path, "postgres")) and os.path.exists(os.path.join(path, "initdb")):
            return path
    return None


class PostgresCluster:
    """A throw-away cluster listening only on a Unix socket in its own directory."""

    def __init__(self):
        self.bin = postgres_bin_dir()
        if self.bin is None:
            raise RuntimeError("PostgreSQL server programs not found under /usr/lib/postgresql")
        self.root = tempfile.mkdtemp(prefix="quillbeam-pg-")
        self.data = os.path.join(self.root, "data")
        self.socket_dir = self.root
        self.user = None
        self.process = None
        if os.geteuid() == 0:
            # PostgreSQL refuses to run as root.
            entry = pwd.getpwnam("nobody")
            os.chown(self.root, entry.pw_uid, entry.pw_gid)
            self.user = entry
        os.chmod(self.root, 0o700)

    def _as_owner(self, argv):
        if self.user is None:
            return argv
        return ["setpriv", "--reuid={}".format(self.user.pw_uid), "--regid={}".format(self.user.pw_gid),
                "--clear-groups", "--"] + argv

    def start(self):
        subprocess.run(self._as_owner([os.path.join(self.bin, "initdb"), "-D", self.data, "-U", "quillbeam",
                                       "--auth=trust", "--no-sync", "-E", "UTF8", "--locale=C"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        log = os.path.join(self.root, "postgres.log")
        self.process = subprocess.Popen(
            self._as_owner([os.path.join(self.bin, "postgres"), "-D", self.data, "-k", self.socket_dir,
                            "-c", "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=200",
                            "-c", "shared_buffers=64MB"]),
            stdout=subprocess.DEVNULL, stderr=open(log, "ab"))
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("postgres ended at start: " + open(log).read()[-2000:])
            ready = subprocess.run([os.path.join(self.bin, "pg_isready"), "-h", self.socket_dir, "-U", "quillbeam",
                                    "-d", "postgres"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if ready.returncode == 0:
                return self
            time.sleep(0.1)
        raise RuntimeError("postgres did not become ready: " + open(log).read()[-2000:])

    def url(self, database="postgres"):
        return "postgresql://quillbeam@/{}?host={}".format(database, urllib.parse.quote(self.socket_dir, safe="/"))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # fast shutdown
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def psql(url, sql):
    bin_dir = postgres_bin_dir()
    psql_path = os.path.join(bin_dir, "psql") if bin_dir and os.path.exists(os.path.join(bin_dir, "psql")) \
        else shutil.which("psql")
    return subprocess.run([psql_path, "-v", "ON_ERROR_STOP=1", "-qAt", "-d", url, "-c", sql], check=True,
                          stdout=subprocess.PIPE, universal_newlines=True).stdout


def fresh_database(base_url):
    """A new empty database on the server of `base_url`; its URL."""
    name = "qb_" + uuid.uuid4().hex[:12]
    psql(base_url, "CREATE DATABASE {}".format(name))
    parts = urllib.parse.urlsplit(base_url)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, parts.fragment))


class Server:
    """One quillbeam-server process."""

    def __init__(self, data, database=None, options=(), env=None):
        self.data = str(data)
        self.database = database
        self.options = list(options)
        self.env = env
        self.process = None
        self.url = None
        self.log_path = os.path.join(self.data + "-logs", "server-{}.log".format(uuid.uuid4().hex[:6]))

    def store_args(self):
        args = ["--data", self.data]
        if self.database:
            args += ["--database", self.database]
        return args

    def keys(self, *args):
        return subprocess.run([SERVER, "keys", args[0]] + self.store_args() + list(args[1:]), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=60)

    def add_key(self, name):
        done = self.keys("add", name)
        assert done.returncode == 0, done.stderr
        key = re.search(r"^access key: (\S+)$", done.stdout, re.M).group(1)
        secret = re.search(r"^access secret: (\S+)$", done.stdout, re.M).group(1)
        return key, secret

    def start(self, listen="127.0.0.1:0"):
        os.makedirs(os.path.dirname(self.log_path), exist_ok=True)
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen([SERVER, "serve", "--listen", listen] + self.store_args() + self.options,
                                        stdout=subprocess.PIPE, stderr=self.log, universal_newlines=True,
                                        env=self.env)
        line = self.process.stdout.readline()
        match = re.match(r"listening on (\S+)$", line.strip())
        assert match, "server did not start: {!r} {}".format(line, self.log_text())
        self.url = match.group(1)
        return self

    def log_text(self):
        self.log.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def port(self):
        return int(self.url.rsplit(":", 1)[1])

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=timeout)
        finally:
            self.process.stdout.close()
            self.log.close()


def basic(key, secret):
    return "Basic " + base64.b64encode("{}:{}".format(key, secret).encode()).decode()


def request(server, method, path, body=None, auth=None, headers=None, timeout=60):
    """One request on a fresh connection: (status, headers, body bytes)."""
    host, port = "127.0.0.1", server.port()
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    all_headers = dict(headers or {})
    if auth is not None:
        all_headers["Authorization"] = basic(*auth)
    conn.request(method, path, body=body, headers=all_headers)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, dict(answer.getheaders()), data
