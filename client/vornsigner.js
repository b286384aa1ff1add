// Vorn signer client: lets a web page use the local signing service (wss://127.0.0.1:16356) to list the
// user's cards and certificates and to sign with them.
//
// One ES module, no dependency, no build step:
//   import { VornSigner } from "./vornsigner.js";
//   <script type="module" src="vornsigner.js"></script>   (also sets window.VornSigner)
//
// The service sends names and texts as UTF-8 (Grüße, Çözüm, Ñandú, Øre, ÿ): the handshake carries this
// file back scrambled, character by character, and the client compares it without ever running it.

export const VERSION = "2.2.1";
// The "clientVersion" the service answers the handshake with.
export const PROTOCOL_VERSION = "34";
export const DEFAULT_URL = "wss://127.0.0.1:16356";

// Response codes of the service, by name.
export const codes = Object.freeze({
  RESPONSE_SUCCESSFUL: 0,
  ERROR_NO_CLIENT: 1,
  ERROR_CANNOT_INITIALIZE_SIGNER: 2,
  ERROR_NO_TERMINAL_FOUND: 8,
  ERROR_UNDEFINED_SIGNER_EXCEPTION: 12,
  ERROR_CANNOT_LOGIN_TO_THE_SIGNER: 16,
  ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND: 23,
  ERROR_INVALID_PIN: 27,
  ERROR_INVALID_SLOT_ID: 30,
  ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES: 33,
  ERROR_CANNOT_LOAD_DRIVER: 37,
  ERROR_PIN_LOCKED: 38,
  ERROR_PIN_EXPIRED: 39,
  ERROR_INVALID_DIGEST: 41,
  ERROR_UNDEFINED_ACTION: 43,
  ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY: 44,
  ERROR_PKCS15_CERTIFICATE_INFO: 45,
  ERROR_PKCS15_PRIVATE_KEY_INFO: 46,
  ERROR_INVALID_XML_FORMAT: 51,
  ERROR_INVALID_XML_SIGNATURE_TARGET: 52,
  ERROR_INVALID_SIGNATURE_STRUCTURE: 53,
  ERROR_INVALID_SIGNATURE_POLICY: 54,
  ERROR_NOT_AN_IDENTITY_CARD: 71,
  ERROR_REQUEST_IN_PROGRESS: 72,
  ERROR_CARD_RETURNED_NO_SIGNATURE: 75,
  ERROR_PRIVATE_KEY_NOT_FOUND: 224,
  ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN: 516,
});

const codeMessages = {
  1: "the service sent no response code",
  2: "the card reader service (PC/SC) or the card's key cannot be reached",
  8: "no card reader with a usable card was found",
  12: "the service could not carry out the request",
  16: "the card refused the login",
  23: "no usable certificate was found (none on the card, or the signing certificate has expired)",
  27: "wrong PIN",
  30: "invalid slot or duration",
  33: "the certificates on the card cannot be read",
  37: "the card's driver cannot be loaded",
  38: "the PIN is blocked",
  39: "the PIN has expired",
  41: "the digest to sign is missing or not 32 bytes long",
  43: "the service does not know this action",
  44: "the card holds no private key for the certificate",
  45: "the card's certificate directory cannot be read",
  46: "the card's private-key directory cannot be read",
  51: "the XML document does not parse",
  52: "the XPath must select exactly one node",
  53: "the XML signature is not complete",
  54: "the signature policy's identifier or digest algorithm is not an object identifier",
  71: "the card is not an identity card",
  72: "the service is busy with another request",
  75: "the card returned no signature",
  224: "no private key on the token matches the certificate",
  516: "the certificate was not found on the token",
};

// A few PC/SC return values the card path passes on, by their 32-bit value.
const pcscNames = {
  0x80100069: "SCARD_W_REMOVED_CARD",
  0x8010000c: "SCARD_E_NO_SMARTCARD",
  0x80100017: "SCARD_E_READER_UNAVAILABLE",
  0x8010000a: "SCARD_E_TIMEOUT",
  0x8010002e: "SCARD_E_NO_READERS_AVAILABLE",
  0x8010001d: "SCARD_E_NO_SERVICE",
  0x80100066: "SCARD_W_UNRESPONSIVE_CARD",
  0x8010000b: "SCARD_E_SHARING_VIOLATION",
};

// The reply nonce: 141 letters and digits; the first is the stride s, positions s, 2s ... 14s carry the
// service's local time "yyyyMMddHHmmss", digit d written as NONCE.digitImages[d].
export const NONCE = Object.freeze({ length: 141, digitImages: "7390581624", strideMin: 3, strideMax: 9 });

