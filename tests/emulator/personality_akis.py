"""AKIS e-signature card personality of the card emulator (vcard.py --personality akis).

Card description (JSON, paths relative to the file):
    {
      "atr": "3B9F96...",            ATR (default: an AKIS ATR of the card configuration)
      "app": "3D00",                 e-signature application DF: "3D00" or "3D01"
      "identityApplication": false,  true: an empty DF 3D10 too (a card that answers the identity-card probe)
      "pin": "1234", "tries": 3,     PIN and its try counter (the counter's start value too)
      "mse": "both",                 "both": the key-number MSE (00 22 C3 k) and the SET form
                                     (84 01 k^80) are accepted; "set": only the SET form
      "pkcs15Padding": 0,            zero bytes after the entries of EF 2F04 and EF 2F01
      "objects": [                   one per certificate file EF 2F10, 2F11, ... in order
        {"certificate": "c.der", "id": "A1B2...", "key": "k.pem", "keyReference": 1, "label": "x"}
      ],
      "files": {"2F12": "HEX"}       more EFs under the application, raw content
    }
An object with "id" gets an entry in the PKCS#15 certificate directory EF 2F04; with "key" and
"keyReference" also one in the private-key directory EF 2F01. The card signs with RSA PKCS#1 v1.5
(PSO COMPUTE DIGITAL SIGNATURE over the DigestInfo it is given) with the key set by MSE, after VERIFY.

Fault switches (control commands):
    missing FID / restore FID   the EF (under the application) answers SELECT with 6A82 / is back
    deny FID SW / allow FID     SELECT of the EF answered with the status word SW / normally again
    tries N                     the PIN try counter (0: blocked); "tries" alone: "ok N"
    refuse-signature SW|off     PSO answered with SW (for instance 6982) / normally
    split N|off                 PSO answers its first N signature bytes and 61xx, the rest comes
                                with GET RESPONSE (N 0 with a 256-byte signature gives "6100")
    refuse-mse on|off           every MSE answered 6A88
    state                       "ok verified=0|1 key=K tries=N"
Wrong PIN: 63Cx with x tries left, 63C0 on the last one; a blocked PIN answers 6984.
"""

from iso7816 import SW_OK, Card, File, FileSystem, certificate_fields, load_rsa_key, sw, tlv

DEFAULT_ATR = "3B9F968131FE45806755454B41451212318073B3A180EA"


