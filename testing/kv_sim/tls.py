"""TLS for the key-value listeners (`--kv-tls CERT KEY`): a server-side TLS layer over an accepted
socket that offers the calls the connection code makes of a plain one (recv, sendall, close).

The TLS state lives in memory buffers and every call into it holds one lock, so the connection's
own thread, blocked reading the socket, and the control side, pushing server-initiated packets,
never use the TLS object at the same time (OpenSSL does not allow that). The handshake runs on
the connection's thread, so a client that never finishes it holds up only its own connection.
"""
import ssl
import threading


def server_context(cert, key):
    """The context of every TLS listener: the certificate chain CERT with its key KEY."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class TlsSocket:
    def __init__(self, raw, context):
        self.raw = raw
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_side=True)
        self._lock = threading.Lock()  # guards _tls, _in and _out

    def _flush(self):
        """Sends what TLS has written. Caller holds _lock."""
        data = self._out.read()
        if data:
            self.raw.sendall(data)

    def _feed(self):
        """Hands the next bytes from the socket to TLS (the end of input at EOF)."""
        data = self.raw.recv(1 << 16)
        with self._lock:
            if data:
                self._in.write(data)
            else:
                self._in.write_eof()

    def _run(self, op):
        """op() under the lock, reading more input for as long as TLS wants it."""
        while True:
            with self._lock:
                try:
                    out = op()
                    self._flush()
                    return out
                except ssl.SSLWantReadError:
                    self._flush()
            self._feed()

    def handshake(self):
        """Raises ssl.SSLError when the client refuses or breaks the handshake."""
        self._run(self._tls.do_handshake)

    def recv(self, n):
        """Up to n bytes; b"" once the client closed its side (close_notify or EOF)."""
        try:
            return self._run(lambda: self._tls.read(n))
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return b""

    def sendall(self, data):
        with self._lock:
            self._tls.write(data)
            self._flush()

    def close(self):
        self.raw.close()