// Every failure is a VornSignerError; its name says what happened (a code name for the service's codes).
export class VornSignerError extends Error {
  constructor(name, message, details = {}) {
    super(message);
    this.name = name;
    Object.assign(this, details);
  }
}

// "0x" and at least eight upper-case hexadecimal digits of a BigInt.
function hex32(value) {
  return "0x" + value.toString(16).toUpperCase().padStart(8, "0");
}

// The error for a reply's responseCode text. Its code is that decimal text as the service sent it: PC/SC values
// widened to 64 bits lie beyond the integers a Number holds exactly, so values are classified as BigInt.
export function errorForCode(responseCode, reply = {}) {
  const text = responseCode == null ? "" : String(responseCode);
  const details = { responseCode: text, errorMessage: reply.errorMessage, reply, code: text };
  if (!/^-?\d+$/.test(text)) {
    return new VornSignerError("ERROR_NO_CLIENT", codeMessages[1], { ...details, code: String(codes.ERROR_NO_CLIENT) });
  }
  const value = BigInt(text);
  const name = Object.keys(codes).find((key) => BigInt(codes[key]) === value);
  if (name) {
    const message = codeMessages[codes[name]] + (reply.errorMessage ? ` (${reply.errorMessage})` : "");
    return new VornSignerError(name, message, details);
  }
  if (value >= 0x6000n && value <= 0x6fffn) {
    const hex = value.toString(16).toUpperCase();
    return new VornSignerError("CARD_STATUS_WORD", `the card answered status ${hex}`, { ...details, statusWord: hex });
  }
  // PC/SC values arrive as signed 32-bit ("-2146434967") or widened to 64 bits ("18446744071563116649").
  let value32 = null;
  if (value < 0n) value32 = BigInt.asUintN(32, value);
  else if (text.length >= 19) value32 = value & 0xffffffffn;
  if (value32 !== null) {
    const pcscName = pcscNames[Number(value32)];
    return new VornSignerError("PCSC_ERROR", `card reader failure ${pcscName || hex32(value32)}`,
      { ...details, pcscCode: hex32(value32), pcscName });
  }
  return new VornSignerError("PKCS11_ERROR", `the token's driver answered ${hex32(value)}`,
    { ...details, pkcs11Code: hex32(value) });
}

// These calendar fields as a moment in UTC (month from 1, any year), or null when they name no real date and time.
function calendarMoment(year, month, day, hour, minute, second) {
  const moment = new Date(0);
  moment.setUTCFullYear(year, month - 1, day);
  moment.setUTCHours(hour, minute, second);
  const same = moment.getUTCFullYear() === year && moment.getUTCMonth() === month - 1 &&
    moment.getUTCDate() === day && moment.getUTCHours() === hour && moment.getUTCMinutes() === minute &&
    moment.getUTCSeconds() === second;
  return same ? moment : null;
}

// The error for a call's field.
function invalid(message) {
  return new VornSignerError("InvalidArgumentError", message);
}

// --- bytes, base64, text

function toBytes(value, what) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return new TextEncoder().encode(value);
  throw invalid(`${what} must be bytes (Uint8Array, ArrayBuffer) or text`);
}

export function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function base64ToBytes(text) {
  const binary = atob(text || "");
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function base64ToText(text) {
  return new TextDecoder("utf-8").decode(base64ToBytes(text));
}

function hexToBytes(hex) {
  const text = hex || "";
  if (text.length % 2 !== 0 || /[^0-9a-fA-F]/.test(text)) {
    throw new VornSignerError("ProtocolError", "the service sent a certificate that is not hexadecimal text");
  }
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = parseInt(text.substr(2 * i, 2), 16);
  return bytes;
}

// PEM text of DER certificate bytes.
export function certificateToPem(der) {
  const lines = bytesToBase64(der).match(/.{1,64}/g) || [];
  return `-----BEGIN CERTIFICATE-----\n${lines.join("\n")}\n-----END CERTIFICATE-----\n`;
}

// --- requests

// The message for one request: base64 of the UTF-8 JSON text.
export function encodeRequest(request) {
  return bytesToBase64(new TextEncoder().encode(JSON.stringify(request)));
}

function randomToken(length) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const random = new Uint8Array(length);
  globalThis.crypto.getRandomValues(random);
  let token = "";
  for (const r of random) token += alphabet[r % 62];
  return token;
}

