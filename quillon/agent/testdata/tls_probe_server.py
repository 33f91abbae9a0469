#!/usr/bin/python3
"""A TLS server for the client's handshake tests: tells what each client sent.

Usage: tls_probe_server.py HOST CERT KEY CLIENT_CA
Prints its port, then one JSON line per connection: {"sni": name or null, "client": the client
certificate's common name or null} after a handshake, or {"error": text} when it failed.
A client certificate is asked for but not required; when one is sent it must chain to CLIENT_CA.
"""
import json
import socket
import ssl
import sys


def main():
    host, cert, key, client_ca = sys.argv[1:5]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.load_verify_locations(client_ca)
    ctx.verify_mode = ssl.CERT_OPTIONAL
    seen = {}

    def on_sni(_sock, name, _ctx):
        seen["sni"] = name

    ctx.sni_callback = on_sni
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        seen.clear()
        try:
            with ctx.wrap_socket(conn, server_side=True) as tls:
                peer = tls.getpeercert()
                cn = None
                for rdn in (peer or {}).get("subject", ()):
                    for k, v in rdn:
                        if k == "commonName":
                            cn = v
                print(json.dumps({"sni": seen.get("sni"), "client": cn}), flush=True)
        except (ssl.SSLError, OSError) as e:
            print(json.dumps({"error": str(e)}), flush=True)
            conn.close()


if __name__ == "__main__":
    main()
