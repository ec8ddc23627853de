#!/usr/bin/env python3
"""An RFC 3161 timestamp server on the loopback, for the signing tests: the
same "-ts URL" a user sets in QLOOKUP_SIGN_TIMESTAMP_URL, answered by
"openssl ts -reply" with a test TSA's certificate.

    tsa_server.py start DIR CERT KEY CHAIN   serve; DIR/url names it once it listens
    tsa_server.py stop DIR                   end it and wait until it is gone

It listens on 127.0.0.1 only, at a port the system picks, and ends by itself
after MAX_REQUESTS requests or MAX_SECONDS, whichever comes first, so a run
that never reaches "stop" leaves nothing behind for long.
"""
import http.server
import os
import signal
import subprocess
import sys
import tempfile
import time

MAX_REQUESTS = 100
MAX_SECONDS = 1800
MAX_QUERY = 64 * 1024  # a query is a hash and a nonce: some 60 bytes

CONFIG = """\
[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = no
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def serve(folder, cert, key, chain):
    config = os.path.join(folder, "tsa.cnf")
    with open(config, "w") as out:
        out.write(CONFIG.format(serial=os.path.join(folder, "serial")))
    with open(os.path.join(folder, "serial"), "w") as out:
        out.write("01\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if not 0 < length <= MAX_QUERY:
                self.send_error(413 if length else 411)
                return
            with tempfile.TemporaryDirectory(dir=folder) as work:
                query, reply = os.path.join(work, "query.tsq"), os.path.join(work, "reply.tsr")
                with open(query, "wb") as out:
                    out.write(self.rfile.read(length))
                made = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config, "-queryfile", query,
                     "-signer", cert, "-inkey", key, "-chain", chain, "-out", reply],
                    capture_output=True, text=True)
                if made.returncode != 0:
                    self.log_message("openssl ts -reply failed: %s", made.stderr.strip())
                    self.send_error(500)
                    return
                with open(reply, "rb") as answer:
                    body = answer.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(http.server.HTTPServer):
        requests = 0

        def verify_request(self, request, client_address):
            self.requests += 1
            return True

    server = Server(("127.0.0.1", 0), Handler)
    server.timeout = 1
    url = f"http://127.0.0.1:{server.server_address[1]}/"
    with open(os.path.join(folder, "url.partial"), "w") as out:
        out.write(url + "\n")
    os.replace(os.path.join(folder, "url.partial"), os.path.join(folder, "url"))
    print(f"tsa_server.py: {url}, pid {os.getpid()}", flush=True)
    deadline = time.monotonic() + MAX_SECONDS
    stopped = []
    signal.signal(signal.SIGTERM, lambda *_: stopped.append(True))
    while not stopped and server.requests < MAX_REQUESTS and time.monotonic() < deadline:
        server.handle_request()
    print(f"tsa_server.py: ending after {server.requests} requests", flush=True)
    server.server_close()
    os.remove(os.path.join(folder, "url"))


def running(pid):
    """Whether pid is alive; a zombie whose parent is gone counts as ended."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def main():
    command, folder = sys.argv[1], os.path.abspath(sys.argv[2])
    pid_file = os.path.join(folder, "pid")
    if command == "start":
        cert, key, chain = sys.argv[3:6]
        os.makedirs(folder, exist_ok=True)
        for stale in ("url", "pid"):
            if os.path.exists(os.path.join(folder, stale)):
                os.remove(os.path.join(folder, stale))
        # Its own session, every descriptor to the log: ctest waits for the
        # pipes of the test that starts it, and must not wait for this.
        with open(os.path.join(folder, "log"), "a") as log:
            child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", folder,
                                      cert, key, chain], stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        with open(pid_file, "w") as out:
            out.write(f"{child.pid}\n")
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(folder, "url")):
            if child.poll() is not None or time.monotonic() > deadline:
                sys.exit(f"tsa_server.py: the server did not start (see {folder}/log)")
            time.sleep(0.05)
        with open(os.path.join(folder, "url")) as url:
            print(url.read().strip())
    elif command == "serve":
        serve(folder, *sys.argv[3:6])
    elif command == "stop":
        if not os.path.exists(pid_file):
            return
        with open(pid_file) as pid_text:
            pid = int(pid_text.read())
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while running(pid):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                break
            time.sleep(0.05)
        os.remove(pid_file)
    else:
        sys.exit(f"tsa_server.py: unknown command {command}")


if __name__ == "__main__":
    main()