function newTransactionUUID() {
  if (typeof globalThis.crypto.randomUUID === "function") return globalThis.crypto.randomUUID();
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Field kinds as the service reads them: numbers travel as decimal text, flags as JSON booleans. A required field
// that is missing (undefined or null) is refused here, before anything is sent.
function required(value, what) {
  if (value === undefined || value === null) throw invalid(`${what} is missing`);
  return value;
}

// The argument object of a call.
function argumentsOf(args, call) {
  if (args === null || typeof args !== "object") throw invalid(`${call} needs an object of its fields`);
  return args;
}

const field = {
  text(value, what) {
    if (value === undefined || value === null) return "";
    if (typeof value !== "string" && typeof value !== "number") throw invalid(`${what} must be text`);
    return String(value);
  },
  // Text that must not be empty (a PIN, a certificate's serial number, a driver's name).
  filledText(value, what) {
    const text = field.text(required(value, what), what);
    if (text === "") throw invalid(`${what} must not be empty`);
    return text;
  },
  decimal(value, what) {
    const text = typeof required(value, what) === "number" ? String(value) : value;
    if (typeof text !== "string" || !/^-?\d+$/.test(text) || Math.abs(Number(text)) > 2147483647) {
      throw invalid(`${what} must be a whole number (as a number or decimal text)`);
    }
    return text;
  },
  flag(value, what) {
    if (value === undefined || value === null) return false;
    if (typeof value !== "boolean") throw invalid(`${what} must be true or false`);
    return value;
  },
  bytes(value, what) {
    return bytesToBase64(toBytes(required(value, what), what));
  },
  filledBytes(value, what) {
    const bytes = toBytes(required(value, what), what);
    if (bytes.length === 0) throw invalid(`${what} must not be empty`);
    return bytesToBase64(bytes);
  },
  digest(value, what) {
    const bytes = toBytes(required(value, what), what);
    if (bytes.length !== 32) throw invalid(`${what} must be a SHA-256 digest of 32 bytes, not ${bytes.length}`);
    return bytesToBase64(bytes);
  },
  // "dd/MM/yyyy HH:mm:ss", a Date in its local time; empty for none. The service takes any other text for "now".
  time(value, what) {
    if (value === undefined || value === null || value === "") return "";
    const text = value instanceof Date ? localTimeText(value) : value;
    if (typeof text !== "string" || !isSigningTimeText(text)) {
      const given = value instanceof Date ? `a Date of ${isNaN(value.getTime()) ? "no time" : text}`
        : typeof value === "string" ? JSON.stringify(value) : typeof value;
      throw invalid(`${what} must be a Date or a real date and time as "dd/MM/yyyy HH:mm:ss" text, not ${given}`);
    }
    return text;
  },
  // The policy is required, with both identifiers, when it is to be added.
  policy(value, add) {
    if (!add && (value === undefined || value === null)) return undefined;
    const given = argumentsOf(required(value, "signaturePolicy"), "signaturePolicy");
    const arcs = (list, what) => {
      if (!add && (list === undefined || list === null)) return undefined;
      const whole = (n) => Number.isInteger(n) && n >= 0;
      if (!Array.isArray(required(list, what)) || list.length < 2 || !list.every(whole)) {
        throw invalid(`${what} must be an object identifier: an array of at least two whole numbers`);
      }
      return list;
    };
    const policy = {};
    for (const key of ["policyDescription", "profileDocumentLink"]) {
      if (given[key] !== undefined) policy[key] = field.text(given[key], key);
    }
    if (given.policyDigest !== undefined) {
      const hex = (b) => b.toString(16).padStart(2, "0");
      policy.policyDigestHex = Array.from(toBytes(given.policyDigest, "policyDigest"), hex).join("");
    }
    const oid = arcs(given.policyOID, "policyOID");
    if (oid) policy.policyOID = oid;
    const digestOid = arcs(given.policyDigestAlgorithmOID, "policyDigestAlgorithmOID");
    if (digestOid) policy.policyDigestAlgorithmOID = digestOid;
    return policy;
  },
};

// The signing time as the service reads it: "dd/MM/yyyy HH:mm:ss", a real date of the years 1 to 9999.
const SIGNING_TIME = /^(\d\d)\/(\d\d)\/(\d{4}) (\d\d):(\d\d):(\d\d)$/;

function isSigningTimeText(text) {
  const match = SIGNING_TIME.exec(text);
  if (!match) return false;
  const [day, month, year, hour, minute, second] = match.slice(1).map(Number);
  return year >= 1 && calendarMoment(year, month, day, hour, minute, second) !== null;
}

// A Date's local date and time, "dd/MM/yyyy HH:mm:ss".
function localTimeText(date) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${String(date.getFullYear()).padStart(4, "0")} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// The fields of every signature with a token or an AKIS card.
function tokenFields({ pincode, certSerialNumber, library, slotId }) {
  return {
    pincode: field.filledText(pincode, "pincode"),
    certSerialNumber: field.filledText(certSerialNumber, "certSerialNumber"),
    library: field.filledText(library, "library"),
    slotId: field.decimal(slotId, "slotId"),
  };
}

// --- the reply nonce

const QUARTER_HOUR_MS = 15 * 60 * 1000;
// Every zone's offset from UTC is a whole number of quarter hours, at most 14 hours either way.
const MAX_OFFSET_QUARTERS = 56;
// Seconds before and after now.
const DEFAULT_NONCE_WINDOW = Object.freeze({ before: 30, after: 2 });

// Checks one reply nonce: length, alphabet, stride, and the wall-clock time it carries. The service writes its
// own zone's time, which a page cannot know (a browser may report another zone, and daylight saving repeats and
// skips hours), so the time passes when, less some whole number of quarter hours up to 14 hours, it lies within
// the window (seconds before and after now). Returns the moment it stands for; throws a NonceError.
export function checkNonce(nonce, now = new Date(), window = DEFAULT_NONCE_WINDOW) {
  const fail = (why) => { throw new VornSignerError("NonceError", `the reply's nonce ${why}`, { nonce }); };
  if (typeof nonce !== "string" || nonce.length !== NONCE.length) fail(`is not ${NONCE.length} characters long`);
  if (!/^[A-Za-z0-9]+$/.test(nonce)) fail("holds characters other than letters and digits");
  const stride = nonce.charCodeAt(0) - 48;
  if (!(stride >= NONCE.strideMin && stride <= NONCE.strideMax)) fail("has no valid stride");
  let digits = "";
  for (let k = 1; k <= 14; ++k) {
    const d = NONCE.digitImages.indexOf(nonce[k * stride]);
    if (d < 0) fail("carries no time");
    digits += d;
  }
  const n = (from, to) => Number(digits.slice(from, to));
  const wall = calendarMoment(n(0, 4), n(4, 6), n(6, 8), n(8, 10), n(10, 12), n(12, 14));
  if (!wall) fail(`carries no valid time (${digits})`);
  // The nonce's time is truncated to the second.
  const earliest = -window.after * 1000;
  const latest = (window.before + 1) * 1000;
  const skew = now.getTime() - wall.getTime();
  for (let k = -MAX_OFFSET_QUARTERS; k <= MAX_OFFSET_QUARTERS; ++k) {
    const age = skew - k * QUARTER_HOUR_MS;
    if (age >= earliest && age <= latest) return new Date(now.getTime() - age);
  }
  fail(`carries the time ${digits}, outside the window around now in every zone`);
}

// --- the handshake

// Undoes the handshake's scrambling: nonce2 is base64 of the UTF-8 text whose i-th character carries, in its
// low byte, script[i] XOR nonce[i mod length]. The key runs over characters, not bytes.
export function unscrambleScript(nonce, nonce2) {
  const scrambled = base64ToText(nonce2);
  const length = nonce.length;
  let script = "";
  for (let i = 0; i < scrambled.length; ++i) {
    script += String.fromCharCode((scrambled.charCodeAt(i) & 0xff) ^ (nonce.charCodeAt(i % length) & 0xff));
  }
  return script;
}

// The version a client script declares (export const VERSION = "..."), or null. The script is only read.
export function scriptVersion(script) {
  const match = /^export const VERSION = "([^"\n]*)";$/m.exec(script);
  return match ? match[1] : null;
}

