"""A telvane-reader serving metrics --listen for a test: started on a port of
its own, asked over HTTP until it answers, stopped however the test ends.
Used by reader_test.py, prometheus_test.py and dashboard_test.py."""
import socket
import subprocess
import threading
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServingReader:
    """READER -b BOOTSTRAP -t TOPIC ARGS... metrics --listen LISTEN.

    host is where the test asks (the listen address may name another form
    of it); with keep_stderr, what the reader says is kept in .lines."""

    def __init__(self, reader, bootstrap, topic, args=(), port=None, listen=None,
                 host="127.0.0.1", keep_stderr=False):
        self.port = port or free_port()
        self.host = host
        self.args = [reader, "-b", bootstrap, "-t", topic, *args, "metrics", "--listen",
                     listen or "127.0.0.1:%d" % self.port]
        self.keep_stderr, self.lines = keep_stderr, []
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE if self.keep_stderr else subprocess.DEVNULL,
                                     text=True)
        self.said = None
        if self.keep_stderr:
            self.said = threading.Thread(target=lambda p=self.proc: self.lines.extend(p.stderr),
                                         daemon=True)
            self.said.start()

    def url(self, path="/"):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def get(self, path, timeout=2):
        """The body at path, or None while nothing answers."""
        try:
            return urllib.request.urlopen(self.url(path), timeout=timeout).read().decode()
        except OSError:
            return None

    def wait_for(self, path, until=lambda body: True, seconds=15, timeout=2):
        """The body at path once until(body) holds, or the last one seen ("" for none)."""
        body, deadline = "", time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = self.get(path, timeout)
            if got is not None:
                body = got
                if until(body):
                    break
            time.sleep(0.3)
        return body

    def stop(self, wait_s=10):
        """Terminates the reader (killed after wait_s); its exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=wait_s)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.said:
            self.said.join(timeout=10)
        if self.proc.stderr:
            self.proc.stderr.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
