#!/usr/bin/python3
"""An independent Noise_NK_25519_ChaChaPoly_BLAKE2s peer (dissononce) that a
test drives over stdin/stdout, one hex line per message.

  noise_peer.py initiator <responder public key hex>
  noise_peer.py responder <static private key hex>

initiator: prints handshake message 1 (payload "hello from the peer"), reads
the reply, then prints three sealed messages ("peer message 0..2"), then reads
lines of sealed messages and prints each plaintext (hex) until stdin ends.
responder: reads handshake message 1, prints its payload (hex) and the reply
(payload "hello from the responder"), then as above.
"""
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState


def say(data):
    sys.stdout.write(data.hex() + "\n")
    sys.stdout.flush()


def hear():
    line = sys.stdin.readline()
    if not line:
        return None
    return bytes.fromhex(line.strip())


def main():
    role, key_hex = sys.argv[1], sys.argv[2]
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    if role == "initiator":
        hs.initialize(NKHandshakePattern(), True, b"", rs=PublicKey(bytes.fromhex(key_hex)))
        buf = bytearray()
        hs.write_message(b"hello from the peer", buf)
        say(bytes(buf))
        states = hs.read_message(hear(), bytearray())
        send, receive = states[0], states[1]
    else:
        s = dh.generate_keypair(PrivateKey(bytes.fromhex(key_hex)))
        hs.initialize(NKHandshakePattern(), False, b"", s=s)
        payload = bytearray()
        hs.read_message(hear(), payload)
        say(bytes(payload))
        buf = bytearray()
        states = hs.write_message(b"hello from the responder", buf)
        say(bytes(buf))
        send, receive = states[1], states[0]
    for i in range(3):
        say(send.encrypt_with_ad(b"", ("peer message %d" % i).encode()))
    while True:
        msg = hear()
        if msg is None:
            break
        say(receive.decrypt_with_ad(b"", msg))


if __name__ == "__main__":
    main()