// --- replies

// Parses a reply message: a JSON array of objects.
export function parseReply(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    throw new VornSignerError("ProtocolError", "the service sent a reply that is not JSON");
  }
  if (!Array.isArray(value) || value.length === 0 || !value.every((o) => o && typeof o === "object" && !Array.isArray(o))) {
    throw new VornSignerError("ProtocolError", "the service sent a reply that is not a list of objects");
  }
  return value;
}

// Whether a reply is one of the dispatcher's compact ones ([{"responseCode":"12"}], 72), which carry neither
// transactionUUID nor nonce and answer the request in flight.
function isCompact(objects) {
  return objects.length === 1 && Object.keys(objects[0]).length === 1 && "responseCode" in objects[0];
}

// Checks a reply for the request with this transactionUUID: the error it carries, or its objects.
// Returns null when it answers another request (a stale reply).
export function acceptReply(objects, transactionUUID, now = new Date(), window = undefined) {
  if (!isCompact(objects)) {
    if (objects.some((o) => o.transactionUUID !== transactionUUID)) return null;
    for (const o of objects) checkNonce(o.nonce, now, window);
  }
  for (const o of objects) {
    if (o.responseCode !== "0") throw errorForCode(o.responseCode, o);
  }
  return objects;
}

const decode = {
  text: base64ToText,
  bool: (b64) => base64ToText(b64) === "true",
  certificate(o) {
    const der = hexToBytes(o.certificateHex);
    const cert = {
      der,
      pem: certificateToPem(der),
      serialNumber: base64ToText(o.serialNumber),
      commonName: base64ToText(o.commonName),
      isExpired: decode.bool(o.isExpired),
      issuer: base64ToText(o.issuer),
      notAfter: base64ToText(o.notAfter),
      notBefore: base64ToText(o.notBefore),
      subject: base64ToText(o.subject),
      subjectCommonName: base64ToText(o.subjectCommonName),
      subjectSerialNumber: base64ToText(o.subjectSerialNumber),
    };
    if ("issuerCommonName" in o) cert.issuerCommonName = base64ToText(o.issuerCommonName);
    return cert;
  },
  signature(o) {
    const bytes = base64ToBytes(o.signature);
    if (bytes.length === 0) {
      throw new VornSignerError("ERROR_CARD_RETURNED_NO_SIGNATURE", "the service answered without a signature",
        { reply: o, code: String(codes.ERROR_CARD_RETURNED_NO_SIGNATURE) });
    }
    return bytes;
  },
};

