"""Pieces every card personality of the emulator shares: DER, RSA keys, a file tree with SELECT and
READ BINARY, and status words. Standard library only."""
import base64
import hashlib
import os

SW_OK = b"\x90\x00"


def sw(value):
    return bytes([value >> 8, value & 0xFF])


# ---- DER
def der_length(n):
    if n < 0x80:
        return bytes([n])
    octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(octets)]) + octets


def tlv(tag, value):
    return bytes([tag]) + der_length(len(value)) + value


def der_integer(n):
    octets = n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=False)
    while len(octets) > 1 and octets[0] == 0 and octets[1] < 0x80:
        octets = octets[1:]
    return tlv(0x02, octets)


def der_read(data, pos=0):
    """One element at pos: (tag, value bytes, whole element bytes, next position)."""
    tag = data[pos]
    n = data[pos + 1]
    at = pos + 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + n], data[pos:at + n], at + n


def der_children(value):
    out, pos = [], 0
    while pos < len(value):
        tag, inner, whole, pos = der_read(value, pos)
        out.append((tag, inner, whole))
    return out


def certificate_fields(cert):
    """(serial INTEGER element, issuer Name element, subject Name element) of a DER certificate."""
    _, tbs, _ = der_children(der_read(cert)[1])[0]
    fields = der_children(tbs)
    if fields[0][0] == 0xA0:  # explicit version
        fields = fields[1:]
    return fields[0][2], fields[2][2], fields[4][2]


# ---- RSA
class RSAKey:
    def __init__(self, n, e, d):
        self.n, self.e, self.d = n, e, d
        self.size = (n.bit_length() + 7) // 8

    def private(self, octets):
        """The raw private operation on a block of exactly size octets."""
        return pow(int.from_bytes(octets, "big"), self.d, self.n).to_bytes(self.size, "big")

    def sign_pkcs1_v15(self, digest_info):
        """RSASSA-PKCS1-v1_5 over a DER DigestInfo given as it is; None when it does not fit."""
        if len(digest_info) > self.size - 11:
            return None
        block = b"\x00\x01" + b"\xff" * (self.size - 3 - len(digest_info)) + b"\x00" + digest_info
        return self.private(block)


def load_rsa_key(path):
    """An unencrypted RSA private key in PEM (PKCS#1 or PKCS#8) or DER."""
    with open(path, "rb") as f:
        data = f.read()
    if data.lstrip().startswith(b"-----"):
        lines = [l for l in data.decode().splitlines() if l and not l.startswith("-----")]
        data = base64.b64decode("".join(lines))
    fields = der_children(der_read(data)[1])
    if len(fields) == 3 and fields[1][0] == 0x30:  # PKCS#8 wrapper
        fields = der_children(der_read(fields[2][1])[1])
    n, e, d = (int.from_bytes(fields[i][1], "big") for i in (1, 2, 3))
    return RSAKey(n, e, d)


def sha256(data):
    return hashlib.sha256(data).digest()


# ---- file tree
class File:
    def __init__(self, fid, data=b"", children=None):
        self.fid = fid  # two bytes
        self.data = data
        self.children = children  # dict fid -> File for a DF, None for an EF

    def is_df(self):
        return self.children is not None

    def fcp(self):
        if self.is_df():
            return tlv(0x62, tlv(0x82, b"\x38") + tlv(0x83, self.fid))
        return tlv(0x62, tlv(0x80, len(self.data).to_bytes(2, "big")) + tlv(0x82, b"\x01") + tlv(0x83, self.fid))


