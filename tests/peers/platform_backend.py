#!/usr/bin/python3
"""A platform backend for tests: the server end of the agent's WebSocket, on loopback.

Written on Debian's python3-websockets (10.x); run it with /usr/bin/python3.

    platform_backend.py --port-file F --record F [--port P] [--host 127.0.0.1]
                        [--commands F] [--scenario F] [--token T] [--cert C --key K]

It listens (port 0 picks a free one), writes the port to --port-file once it listens, and records
everything it sees as JSON lines in --record, each with "event", "conn" (0, 1, ... per upgrade
request) and "t" (CLOCK_MONOTONIC seconds):
    request   path, headers, peer                every upgrade request (peer: the agent's address)
    rejected  status                             answered without upgrading (403 for a wrong token)
    open                                         upgraded
    message   text, binary, json (or null)       a data message from the agent
    control   opcode, len, hex                   a ping, pong or close frame from the agent
    closed    code, reason, reset                the connection ended (reset: TCP said so with
                                                 a reset, which can lose what came last)
    violation what                               the request or a message broke a rule

Every message of the agent is checked against what the platform takes (docs/platform-mode.md):
the first is a register; each has exactly its type's keys of their types, an optional key only
where it may be left out. session_ready's public_ip, when there, is an address, and the one the
connection comes from.

What it does on each connection comes from --scenario, a JSON file
    {"connections": [plan, plan, ...], "default": plan}      (plan i for connection i)
    plan = {"status": 403, ...}          answer the upgrade with this HTTP status instead
                                         (and "body": text, "headers": {name: value} with it)
         | {"first_frame": MESSAGE, "actions": [ACTION, ...]}
and from --commands, a file the test appends JSON lines to: each line is one ACTION for the newest
open connection (held until one is open). ACTIONs:
    {"wait_for": "register", "count": 1, "timeout": 30}   until that many messages of the type came
    {"send": MESSAGE}            a text message (a JSON value, or a string sent as it is)
    {"send_binary": MESSAGE}     the same as a binary message
    {"send_fragments": MESSAGE, "parts": 3}                a text message in that many frames
    {"send_together": [MESSAGE, ...]}                     text messages in one write (records "sent")
    {"send_trickle": MESSAGE, "pause": 0.01}              a text message's frame one byte per write,
                                 with TCP_NODELAY and that pause after each, so that every read of
                                 the agent gets one byte (records "sent" with the writes)
    {"raw": "hex"}               bytes written to the connection as they are
    {"raw_frame": {"opcode": 9, "fin": true, "hex": "..", "length": n, "fill": "a"}}
                                 one unmasked frame: payload from hex, or `length` bytes of `fill`
    {"sleep": seconds}
    {"stall": seconds}           a busy backend: its whole event loop blocked, nothing read or written
    {"close": 4009, "reason": "replaced"}                 a close handshake with that code
    {"abort": true}              drop the TCP connection without a close frame
    {"stop_reading": true}       leave the agent's messages unread (records "reading_stopped"):
                                 the server's buffers, then the socket's, then the agent's fill
    {"resume_reading": true}     read them again (records "reading_resumed")
first_frame is a MESSAGE sent in the same TCP segment (one write) as the 101 response.
With --token, an upgrade request whose agent-token differs is answered 403.

The messages a platform sends the agent, for "send":
    {"type": "ping"}                                        the agent answers {"type":"pong"}
    {"type": "prepare_session", "session_id": "s1", "client_id": "c1",
     "encryption_key": "<32 bytes, Base64>", "session_token_sha256": "<64 hex digits>",
     "max_duration_sec": 3600,
     "constraints": {"codec": "h264", "resolution": "1920x1080", "max_fps": 60,
                     "bitrate_kbps": 15000},
     "session_isolation": {"hide_desktop": false, "launch_steam": false, "steam_app_id": ""}}
        a rental: the agent waits for the launcher whose session token has that SHA-256 and
        answers session_ready; each constraint sent is a ceiling for the session
    {"type": "terminate_session", "session_id": "s1", "reason": "saas_terminated"}
        ends that session; the agent answers session_ended
"""
import argparse
import asyncio
import http
import ipaddress
import json
import os
import signal
import socket
import ssl
import time