export const decodeReply = {
  listCardTypeAndSlots: (objects) => objects.map((o) => ({
    terminal: decode.text(o.terminal),
    slotId: decode.text(o.slotId),
    library: decode.text(o.library),
    smartCardType: decode.text(o.smartCardType),
    cardType: decode.text(o.cardType),
  })),
  listTCKKReaders: (objects) => objects.map((o) => ({
    terminal: decode.text(o.terminal),
    slotId: decode.text(o.slotId),
    smartCardType: decode.text(o.smartCardType),
    providesPINReader: decode.bool(o.providesPINReader),
    isCardInserted: decode.bool(o.isCardInserted),
    cardType: decode.text(o.cardType),
  })),
  certificates: (objects) => objects.map(decode.certificate),
  signature: (objects) => decode.signature(objects[0]),
  monitoring: (objects) => decode.text(objects[0].monitoringResult),
};

// --- the connection

const CLOSE_POLICY_VIOLATION = 1008;

async function localNetworkAccessState() {
  try {
    const permissions = globalThis.navigator && globalThis.navigator.permissions;
    if (!permissions) return "unknown";
    for (const name of ["local-network-access", "loopback-network", "local-network"]) {
      try {
        return (await permissions.query({ name })).state;
      } catch (e) {
        // not a permission of this browser
      }
    }
  } catch (e) {
    // no permissions API
  }
  return "unknown";
}

export class VornSigner {
  // options: url, timeoutMs (per request, default 60 s), connectTimeoutMs (10 s), nonceWindow ({before, after}
  // in seconds, each 30 and 2 when left out), WebSocket (a constructor, for other hosts than browsers).
  constructor(options = {}) {
    this.url = options.url || DEFAULT_URL;
    this.timeoutMs = options.timeoutMs || 60000;
    this.connectTimeoutMs = options.connectTimeoutMs || 10000;
    this.nonceWindow = { ...DEFAULT_NONCE_WINDOW, ...options.nonceWindow };
    this.WebSocketClass = options.WebSocket || globalThis.WebSocket;
    this.socket = null;
    this.opening = null;
    this.inFlight = null;
    this.queue = Promise.resolve();
  }

  // --- the actions

  // The handshake: the service's client script, unscrambled and compared with this library (never run).
  async initialize(options = {}) {
    const [o] = await this.request("initialize", {}, options);
    const script = unscrambleScript(o.nonce, o.nonce2 || "");
    const version = scriptVersion(script);
    const result = { clientVersion: o.clientVersion, scriptVersion: version, script };
    if (version !== VERSION || o.clientVersion !== PROTOCOL_VERSION) {
      throw new VornSignerError("ScriptMismatchError",
        `the service carries client script ${version} (protocol ${o.clientVersion}), this page uses ${VERSION} ` +
        `(protocol ${PROTOCOL_VERSION})`, result);
    }
    return result;
  }

  // Token slots and AKIS cards: [{terminal, slotId, library, smartCardType, cardType}] (texts).
  async listCardTypeAndSlots(options = {}) {
    return decodeReply.listCardTypeAndSlots(await this.request("listCardTypeAndSlots", {}, options));
  }