class FileSystem:
    """MF 3F00 with DFs and EFs; SELECT by identifier (P1 00: MF, a DF under the MF or a file of the
    current DF; P1 02: an EF of the current DF) and READ BINARY of the current EF."""

    def __init__(self, mf_children):
        self.mf = File(b"\x3f\x00", children=mf_children)
        self.reset()

    def reset(self):
        self.df = self.mf
        self.ef = None

    def find(self, fid, p1):
        if p1 == 0x00:
            if fid == self.mf.fid:
                return self.mf
            if fid in self.mf.children and self.mf.children[fid].is_df():
                return self.mf.children[fid]
        child = self.df.children.get(fid)
        if child is not None and (p1 == 0x00 or not child.is_df()):
            return child
        return None

    def select(self, apdu):
        p1 = apdu[2]
        if p1 not in (0x00, 0x02) or len(apdu) < 7 or apdu[4] != 2:
            return sw(0x6A86)
        target = self.find(bytes(apdu[5:7]), p1)
        if target is None:
            return sw(0x6A82)
        if target.is_df():
            self.df, self.ef = target, None
        else:
            self.ef = target
        return target.fcp() + SW_OK

    def read_binary(self, apdu):
        if self.ef is None:
            return sw(0x6986)
        if apdu[2] & 0x80:
            return sw(0x6A86)
        offset = (apdu[2] << 8) | apdu[3]
        want = apdu[4] if len(apdu) > 4 and apdu[4] else 256
        data = self.ef.data
        if offset >= len(data):
            return sw(0x6B00)
        piece = data[offset:offset + want]
        return piece + (SW_OK if len(piece) == want else sw(0x6282))


# ---- what every personality's card does alike
class Card:
    """ATR, PIN with its try counter, the command dispatch (SELECT, READ BINARY, VERIFY, MSE, PSO
    COMPUTE DIGITAL SIGNATURE, GET RESPONSE), a signature answer split with GET RESPONSE, and the
    fault switches every personality has (tries, refuse-signature, split). A personality sets
    self.fs and defines verify(), mse() and sign(); it may extend select(), reset() and control()."""

    def __init__(self, options, default_atr):
        base = options.get("_base", ".")
        self.path = lambda p: p if os.path.isabs(p) else os.path.join(base, p)
        self.atr = bytes.fromhex(options.get("atr", default_atr))
        self.pin = options.get("pin", "1234").encode()
        self.max_tries = int(options.get("tries", 3))
        self.tries = self.max_tries
        self.refused_signature = None
        self.split = None
        self.more_data = False  # GET RESPONSE announces more data forever
        self.pending = b""

    def reset(self):
        self.fs.reset()
        self.verified = False
        self.pending = b""

    def apdu(self, c):
        if len(c) < 4:
            return sw(0x6700)
        cla, ins, p1, p2 = c[0], c[1], c[2], c[3]
        if cla != 0x00:
            return sw(0x6E00)
        if ins == 0xC0:
            return self.get_response(c)
        self.pending = b""
        if ins == 0xA4:
            return self.select(c)
        if ins == 0xB0:
            return self.fs.read_binary(c)
        if ins == 0x20:
            return self.verify(c)
        if ins == 0x22:
            return self.mse(c)
        if ins == 0x2A and p1 == 0x9E and p2 == 0x9A:
            if self.refused_signature is not None:
                return sw(self.refused_signature)
            return self.sign(c)
        return sw(0x6D00)

    def select(self, c):
        return self.fs.select(c)

    def check_pin(self, entered):
        """Right: 9000 and the counter back to its start value. Wrong: 63Cx with x tries left."""
        if entered == self.pin:
            self.tries = self.max_tries
            self.verified = True
            return SW_OK
        self.tries -= 1
        self.verified = False
        return sw(0x63C0 | self.tries)

    def signature_answer(self, signature):
        """The whole signature and 9000, or its first split bytes and 61xx with the rest pending."""
        if self.split is not None:
            head, self.pending = signature[:self.split], signature[self.split:]
            return head + bytes([0x61, len(self.pending) & 0xFF])
        return signature + SW_OK

    def get_response(self, c):
        if not self.pending:
            return sw(0x6985)
        want = c[4] if len(c) > 4 and c[4] else 256
        if self.more_data:
            return self.pending[:want] + b"\x61\x10"
        piece, self.pending = self.pending[:want], self.pending[want:]
        return piece + (bytes([0x61, len(self.pending) & 0xFF]) if self.pending else SW_OK)

    def control(self, words):
        """The shared fault switches, then the personality's own; None for an unknown command."""
        op, args = words[0], words[1:]
        if op == "tries":
            if args:
                self.tries = int(args[0])
            return "ok %d" % self.tries
        if op == "refuse-signature" and len(args) == 1:
            self.refused_signature = None if args[0] == "off" else int(args[0], 16)
            return "ok"
        if op == "split" and len(args) == 1:
            self.split = None if args[0] == "off" else int(args[0])
            return "ok"
        return self.own_control(op, args)

    def own_control(self, op, args):
        return None