import websockets
from websockets.frames import Opcode
from websockets.legacy.server import WebSocketServerProtocol

REGISTER_REQUIRED = {
    "type": str, "agent_version": str, "gpu_model": str, "gpu_vram_mb": int, "cpu_model": str,
    "ram_mb": int, "os_version": str, "supported_codecs": list, "port_base": int,
}
REGISTER_OPTIONAL = {"max_resolution": str, "max_fps": int}
NUMBER = (int, float)
# Every other message the agent sends: (required keys, optional keys).
SCHEMAS = {
    "heartbeat": ({"type": str, "status": str, "cpu_pct": NUMBER, "gpu_pct": NUMBER, "ram_mb_free": NUMBER},
                  {}),
    "pong": ({"type": str}, {}),
    "session_ready": ({"type": str, "session_id": str, "ports": dict}, {"public_ip": str}),
    "session_stats": ({"type": str, "session_id": str, "fps": NUMBER, "bitrate_kbps": NUMBER,
                       "latency_ms": NUMBER, "packet_loss_pct": NUMBER, "uptime_sec": NUMBER}, {}),
    "session_ended": ({"type": str, "session_id": str, "reason": str, "duration_sec": int}, {}),
    "error": ({"type": str, "code": str, "message": str}, {"session_id": str}),
}


def schema_problem(m, required, optional):
    """What is wrong with message m against its keys, or None."""
    for key, kind in required.items():
        if key not in m:
            return "key %s missing" % key
    for key, value in m.items():
        kind = required.get(key, optional.get(key))
        if kind is None:
            return "unknown key " + key
        if not isinstance(value, kind) or isinstance(value, bool):
            return "key %s of the wrong type" % key
    return None


def plain_address(text):
    """The address without an IPv4-mapped prefix, or None when it is none."""
    try:
        address = ipaddress.ip_address(text)
    except ValueError:
        return None
    mapped = getattr(address, "ipv4_mapped", None)
    return mapped or address


class Backend:
    def __init__(self, args):
        self.args = args
        self.record_file = open(args.record, "a", buffering=1)
        self.scenario = {}
        if args.scenario:
            with open(args.scenario) as f:
                self.scenario = json.load(f)
        self.next_conn = 0
        self.current = None          # newest open connection
        self.current_changed = asyncio.Event()

    def record(self, event, conn, **fields):
        line = {"event": event, "conn": conn, "t": time.monotonic()}
        line.update(fields)
        self.record_file.write(json.dumps(line) + "\n")

    def plan_for(self, conn):
        conns = self.scenario.get("connections", [])
        if conn < len(conns):
            return conns[conn]
        return self.scenario.get("default", {})

    async def watch_commands(self):
        if not self.args.commands:
            return
        offset = 0
        pending = b""
        while True:
            try:
                with open(self.args.commands, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            offset += len(chunk)
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if line.strip():
                    await self.run_live(json.loads(line))
            await asyncio.sleep(0.02)

    async def run_live(self, action):
        while self.current is None or self.current.closed:
            self.current_changed.clear()
            await self.current_changed.wait()
        await self.current.run_action(action)


def message_text(value):
    return value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))


def server_frame(opcode, payload, fin=True):
    head = bytearray([(0x80 if fin else 0) | (opcode & 0x0F)])
    n = len(payload)
    if n <= 125:
        head.append(n)
    elif n <= 0xFFFF:
        head.append(126)
        head += n.to_bytes(2, "big")
    else:
        head.append(127)
        head += n.to_bytes(8, "big")
    return bytes(head) + payload