  // Certificates on one slot, identity certificates first, latest expiry first:
  // [{der, pem, serialNumber, commonName, isExpired, issuer, issuerCommonName, notAfter, notBefore, subject,
  //   subjectCommonName, subjectSerialNumber}].
  async listSignerCertificates(args, options = {}) {
    const { library, slotId } = argumentsOf(args, "listSignerCertificates");
    return decodeReply.certificates(await this.request("listSignerCertificatesAsJSON", {
      library: field.filledText(library, "library"),
      slotId: field.decimal(slotId, "slotId"),
    }, options));
  }

  // RSA PKCS#1 v1.5 signature bytes over a SHA-256 digest (32 bytes).
  async signPKCS1(args, options = {}) {
    const { digest } = argumentsOf(args, "signPKCS1");
    return decodeReply.signature(await this.request("signPKCS1Padding1.5", {
      ...tokenFields(args),
      dataBase64: field.digest(digest, "digest"),
    }, options));
  }

  // CAdES-BES CMS SignedData (DER bytes) over data.
  async signCAdES(args, options = {}) {
    const { data, isAttached, signingTime, addSigningTime, addSignaturePolicy, signaturePolicy } =
      argumentsOf(args, "signCAdES");
    return decodeReply.signature(await this.request("signCAdES_BES", {
      ...tokenFields(args),
      dataBase64: field.bytes(data, "data"),
      isAttached: field.flag(isAttached, "isAttached"),
      signingTime: field.time(signingTime, "signingTime"),
      addSigningTime: field.flag(addSigningTime, "addSigningTime"),
      addSignaturePolicy: field.flag(addSignaturePolicy, "addSignaturePolicy"),
      signaturePolicy: field.policy(signaturePolicy, addSignaturePolicy === true),
    }, options));
  }

  // CAdES-BES CMS SignedData (DER bytes, detached) over a SHA-256 digest.
  async signCAdESDigest(args, options = {}) {
    const { digest, signingTime, addSigningTime, addSignaturePolicy, signaturePolicy } =
      argumentsOf(args, "signCAdESDigest");
    return decodeReply.signature(await this.request("signCAdES_BES_Digest", {
      ...tokenFields(args),
      dataBase64: field.digest(digest, "digest"),
      signingTime: field.time(signingTime, "signingTime"),
      addSigningTime: field.flag(addSigningTime, "addSigningTime"),
      addSignaturePolicy: field.flag(addSignaturePolicy, "addSignaturePolicy"),
      signaturePolicy: field.policy(signaturePolicy, addSignaturePolicy === true),
    }, options));
  }

  // XAdES-BES enveloping signature (XML text) over data.
  async signXAdESEnveloping(args, options = {}) {
    const { data, signerClaimedRole, signingTime, addSigningTime } = argumentsOf(args, "signXAdESEnveloping");
    const bytes = decodeReply.signature(await this.request("signXaDES_BES_Enveloping", {
      ...tokenFields(args),
      dataBase64: field.bytes(data, "data"),
      signerClaimedRole: field.text(signerClaimedRole, "signerClaimedRole"),
      signingTime: field.time(signingTime, "signingTime"),
      addSigningTime: field.flag(addSigningTime, "addSigningTime"),
    }, options));
    return new TextDecoder("utf-8").decode(bytes);
  }

  // XAdES-BES enveloped signature or counter-signature (XML text) of an XML document. A counter-signature goes
  // to the document's first signature: it needs no signatureNodeXPath.
  async signXAdESEnveloped(args, options = {}) {
    const { xml, signatureNodeXPath, nodeToSignXPath, signerClaimedRole, signingTime, addSigningTime, counterSign } =
      argumentsOf(args, "signXAdESEnveloped");
    const counter = field.flag(counterSign, "counterSign");
    const bytes = decodeReply.signature(await this.request("signXaDES_BES_Enveloped", {
      ...tokenFields(args),
      dataBase64: field.filledBytes(xml, "xml"),
      signatureNodeXPath: counter ? field.text(signatureNodeXPath, "signatureNodeXPath")
        : field.filledText(signatureNodeXPath, "signatureNodeXPath"),
      nodeToSignXPath: field.text(nodeToSignXPath, "nodeToSignXPath"),
      signerClaimedRole: field.text(signerClaimedRole, "signerClaimedRole"),
      signingTime: field.time(signingTime, "signingTime"),
      addSigningTime: field.flag(addSigningTime, "addSigningTime"),
      counterSign: counter,
    }, options));
    return new TextDecoder("utf-8").decode(bytes);
  }

  // Readers with an identity card (slotId "1") or without a card ("0").
  async listTCKKReaders(options = {}) {
    return decodeReply.listTCKKReaders(await this.request("listTCKKReaders", {}, options));
  }

