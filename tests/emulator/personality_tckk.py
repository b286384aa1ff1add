"""Turkish identity card (TCKK) personality of the card emulator (vcard.py --personality tckk).

Card description (JSON, paths relative to the file):
    {
      "atr": "3B9F96...",        ATR (default: a T=1 ATR of this emulator's own)
      "pin": "1234", "tries": 3,  PIN 01 and its try counter (the counter's start value too)
      "certificate": "c.der",     content of EF 2F10 under the authentication DF 3D00
      "key": "k.pem"              the RSA key behind it (PEM or DER, PKCS#1 or PKCS#8)
    }
File system: MF 3F00 with the identity application DF 3D10 (empty; its selection is what tells an
identity card) and the authentication DF 3D00 holding EF 2F10.

Commands:
    SELECT (00 A4, P1 00 or 02)      as in iso7816.FileSystem
    READ BINARY (00 B0)              of the current EF
    VERIFY (00 20 00 01 Lc PIN [Le]) PIN 01. Trailing FF bytes are padding (a PIN pad reader fills
                                     the placeholder bytes of its command with the digits it read).
                                     Right: 9000 and the counter back to its start value. Wrong:
                                     63Cx with x tries left (the counter drops by one). Blocked
                                     (counter 0): 6983, the counter is not touched. Any VERIFY
                                     first ends an earlier verification (none ends otherwise
                                     before a reset: a card left powered stays verified).
    MSE SET (00 22 41 B6 06 80 01 91 84 01 81)
                                     algorithm 91 (RSA-PSS) with key 81; other references 6A80.
    PSO COMPUTE DIGITAL SIGNATURE (00 2A 9E 9A Lc DATA [Le])
                                     needs a verified PIN (else 6982) and the key set (else 6985).
                                     DATA is the SHA-256 digest of the message (32 bytes, else
                                     6A80); the card pads it with EMSA-PSS: SHA-256, MGF1 with
                                     SHA-256, a random salt of 32 bytes, trailer BC (RFC 8017), so
                                     `openssl pkeyutl -verify -pkeyopt digest:sha256
                                     -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32`
                                     verifies the signature over the digest.
    GET RESPONSE (00 C0 00 00 Le)    the rest of a split signature

Fault switches (control commands):
    tries N                  the PIN try counter (0: blocked); "tries" alone: "ok N"
    refuse-signature SW|off  PSO answered with SW / normally
    split N|off              PSO answers its first N signature bytes and 61xx, the rest comes with
                             GET RESPONSE ("split 0" with a 256-byte signature gives a bare 6100)
    more-data on|off         GET RESPONSE answers 61xx forever (a card that never completes)
    fcp HEX|off              the answer to SELECT 2F10 is HEX and 9000 / the file's real FCP
    missing-certificate      EF 2F10 answers SELECT with 6A82
    state                    "ok verified=0|1 key=0|1 tries=N verifies=V signatures=S"
Security state (verified PIN, key set) starts afresh on every power-up and reset; the counter stays.
"""
import hashlib
import os

from iso7816 import SW_OK, Card, File, FileSystem, load_rsa_key, sw

DEFAULT_ATR = "3B9F968131FE4580318065564F524E2054434B4B000064"
SALT_LENGTH = 32


def mgf1_sha256(seed, length):
    out, counter = b"", 0
    while len(out) < length:
        out += hashlib.sha256(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def emsa_pss_encode(m_hash, em_bits, salt):
    """EM of RFC 8017, section 9.1.1, for a SHA-256 message hash."""
    em_len = (em_bits + 7) // 8
    h_len = len(m_hash)
    if em_len < h_len + len(salt) + 2:
        return None
    h = hashlib.sha256(b"\x00" * 8 + m_hash + salt).digest()
    db = b"\x00" * (em_len - len(salt) - h_len - 2) + b"\x01" + salt
    masked = bytes(a ^ b for a, b in zip(db, mgf1_sha256(h, em_len - h_len - 1)))
    unused_bits = 8 * em_len - em_bits
    masked = bytes([masked[0] & (0xFF >> unused_bits)]) + masked[1:]
    return masked + h + b"\xbc"


class TckkCard(Card):
    def __init__(self, options):
        super().__init__(options, DEFAULT_ATR)
        path = self.path
        cert = b""
        if "certificate" in options:
            with open(path(options["certificate"]), "rb") as f:
                cert = f.read()
        self.key = load_rsa_key(path(options["key"])) if "key" in options else None
        self.certificate = File(b"\x2f\x10", cert)
        self.auth = File(b"\x3d\x00", children={b"\x2f\x10": self.certificate})
        self.fs = FileSystem({b"\x3d\x10": File(b"\x3d\x10", children={}), b"\x3d\x00": self.auth})
        self.fcp = None
        self.verifies = 0
        self.signatures = 0
        self.reset()

    def reset(self):
        super().reset()
        self.key_set = False

    # ---- commands
    def select(self, c):
        answer = self.fs.select(c)
        if self.fcp is not None and answer.endswith(SW_OK) and self.fs.ef is self.certificate:
            return self.fcp + SW_OK
        return answer

    @staticmethod
    def command_data(c):
        """The data of a case 3 or case 4 short command; None when Lc does not match."""
        if len(c) < 6 or c[4] == 0 or len(c) not in (5 + c[4], 6 + c[4]):
            return None
        return bytes(c[5:5 + c[4]])

    def verify(self, c):
        data = self.command_data(c)
        if c[2:4] != b"\x00\x01" or data is None:
            return sw(0x6A86)
        self.verified = False  # whatever follows, an earlier verification ends here
        if self.tries == 0:
            return sw(0x6983)
        self.verifies += 1
        return self.check_pin(data.rstrip(b"\xff"))

    def mse(self, c):
        if c[2:4] != b"\x41\xb6" or self.command_data(c) is None:
            return sw(0x6A86)
        if self.command_data(c) != b"\x80\x01\x91\x84\x01\x81":
            return sw(0x6A80)
        self.key_set = True
        return SW_OK

    def sign(self, c):
        if not self.verified:
            return sw(0x6982)
        if not self.key_set or self.key is None:
            return sw(0x6985)
        digest = self.command_data(c)
        if digest is None:
            return sw(0x6700)
        if len(digest) != 32:
            return sw(0x6A80)
        em = emsa_pss_encode(digest, self.key.n.bit_length() - 1, os.urandom(SALT_LENGTH))
        if em is None:
            return sw(0x6A80)
        signature = self.key.private(em.rjust(self.key.size, b"\x00"))
        self.signatures += 1
        return self.signature_answer(signature)

    # ---- fault switches (tries, refuse-signature and split: iso7816.Card)
    def own_control(self, op, args):
        if op == "more-data" and len(args) == 1:
            self.more_data = args[0] == "on"
            return "ok"
        if op == "fcp" and len(args) == 1:
            self.fcp = None if args[0] == "off" else bytes.fromhex(args[0])
            return "ok"
        if op == "missing-certificate":
            self.auth.children.pop(b"\x2f\x10", None)
            return "ok"
        if op == "state":
            return "ok verified=%d key=%d tries=%d verifies=%d signatures=%d" % (
                self.verified, self.key_set, self.tries, self.verifies, self.signatures)
        return None


def create(options):
    return TckkCard(options)
