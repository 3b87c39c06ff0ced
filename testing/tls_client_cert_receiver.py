"""Test peer: an HTTPS webhook receiver that demands a client certificate.

Listens on 127.0.0.1 at a port the system picks, with the certificate and
key in SERVER_CERT and SERVER_KEY, and accepts only clients whose
certificate the CA in CLIENT_CA signed (a handshake without one, or with one
of another CA, fails). Answers 204 to each request and writes one line per
request to standard output: "accepted <client common name> <method> <path>".
Python's ssl module is OpenSSL too, but none of the service's code.
"""
import http.server
import os
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        subject = dict(x[0] for x in self.connection.getpeercert()["subject"])
        print("accepted", subject.get("commonName", "-"), self.command, self.path, flush=True)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.environ["SERVER_CERT"], os.environ["SERVER_KEY"])
context.load_verify_locations(os.environ["CLIENT_CA"])
context.verify_mode = ssl.CERT_REQUIRED
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)