  // The identity card's certificate.
  async retrieveTCKKCertificate(args = {}, options = {}) {
    const { slotId = 1 } = argumentsOf(args, "retrieveTCKKCertificate");
    return decodeReply.certificates(await this.request("retrieveTCKKCertificate", {
      slotId: field.decimal(slotId, "slotId"),
    }, options))[0];
  }

  // RSA-PSS signature bytes from the identity card over the given bytes. The PIN may be left empty where the
  // reader's own pad collects it.
  async signRSAPSSWithTCKK(args, options = {}) {
    const { pincode, slotId = 1, data } = argumentsOf(args, "signRSAPSSWithTCKK");
    return decodeReply.signature(await this.request("signRSA_PSS_WithTCKKCertificate", {
      pincode: field.text(pincode, "pincode"),
      slotId: field.decimal(slotId, "slotId"),
      dataBase64: field.filledBytes(data, "data"),
    }, options));
  }

  // The monitoring result text ("0").
  async monitorSmartCardActivity(args, options = {}) {
    const { duration } = argumentsOf(args, "monitorSmartCardActivity");
    return decodeReply.monitoring(await this.request("monitorSmartCardActivity", {
      duration: field.decimal(duration, "duration"),
    }, options));
  }

  // Closes the connection; the next call opens a new one.
  close() {
    if (this.socket) this.socket.close();
    this.socket = null;
  }

  // --- one request at a time

  // Sends one action with its fields and resolves with the reply's objects (responseCode "0"), or rejects with
  // a VornSignerError. options: timeoutMs.
  request(action, fields = {}, options = {}) {
    const run = this.queue.then(() => this.exchange(action, fields, options));
    this.queue = run.catch(() => {});
    return run;
  }

  async exchange(action, fields, options) {
    const socket = await this.connect();
    const transactionUUID = newTransactionUUID();
    const request = { action, transactionUUID, nonce: randomToken(32) };
    if (globalThis.location && globalThis.location.href) request.usedUrl = globalThis.location.href;
    for (const [key, value] of Object.entries(fields)) if (value !== undefined) request[key] = value;
    const timeoutMs = options.timeoutMs || this.timeoutMs;
    return new Promise((resolve, reject) => {
      const entry = { transactionUUID, socket };
      const timer = setTimeout(() => {
        if (this.inFlight !== entry) return;
        entry.settle(new VornSignerError("TimeoutError", `the service did not answer "${action}" within ${timeoutMs} ms`));
        // A late reply must not meet the next request: drop the connection.
        this.dropSocket(socket);
      }, timeoutMs);
      entry.settle = (error, value) => {
        clearTimeout(timer);
        if (this.inFlight === entry) this.inFlight = null;
        if (error) reject(error);
        else resolve(value);
      };
      this.inFlight = entry;
      try {
        socket.send(encodeRequest(request));
      } catch (e) {
        entry.settle(new VornSignerError("ConnectionClosedError", `the connection to the signing service closed: ${e.message}`));
      }
    });
  }

  dropSocket(socket) {
    if (this.socket === socket) this.socket = null;
    try {
      socket.close();
    } catch (e) {
      // already closed
    }
  }

  onMessage(socket, event) {
    const inFlight = this.inFlight;
    if (!inFlight || inFlight.socket !== socket) return;  // a reply nobody waits for
    try {
      if (typeof event.data !== "string") throw new VornSignerError("ProtocolError", "the service sent a binary message");
      const accepted = acceptReply(parseReply(event.data), inFlight.transactionUUID, new Date(), this.nonceWindow);
      if (accepted === null) return;  // answers an earlier request
      inFlight.settle(null, accepted);
    } catch (error) {
      inFlight.settle(error);
    }
  }

  onClose(socket, event) {
    if (this.socket === socket) this.socket = null;
    const inFlight = this.inFlight;
    if (!inFlight || inFlight.socket !== socket) return;  // an earlier connection
    if (event.code === CLOSE_POLICY_VIOLATION) {
      inFlight.settle(new VornSignerError("OriginNotAllowedError",
        "the signing service closed the connection by policy (code 1008): this page's origin is not among its " +
        "allowed origins, or a request message did not arrive whole within its time limit",
        { closeCode: event.code }));
    } else {
      inFlight.settle(new VornSignerError("ConnectionClosedError",
        `the connection to the signing service closed before it answered (code ${event.code})`,
        { closeCode: event.code }));
    }
  }

