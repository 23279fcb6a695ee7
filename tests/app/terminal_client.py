#!/usr/bin/python3
"""A cloud-side terminal client, written apart from the agent: the Noise NK
initiator (dissononce), the binary envelope, application frames and signed
capability tokens. It opens shells on the agent through the queue, which
the test relays:

  terminal_client.py <agent public key hex> <agent secret> [slots]

With "slots" it tries the tunnel slots instead: four peers that only
handshake, then a client with a token, whose tunnel id then gets a
handshake that fails.

It prints "send <hex>" for each envelope the agent should get, reads one hex
line per envelope that the agent published, and ends with one line
"result <json>" that says what it saw.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import select
import struct
import sys
import time

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

# Envelope kinds and application frame kinds: the wire bytes.
HANDSHAKE, TRANSPORT, CLOSE = 1, 2, 3
DATA, OPEN, RESIZE, FRAME_CLOSE, PING, OPEN_ACK = 1, 2, 3, 4, 5, 6

DEADLINE = time.monotonic() + 60


# --- capability tokens -------------------------------------------------------

def token_key(agent_secret):
    """HKDF-SHA256 (RFC 5869): no salt, info "terminal-cap-token", 32 bytes."""
    prk = hmac.new(b"\0" * 32, agent_secret, hashlib.sha256).digest()
    return hmac.new(prk, b"terminal-cap-token" + b"\x01", hashlib.sha256).digest()


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def make_token(key, sid, exp, jti):
    header = b64url(b'{"alg":"HS256","typ":"cap"}')
    claims = b64url(json.dumps({"svc": "terminal", "exp": exp, "sid": sid, "jti": jti}).encode())
    signed = (header + "." + claims).encode("ascii")
    return (header + "." + claims + "." + b64url(hmac.new(key, signed, hashlib.sha256).digest())).encode("ascii")


# --- the relay ---------------------------------------------------------------

class Relay:
    def __init__(self):
        self.pending = b""

    def send(self, kind, tunnel_id, counter, body):
        envelope = bytes([2, kind]) + tunnel_id + struct.pack(">I", counter) + body
        sys.stdout.write("send " + envelope.hex() + "\n")
        sys.stdout.flush()

    def receive(self):
        """The next envelope: (kind, tunnel id, counter, body)."""
        while b"\n" not in self.pending:
            left = DEADLINE - time.monotonic()
            if left <= 0 or not select.select([0], [], [], left)[0]:
                raise TimeoutError("no envelope from the agent")
            chunk = os.read(0, 65536)
            if not chunk:
                raise EOFError("the relay ended")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        envelope = bytes.fromhex(line.decode("ascii").strip())
        if len(envelope) < 22:
            raise ValueError("short envelope")
        return envelope[1], envelope[2:18], struct.unpack(">I", envelope[18:22])[0], envelope[22:]


# --- one tunnel --------------------------------------------------------------

class Tunnel:
    def __init__(self, relay, agent_public_key):
        self.relay = relay
        self.tunnel_id = os.urandom(16)
        self.counter = 0x01020304
        self.counters = set()  # of every envelope the agent sent on the tunnel
        self.output = {}       # session id -> shell output so far
        self.closed = set()    # sessions the agent closed
        self.acks = {}         # session id -> the statuses of its OpenAcks, in order
        self.pings = []        # payloads of the agent's Ping frames
        hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())
        hs.initialize(NKHandshakePattern(), True, b"", rs=PublicKey(agent_public_key))
        self.handshake = hs
        self.tx = self.rx = None

    def connect(self):
        message = bytearray()
        self.handshake.write_message(b"", message)
        self.relay.send(HANDSHAKE, self.tunnel_id, self.counter, bytes(message))
        kind, tunnel_id, counter, body = self.relay.receive()
        if kind != HANDSHAKE or tunnel_id != self.tunnel_id:
            raise ValueError("expected the handshake answer")
        self.counters.add(counter)
        self.tx, self.rx = self.handshake.read_message(body, bytearray())
        return len(body)

    def send_frame(self, kind, sid, payload=b""):
        plaintext = bytes([kind, 0, len(sid)]) + sid + payload
        # The agent does not read the counter of transport envelopes.
        self.relay.send(TRANSPORT, self.tunnel_id, 7, self.tx.encrypt_with_ad(b"", plaintext))

    def next_frame(self):
        kind, tunnel_id, counter, body = self.relay.receive()
        if kind != TRANSPORT or tunnel_id != self.tunnel_id:
            raise ValueError("unexpected envelope kind %d" % kind)
        self.counters.add(counter)
        plaintext = self.rx.decrypt_with_ad(b"", body)
        frame_kind, length = plaintext[0], plaintext[2]
        sid, payload = plaintext[3:3 + length], plaintext[3 + length:]
        if frame_kind == DATA:
            self.output[sid] = self.output.get(sid, b"") + payload
        elif frame_kind == OPEN_ACK:
            self.acks.setdefault(sid, []).append(payload[0])
        elif frame_kind == FRAME_CLOSE:
            self.closed.add(sid)
        elif frame_kind == PING:
            self.pings.append(payload.decode())
        return frame_kind, sid

    def open(self, sid, token, cols=100, rows=30):
        """The status of the agent's OpenAck."""
        self.send_frame(OPEN, sid, struct.pack(">HHH", cols, rows, len(token)) + token)
        while True:
            kind, got = self.next_frame()
            if kind == OPEN_ACK and got == sid:
                return self.acks[sid][-1]

    def read_until(self, sid, pattern):
        while not re.search(pattern, self.output.get(sid, b"")):
            self.next_frame()
        return re.search(pattern, self.output[sid])


