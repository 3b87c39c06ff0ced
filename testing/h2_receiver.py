"""A webhook receiver that speaks only HTTP/2 over TLS, for end-to-end tests.

Built on Debian's python3-h2, which shares no code with the service's client.
It answers each delivery 204, or 503 while the delivery's id is among the
refused ones, and records one line per request in RECORD: the delivery id,
the status it answered and the protocol the connection agreed on. With
--unasked, after every answer it also writes frames nobody asked for: a PING,
a second response on the stream it just closed, and a response on a stream
the client has not opened. None of them may ever answer a delivery.

    h2_receiver.py CERT KEY RECORD [--refuse ID:TIMES ...] [--unasked]

It listens on 127.0.0.1 on a port the system picks, prints "port N" once
listening, and serves until it is ended.
"""

import argparse
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.events

# HEADERS with END_STREAM and END_HEADERS whose block is the one HPACK
# static-table entry ":status: 204" (index 9), so it needs no encoder state.
FRAME_HEADERS = 0x1
FLAGS_END_STREAM_HEADERS = 0x1 | 0x4
STATUS_204_BLOCK = b"\x89"


def raw_frame(frame_type, flags, stream_id, payload):
    length = struct.pack(">I", len(payload))[1:]
    return length + bytes([frame_type, flags]) + struct.pack(">I", stream_id) + payload


class Receiver:
    def __init__(self, record_path, refuse, unasked):
        self.record = open(record_path, "a", buffering=1)
        self.lock = threading.Lock()
        self.refuse = refuse  # delivery id -> refusals left
        self.unasked = unasked

    def status_for(self, delivery_id):
        with self.lock:
            left = self.refuse.get(delivery_id, 0)
            if left > 0:
                self.refuse[delivery_id] = left - 1
                return 503
            return 204

    def note(self, delivery_id, status, protocol):
        with self.lock:
            self.record.write(f"{delivery_id} {status} {protocol}\n")

    def serve(self, tls_socket):
        protocol = tls_socket.selected_alpn_protocol() or "http/1.1"
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        tls_socket.sendall(conn.data_to_send())
        delivery_ids = {}
        try:
            while True:
                data = tls_socket.recv(65536)
                if not data:
                    return
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.RequestReceived):
                        headers = {k.decode(): v.decode() for k, v in event.headers}
                        delivery_ids[event.stream_id] = headers.get("x-tesk-delivery-id", "")
                    elif isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(
                            event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        self.answer(tls_socket, conn, event.stream_id,
                                    delivery_ids.pop(event.stream_id, ""), protocol)
                tls_socket.sendall(conn.data_to_send())
        except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
            return
        finally:
            tls_socket.close()

    def answer(self, tls_socket, conn, stream_id, delivery_id, protocol):
        status = self.status_for(delivery_id)
        conn.send_headers(stream_id, [(":status", str(status))], end_stream=True)
        tls_socket.sendall(conn.data_to_send())
        self.note(delivery_id, status, protocol)
        if not self.unasked:
            return
        conn.ping(b"unasked!")
        tls_socket.sendall(conn.data_to_send())
        # Written past h2's own state, which would refuse to send them.
        tls_socket.sendall(
            raw_frame(FRAME_HEADERS, FLAGS_END_STREAM_HEADERS, stream_id, STATUS_204_BLOCK))
        tls_socket.sendall(
            raw_frame(FRAME_HEADERS, FLAGS_END_STREAM_HEADERS, stream_id + 100, STATUS_204_BLOCK))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("cert")
    parser.add_argument("key")
    parser.add_argument("record")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--unasked", action="store_true")
    args = parser.parse_args()
    refuse = {}
    for item in args.refuse:
        delivery_id, times = item.rsplit(":", 1)
        refuse[delivery_id] = int(times)
    receiver = Receiver(args.record, refuse, args.unasked)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"port {listener.getsockname()[1]}", flush=True)
    while True:
        client, _ = listener.accept()
        try:
            tls_socket = context.wrap_socket(client, server_side=True)
        except (OSError, ssl.SSLError):
            client.close()
            continue
        threading.Thread(target=receiver.serve, args=(tls_socket,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