  connect() {
    if (this.socket && this.socket.readyState === 1) return Promise.resolve(this.socket);
    if (this.opening) return this.opening;
    if (typeof this.WebSocketClass !== "function") {
      return Promise.reject(new VornSignerError("UnsupportedError", "this environment has no WebSocket"));
    }
    const opening = new Promise((resolve, reject) => {
      let socket;
      try {
        socket = new this.WebSocketClass(this.url);
      } catch (e) {
        this.connectionError(e).then(reject);
        return;
      }
      let opened = false;
      let settled = false;
      let refused = false;
      const fail = (error) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(error);
      };
      // The first word of a failed attempt: a browser's error event tells nothing, another host's (ws) may carry
      // the error that ended it.
      const refuse = (hostError) => {
        if (settled || refused) return;
        refused = true;
        this.connectionError(hostError).then(fail);
      };
      // A service that is not running refuses at once; one that is busy with a request (the service answers one
      // at a time) leaves the connection opening.
      const timer = setTimeout(() => {
        fail(new VornSignerError("ServiceBusyError",
          `the signing service at ${this.url} did not answer the connection in time: it is running but may be busy ` +
          "with another page's request (a card operation, a PIN typed on a reader's pad)",
          { possibleCauses: ["service-busy"] }));
        this.dropSocket(socket);
      }, this.connectTimeoutMs);
      socket.onopen = () => {
        if (settled) return;
        opened = true;
        settled = true;
        clearTimeout(timer);
        this.socket = socket;
        resolve(socket);
      };
      socket.onmessage = (event) => this.onMessage(socket, event);
      // Handled in every state: a host without a handler (ws) would end its process on an error. An open
      // connection's error is followed by its close.
      socket.onerror = (event) => {
        if (!opened) refuse(event && event.error);
      };
      socket.onclose = (event) => {
        if (opened) this.onClose(socket, event);
        else refuse();
      };
    });
    this.opening = opening;
    const done = () => {
      if (this.opening === opening) this.opening = null;
    };
    opening.then(done, done);
    return opening;
  }

  // Why a connection could not be opened. A browser tells a page only that it failed (refused, untrusted
  // certificate, or the service's 403 for a foreign origin); another host's error may say which it was.
  async connectionError(hostError) {
    const state = await localNetworkAccessState();
    if (state === "denied") {
      return new VornSignerError("LocalNetworkAccessError",
        "the browser does not let this page reach the signing service on this computer (local network access " +
        "was refused: allow it in the site settings)");
    }
    const said = hostError ? ` The WebSocket said: ${hostErrorText(hostError)}.` : "";
    const known = hostError && hostCauses.find(([, happened]) => happened(hostError));
    if (known) {
      const [cause, , what] = known;
      return new VornSignerError("ServiceUnavailableError",
        `cannot connect to the signing service at ${this.url}: ${what}.${said}`,
        { possibleCauses: [cause], cause: hostError });
    }
    const asked = state === "prompt" ? " the browser's local network access question was not answered," : "";
    const origin = globalThis.location && globalThis.location.origin ? ` (${globalThis.location.origin})` : "";
    return new VornSignerError("ServiceUnavailableError",
      `cannot connect to the signing service at ${this.url}: it is not running,${asked} this browser does not ` +
      `trust its certificate, or the service does not allow pages of this origin${origin}. Open ` +
      `${this.url.replace(/^wss:/, "https:")}/ in a tab: a certificate warning means the service's root ` +
      `certificate is not trusted yet, a refused connection that the service is not running.${said}`,
      { possibleCauses: ["service-not-running", "certificate-not-trusted", "origin-not-allowed"],
        ...(hostError ? { cause: hostError } : {}) });
  }
}

// The causes of a failed connection that a host's error tells (ws under Node): the cause, whether this error
// shows it, and what it means.
const hostCauses = [
  ["certificate-not-trusted", (e) => /CERT|ISSUER|SIGNATURE/.test(String(e.code || "")),
    "its certificate is not trusted here; give the WebSocket the service's root certificate (ca)"],
  ["origin-not-allowed", (e) => /\b403\b/.test(String(e.message || "")),
    "the service does not allow this origin; send an Origin among its allowed origins"],
  ["service-not-running", (e) => e.code === "ECONNREFUSED", "it is not running (nothing listens there)"],
];

function hostErrorText(error) {
  const message = String(error && error.message || error);
  return error && error.code ? `${error.code}: ${message}` : message;
}

Object.assign(VornSigner, { VERSION, codes, VornSignerError, errorForCode, certificateToPem });
// For pages that load the module with a script tag and use it from classic scripts.
if (typeof globalThis.window === "object" && globalThis.window === globalThis) globalThis.VornSigner = VornSigner;
