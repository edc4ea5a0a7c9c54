"""``quillbeam fetch --server URL DOWNLOAD_KEY DIR``: downloads a report archive from the
report service and unpacks it into DIR.

The decryption key is read from standard input (prompted for without echo on a
terminal), never from the command line, where other users of the machine could read
it. The archive is decrypted and extracted by quillbeam-unpack, the same safe unpack
the profiler uses for its local report. Like the profiler's own upload, plain http://
is refused unless the service is on this machine: the download key is a capability
and must not cross a network in the clear.
"""

import argparse
import ipaddress
import os
import shutil
import subprocess
import sys
import tempfile

USAGE = "quillbeam fetch --server URL DOWNLOAD_KEY DIR"
CHUNK = 1024 * 1024
TIMEOUT = 600


class FetchError(Exception):
    pass


def _host_of(url):
    """The host part of an http(s) URL, as the HTTP client will connect to it."""
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    if any(c in url for c in "\\ \t\r\n"):
        raise FetchError("the server URL {!r} is not a plain URL".format(url))
    return parts.scheme.lower(), (parts.hostname or "")


def is_loopback_host(host):
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def check_server_url(url):
    scheme, host = _host_of(url)
    if scheme == "https":
        return
    if scheme != "http":
        raise FetchError("the server URL must start with https:// (or http:// for this machine): {}".format(url))
    if not is_loopback_host(host):
        raise FetchError(
            "plain http:// is accepted only for a server on this machine (127.0.0.0/8, ::1, localhost); "
            "use https:// for {}".format(host or url))


def _ssl_context():
    import ssl

    context = ssl.create_default_context()
    ca_file = os.environ.get("QUILLBEAM_CA_FILE")
    if ca_file:
        try:
            context.load_verify_locations(cafile=ca_file)
        except (OSError, ssl.SSLError) as e:
            raise FetchError("cannot use QUILLBEAM_CA_FILE {}: {}".format(ca_file, e))
    return context


def _unpack_tool():
    candidates = []
    library = os.environ.get("QUILLBEAM_LIBRARY")
    if library:
        candidates.append(os.path.dirname(os.path.abspath(library)))
    here = os.path.dirname(os.path.abspath(__file__))
    candidates += [here, os.path.join(os.path.dirname(os.path.dirname(here)), "build")]
    for directory in candidates:
        path = os.path.join(directory, "quillbeam-unpack")
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    raise FetchError("quillbeam-unpack was not found; build it with 'make build'")


def _read_key():
    if sys.stdin is None:
        raise FetchError("no decryption key: standard input is closed")
    if sys.stdin.isatty():
        import getpass

        key = getpass.getpass("Decryption key: ")
    else:
        key = sys.stdin.readline()
    key = key.strip()
    if not key:
        raise FetchError("no decryption key given on standard input")
    return key


def download(server, download_key, target):
    """Writes the archive for `download_key` into the open binary file `target`."""
    from urllib.error import HTTPError, URLError
    from urllib.parse import quote
    from urllib.request import Request, build_opener, HTTPSHandler, HTTPRedirectHandler

    check_server_url(server)

    class NoRedirects(HTTPRedirectHandler):
        # A redirect would send the download key on to wherever the answer says.
        def redirect_request(self, *args, **kwargs):
            return None

    url = server + "/v1/reports/" + quote(download_key, safe="")
    opener = build_opener(HTTPSHandler(context=_ssl_context()), NoRedirects())
    try:
        with opener.open(Request(url, method="GET"), timeout=TIMEOUT) as answer:
            expected = answer.headers.get("Content-Length")
            received = 0
            while True:
                chunk = answer.read(CHUNK)
                if not chunk:
                    break
                target.write(chunk)
                received += len(chunk)
    except HTTPError as e:
        if e.code == 404:
            raise FetchError("the service has no report for this download key")
        raise FetchError("the service answered {} {}".format(e.code, e.reason))
    except (URLError, OSError) as e:
        reason = getattr(e, "reason", e)
        raise FetchError("cannot download the report: {}".format(reason))
    if expected is not None and received != int(expected):
        raise FetchError("the download ended early ({} of {} bytes)".format(received, expected))
    target.flush()


def fetch(server, download_key, directory, key):
    unpack = _unpack_tool()
    with tempfile.NamedTemporaryFile(prefix="quillbeam-fetch-", suffix=".zeb") as archive:
        download(server.rstrip("/"), download_key, archive)
        done = subprocess.run([unpack, archive.name, directory], input=key + "\n", universal_newlines=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if done.returncode != 0:
        message = done.stderr.strip().replace("quillbeam-unpack: ", "")
        raise FetchError(message or "quillbeam-unpack failed")


def _positionals_last(argv):
    # Download keys are URL-safe base64 and may begin with "-": anything that is not one of
    # our own options is taken as written, after "--", so it is never read as an option.
    options, positionals = [], []
    arguments = iter(argv)
    for argument in arguments:
        if argument == "--":
            positionals.extend(arguments)
        elif argument in ("-h", "--help") or argument.startswith("--server="):
            options.append(argument)
        elif argument == "--server":
            options.append(argument)
            value = next(arguments, None)
            if value is not None:
                options.append("--server=" + value)
                options.remove("--server")
        else:
            positionals.append(argument)
    return options + ["--"] + positionals


def main(argv):
    parser = argparse.ArgumentParser(prog="quillbeam fetch", usage=USAGE,
                                     description="Download a report from the report service and unpack it into DIR. "
                                     "The decryption key is read from standard input.")
    parser.add_argument("--server", required=True, metavar="URL", help="the report service, e.g. https://host:8443")
    parser.add_argument("download_key", metavar="DOWNLOAD_KEY")
    parser.add_argument("directory", metavar="DIR")
    args = parser.parse_args(_positionals_last(argv))
    try:
        check_server_url(args.server)
        key = _read_key()
        created = not os.path.exists(args.directory)
        try:
            fetch(args.server, args.download_key, args.directory, key)
        except BaseException:
            # Nothing half-unpacked stays behind in a directory this command made.
            if created and os.path.isdir(args.directory):
                shutil.rmtree(args.directory, ignore_errors=True)
            raise
    except FetchError as e:
        sys.stderr.write("quillbeam fetch: {}\n".format(e))
        return 1
    except KeyboardInterrupt:
        return 130
    sys.stderr.write("quillbeam fetch: report unpacked into {}\n".format(args.directory))
    return 0