class Protocol(WebSocketServerProtocol):
    backend = None

    async def process_request(self, path, headers):
        b = self.backend
        self.conn = b.next_conn
        self.reset = False
        b.next_conn += 1
        self.plan = b.plan_for(self.conn)
        self.received = {}
        self.got_message = asyncio.Event()
        self.reading = asyncio.Event()
        self.reading.set()
        peer = self.transport.get_extra_info("peername")
        self.peer = peer[0] if peer else ""
        b.record("request", self.conn, path=path, headers={k: v for k, v in headers.raw_items()},
                 peer=self.peer)
        if path != "/agent/connect":
            b.record("violation", self.conn, what="request path " + path)
            return self.reject(404)
        token = headers.get("agent-token")
        if token is None:
            b.record("violation", self.conn, what="no agent-token header")
        if b.args.token is not None and token != b.args.token:
            return self.reject(403)
        if "status" in self.plan:
            return self.reject(int(self.plan["status"]), self.plan.get("body", "rejected\n"),
                               self.plan.get("headers", {}))
        return None

    def reject(self, status, body="rejected\n", headers=None):
        self.backend.record("rejected", self.conn, status=status)
        extra = list((headers or {}).items())
        return (http.HTTPStatus(status), [("Content-Type", "text/plain")] + extra, body.encode())

    def write_http_response(self, status, headers, body=None):
        first = self.plan.get("first_frame") if status == 101 else None
        if first is None:
            return super().write_http_response(status, headers, body)
        # The 101 response and the first frame leave in one write, so in one TCP segment.
        self.response_headers = headers
        response = f"HTTP/1.1 {status.value} {status.phrase}\r\n" + str(headers)
        frame = server_frame(Opcode.TEXT, message_text(first).encode())
        self.transport.write(response.encode() + frame)

    def connection_lost(self, exc):
        self.reset = isinstance(exc, ConnectionResetError)
        super().connection_lost(exc)

    async def read_frame(self, max_size):
        frame = await super().read_frame(max_size)
        if frame.opcode in (Opcode.PING, Opcode.PONG, Opcode.CLOSE):
            self.backend.record("control", self.conn, opcode=int(frame.opcode), len=len(frame.data),
                                hex=frame.data.hex())
        return frame

    def note_message(self, msg):
        binary = isinstance(msg, bytes)
        text = msg.decode("utf-8", "replace") if binary else msg
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        kind = parsed.get("type") if isinstance(parsed, dict) else None
        if self.received.get("__any__", 0) == 0:
            self.check_register(parsed)
        else:
            self.check_message(parsed)
        self.received["__any__"] = self.received.get("__any__", 0) + 1
        if kind is not None:
            self.received[kind] = self.received.get(kind, 0) + 1
        self.backend.record("message", self.conn, text=text, binary=binary, json=parsed)
        self.got_message.set()

    def check_register(self, m):
        what = None
        if not isinstance(m, dict) or m.get("type") != "register":
            what = "first message is not a register"
        else:
            for key, kind in REGISTER_REQUIRED.items():
                if not isinstance(m.get(key), kind) or isinstance(m.get(key), bool):
                    what = "register key %s missing or of the wrong type" % key
            for key in m:
                if key not in REGISTER_REQUIRED and key not in REGISTER_OPTIONAL:
                    what = "register has the unknown key " + key
            for key, kind in REGISTER_OPTIONAL.items():
                if key in m and not isinstance(m[key], kind):
                    what = "register key %s of the wrong type" % key
            if not all(isinstance(c, str) for c in m.get("supported_codecs", [])):
                what = "supported_codecs holds a non-string"
        if what:
            self.backend.record("violation", self.conn, what=what)

    def check_message(self, m):
        kind = m.get("type") if isinstance(m, dict) else None
        if kind not in SCHEMAS:
            what = "a message of no known type: %r" % (kind,)
        else:
            what = schema_problem(m, *SCHEMAS[kind])
            if what:
                what = kind + " " + what
            elif kind == "session_ready":
                what = self.ready_problem(m)
        if what:
            self.backend.record("violation", self.conn, what=what)

    def ready_problem(self, m):
        ports = m["ports"]
        if sorted(ports) != ["audio", "input", "video"] or not all(
                isinstance(p, int) and not isinstance(p, bool) and 0 < p < 65536 for p in ports.values()):
            return "session_ready ports are not video, audio and input, each a port"
        if "public_ip" not in m:
            return None
        address = plain_address(m["public_ip"])
        if address is None or address.is_unspecified:
            return "session_ready public_ip %r is no address" % m["public_ip"]
        if address != plain_address(self.peer):
            return "session_ready public_ip %s is not %s, where the connection comes from" % (
                m["public_ip"], self.peer)
        return None

    async def wait_for(self, kind, count, timeout):
        deadline = time.monotonic() + timeout
        while self.received.get(kind, 0) < count and not self.closed:
            self.got_message.clear()
            left = deadline - time.monotonic()
            if left <= 0:
                return
            try:
                await asyncio.wait_for(self.got_message.wait(), left)
            except asyncio.TimeoutError:
                return

    async def run_action(self, a):
        if self.closed:
            return
        if "wait_for" in a:
            await self.wait_for(a["wait_for"], a.get("count", 1), a.get("timeout", 30))
        elif "send" in a:
            await self.send(message_text(a["send"]))
        elif "send_binary" in a:
            await self.send(message_text(a["send_binary"]).encode())
        elif "send_fragments" in a:
            text = message_text(a["send_fragments"])
            parts = max(1, int(a.get("parts", 2)))
            step = max(1, -(-len(text) // parts))
            await self.send([text[i:i + step] for i in range(0, len(text), step)])
        elif "send_together" in a:
            frames = [server_frame(Opcode.TEXT, message_text(m).encode()) for m in a["send_together"]]
            self.transport.write(b"".join(frames))
            self.backend.record("sent", self.conn, count=len(frames))
        elif "send_trickle" in a:
            frame = server_frame(Opcode.TEXT, message_text(a["send_trickle"]).encode())
            sock = self.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pause = float(a.get("pause", 0.01))
            for i in range(len(frame)):
                self.transport.write(frame[i:i + 1])
                await asyncio.sleep(pause)
            self.backend.record("sent", self.conn, count=1, writes=len(frame))
        elif "raw" in a:
            self.transport.write(bytes.fromhex(a["raw"]))
        elif "raw_frame" in a:
            f = a["raw_frame"]
            if "hex" in f:
                payload = bytes.fromhex(f["hex"])
            else:
                payload = (f.get("fill", "a").encode() * int(f["length"]))[:int(f["length"])]
            self.transport.write(server_frame(int(f["opcode"]), payload, f.get("fin", True)))
        elif "sleep" in a:
            await asyncio.sleep(float(a["sleep"]))
        elif "stall" in a:
            time.sleep(float(a["stall"]))
        elif "close" in a:
            await self.close(int(a["close"]), a.get("reason", ""))
        elif "abort" in a:
            self.transport.abort()
        elif "stop_reading" in a:
            # The library stops taking frames off the socket once max_queue messages wait.
            self.reading.clear()
            self.backend.record("reading_stopped", self.conn)
        elif "resume_reading" in a:
            self.reading.set()
            self.backend.record("reading_resumed", self.conn)


async def handler(ws, path):
    b = ws.backend
    b.record("open", ws.conn)
    b.current = ws
    b.current_changed.set()

    async def reader():
        try:
            while True:
                await ws.reading.wait()
                ws.note_message(await ws.recv())
        except websockets.ConnectionClosed:
            pass

    reading = asyncio.ensure_future(reader())
    try:
        for action in ws.plan.get("actions", []):
            await ws.run_action(action)
        await ws.wait_closed()
    finally:
        ws.reading.set()  # what is left is read, then the reader sees the end
        await reading
        b.record("closed", ws.conn, code=ws.close_code, reason=ws.close_reason, reset=ws.reset)


async def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback)")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    p.add_argument("--port-file", required=True, help="the port is written here once it listens")
    p.add_argument("--record", required=True, help="JSON lines of everything seen")
    p.add_argument("--commands", help="a file of ACTION lines, read as they are appended")
    p.add_argument("--scenario", help="a JSON file: what to do on each connection")
    p.add_argument("--token", help="the agent token to accept (others get 403)")
    p.add_argument("--cert", help="a PEM certificate: serve wss:// (needs --key)")
    p.add_argument("--key", help="the certificate's PEM key")
    args = p.parse_args()

    backend = Backend(args)
    Protocol.backend = backend
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    stop = asyncio.get_running_loop().create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))

    async with websockets.serve(handler, args.host, args.port, create_protocol=Protocol, ssl=context,
                                max_size=None, ping_interval=None, compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.rename(tmp, args.port_file)
        watcher = asyncio.ensure_future(backend.watch_commands())
        await stop
        watcher.cancel()
    backend.record_file.close()


if __name__ == "__main__":
    asyncio.run(main())