class AkisCard(Card):
    def __init__(self, options):
        super().__init__(options, DEFAULT_ATR)
        path = self.path
        self.mse_forms = options.get("mse", "both")
        self.keys = {}  # key reference -> RSAKey
        cert_dir, key_dir = b"", b""
        files = {}
        for i, obj in enumerate(options.get("objects", [])):
            fid = bytes([0x2F, 0x10 + i])
            cert = b""
            if "certificate" in obj:
                with open(path(obj["certificate"]), "rb") as f:
                    cert = f.read()
                files[fid] = File(fid, cert)
            label = obj.get("label", "object %d" % i).encode()
            if "id" in obj and cert:
                cert_dir += self._certificate_entry(label, bytes.fromhex(obj["id"]), fid, cert)
            if "key" in obj and "keyReference" in obj:
                key = load_rsa_key(path(obj["key"]))
                ref = int(obj["keyReference"])
                self.keys[ref] = key
                key_dir += self._key_entry(label, bytes.fromhex(obj.get("id", "")), ref, key)
        padding = b"\x00" * int(options.get("pkcs15Padding", 0))
        files[b"\x2f\x04"] = File(b"\x2f\x04", cert_dir + padding)
        files[b"\x2f\x01"] = File(b"\x2f\x01", key_dir + padding)
        for fid, content in options.get("files", {}).items():
            files[bytes.fromhex(fid)] = File(bytes.fromhex(fid), bytes.fromhex(content))
        self.all_files = files
        self.app = File(bytes.fromhex(options.get("app", "3D00")), children=dict(files))
        mf = {self.app.fid: self.app}
        if options.get("identityApplication"):
            mf[b"\x3d\x10"] = File(b"\x3d\x10", children={})
        self.fs = FileSystem(mf)
        self.denied = {}
        self.refuse_mse = False
        self.reset()

    @staticmethod
    def _certificate_entry(label, ident, fid, cert):
        serial, issuer, subject = certificate_fields(cert)
        attributes = tlv(0x30, tlv(0x30, tlv(0x04, b"\x3f\x00" + b"\x3d\x00" + fid)) + subject
                         + tlv(0xA0, issuer) + serial)
        return tlv(0x30, tlv(0x30, tlv(0x0C, label) + tlv(0x03, b"\x06\x40"))
                   + tlv(0x30, tlv(0x04, ident))
                   + tlv(0xA0, tlv(0x30, b""))
                   + tlv(0xA1, attributes))

    @staticmethod
    def _key_entry(label, ident, ref, key):
        ref_octets = ref.to_bytes(max(1, (ref.bit_length() + 8) // 8), "big")
        common = (tlv(0x04, ident) + tlv(0x03, b"\x06\x40") + tlv(0x01, b"\xff") + tlv(0x03, b"\x03\xb8")
                  + tlv(0x02, ref_octets))
        return tlv(0x30, tlv(0x30, tlv(0x0C, label) + tlv(0x03, b"\x07\x80"))
                   + tlv(0x30, common)
                   + tlv(0xA0, tlv(0x30, b""))
                   + tlv(0xA1, tlv(0x30, tlv(0x30, tlv(0x04, b"\x3f\x00\x3d\x00\x4f\x00"))
                                   + tlv(0x02, (key.size * 8).to_bytes(2, "big")))))

    def reset(self):
        super().reset()
        self.key = None

    # ---- commands
    def select(self, c):
        if len(c) >= 7 and bytes(c[5:7]) in self.denied and self.fs.df is self.app:
            return sw(self.denied[bytes(c[5:7])])
        return self.fs.select(c)

    def verify(self, c):
        if c[2:4] != b"\x00\x81" or len(c) < 5 or len(c) != 5 + c[4]:
            return sw(0x6A86)
        if self.tries == 0:
            return sw(0x6984)
        return self.check_pin(bytes(c[5:]))

    def mse(self, c):
        if self.refuse_mse:
            return sw(0x6A88)
        if c[2] == 0xC3:
            if self.mse_forms != "both" or c[3] not in self.keys:
                return sw(0x6A88)
            self.key = c[3]
            return SW_OK
        if c[2:4] == b"\x41\xb6" and len(c) >= 11 and bytes(c[4:10]) == b"\x06\x80\x01\x92\x84\x01":
            ref = c[10] ^ 0x80
            if ref not in self.keys:
                return sw(0x6A88)
            self.key = ref
            return SW_OK
        return sw(0x6A86)

    def sign(self, c):
        if not self.verified or self.key is None:
            return sw(0x6982)
        if len(c) < 6 or len(c) < 5 + c[4]:
            return sw(0x6700)
        signature = self.keys[self.key].sign_pkcs1_v15(bytes(c[5:5 + c[4]]))
        if signature is None:
            return sw(0x6A80)
        return self.signature_answer(signature)

    # ---- fault switches (tries, refuse-signature and split: iso7816.Card)
    def own_control(self, op, args):
        if op in ("missing", "restore") and len(args) == 1:
            fid = bytes.fromhex(args[0])
            if op == "missing":
                self.app.children.pop(fid, None)
            elif fid in self.all_files:
                self.app.children[fid] = self.all_files[fid]
            return "ok"
        if op == "deny" and len(args) == 2:
            self.denied[bytes.fromhex(args[0])] = int(args[1], 16)
            return "ok"
        if op == "allow" and len(args) == 1:
            self.denied.pop(bytes.fromhex(args[0]), None)
            return "ok"
        if op == "refuse-mse" and len(args) == 1:
            self.refuse_mse = args[0] == "on"
            return "ok"
        if op == "state":
            return "ok verified=%d key=%s tries=%d" % (self.verified, self.key, self.tries)
        return None


def create(options):
    return AkisCard(options)