def slots(relay, agent_public_key, key, now):
    for _ in range(4):
        Tunnel(relay, agent_public_key).connect()
    user = Tunnel(relay, agent_public_key)
    user.connect()
    result = {"admitted": user.open(b"s-user", make_token(key, "s-user", now + 300, "jti-user"))}
    # Not a first message of NK: 48 bytes, as long as one, all zero.
    relay.send(HANDSHAKE, user.tunnel_id, 1, bytes(48))
    user.send_frame(DATA, b"s-user", b'echo "AFT""ER:$((6*7))"\n')
    result["after_garbage"] = user.read_until(b"s-user", rb"AFTER:(\d+)").group(1).decode()
    return result


def main():
    agent_public_key = bytes.fromhex(sys.argv[1])
    key = token_key(sys.argv[2].encode())
    now = int(time.time())
    relay = Relay()
    if sys.argv[3:] == ["slots"]:
        result = slots(relay, agent_public_key, key, now)
        sys.stdout.write("result " + json.dumps(result) + "\n")
        sys.stdout.flush()
        return
    tunnel = Tunnel(relay, agent_public_key)
    result = {"handshake_answer_bytes": tunnel.connect()}

    result["valid"] = tunnel.open(b"s-valid", make_token(key, "s-valid", now + 300, "jti-valid"))
    # The quotes split the markers, so that the terminal's echo of the input
    # line never matches. The child's descriptors are read once it is sleep.
    command = (rb'echo "RES""ULT:$((6*7)):$(pwd):$TERM"; sleep 30 & '
               rb'while [ "$(cat /proc/$!/comm)" != sleep ]; do :; done; '
               rb'echo "FD""S:$(ls /proc/$!/fd | tr "\n" ,)END"; kill $!' + b"\n")
    tunnel.send_frame(DATA, b"s-valid", command)
    result["result"] = tunnel.read_until(b"s-valid", rb"RESULT:([^\r\n]*)").group(1).decode()
    result["fds"] = tunnel.read_until(b"s-valid", rb"FDS:([0-9,]*)END").group(1).decode()

    result["bad_signature"] = tunnel.open(b"s-forged", make_token(b"\x5a" * 32, "s-forged", now + 300, "jti-forged"))
    result["expired"] = tunnel.open(b"s-old", make_token(key, "s-old", now - 1, "jti-old"))
    result["wrong_session"] = tunnel.open(b"s-mine", make_token(key, "s-theirs", now + 300, "jti-theirs"))
    result["no_token"] = tunnel.open(b"s-none", b"")
    reused = make_token(key, "s-again", now + 300, "jti-again")
    result["first_use"] = tunnel.open(b"s-again", reused)
    tunnel.send_frame(FRAME_CLOSE, b"s-again")
    result["replayed"] = tunnel.open(b"s-again", reused)

    # A ping comes back with its payload; the shell that exits is closed.
    tunnel.send_frame(PING, b"s-valid", b"are you there")
    tunnel.send_frame(DATA, b"s-valid", b"exit\n")
    while b"s-valid" not in tunnel.closed:
        tunnel.next_frame()
    result["pings"] = tunnel.pings
    result["counters"] = sorted(tunnel.counters)
    result["handshake_counter"] = tunnel.counter
    relay.send(CLOSE, tunnel.tunnel_id, 0, b"")
    sys.stdout.write("result " + json.dumps(result) + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
