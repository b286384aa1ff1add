// The client library's own logic under node's test runner: request encoding, field kinds, the reply nonce,
// the handshake's unscrambling, response codes as named errors, and the one-at-a-time exchange over a
// stand-in WebSocket.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import {
  VERSION, codes, VornSigner, VornSignerError, acceptReply, base64ToBytes, bytesToBase64, checkNonce, encodeRequest,
  errorForCode, scriptVersion, unscrambleScript,
} from "../../client/vornsigner.js";

// Node 18 has WebCrypto only as a module.
if (!globalThis.crypto) globalThis.crypto = (await import("node:crypto")).webcrypto;

const libraryPath = fileURLToPath(new URL("../../client/vornsigner.js", import.meta.url));
const testPath = fileURLToPath(import.meta.url);

// The wall-clock digits "yyyyMMddHHmmss" of a moment in a zone (this process's own when none is given), as the
// service writes its local time.
function wallClock(date, zone) {
  const parts = new Intl.DateTimeFormat("en-GB", { timeZone: zone, hourCycle: "h23", year: "numeric",
    month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" }).formatToParts(date);
  const part = (type) => parts.find((p) => p.type === type).value;
  return ["year", "month", "day", "hour", "minute", "second"].map(part).join("");
}

// A nonce as the service makes it (digit table and strides from the README), carrying these time digits.
function nonceOf(time, stride = 5, fill = "Q") {
  const chars = (String(stride) + fill.repeat(140)).split("");
  for (let k = 1; k <= 14; ++k) chars[k * stride] = "7390581624"[Number(time[k - 1])];
  return chars.join("");
}

// A nonce made at date by a service in zone (this process's when none is given).
function makeNonce(date = new Date(), stride = 5, zone = undefined) {
  return nonceOf(wallClock(date, zone), stride);
}

function bytesOfBase64Text(b64) {
  return new TextDecoder().decode(base64ToBytes(b64));
}

test("the library file is what the handshake can carry: Latin-1 only, LF only, no byte-order mark", () => {
  const bytes = readFileSync(libraryPath);
  assert.notDeepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  assert.equal(bytes.includes(0x0d), false);
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  const nonAscii = [...text].filter((c) => c.charCodeAt(0) >= 0x80);
  assert.ok(nonAscii.length > 0, "the file carries Latin-1 letters (the handshake test relies on them)");
  assert.ok(nonAscii.every((c) => c.charCodeAt(0) <= 0xff), "every character must be at most U+00FF");
  assert.equal(scriptVersion(text), VERSION);
  // It never runs code it receives.
  assert.doesNotMatch(text, /\beval\s*\(|new Function|\bFunction\s*\(|import\s*\(|setTimeout\s*\(\s*["'`]/);
});

test("the library is an ES module to node 18 too, which does not detect module syntax by itself", () => {
  const manifest = JSON.parse(readFileSync(new URL("../../client/package.json", import.meta.url), "utf8"));
  assert.equal(manifest.type, "module");
});

test("requests are base64 of UTF-8 JSON, whatever the characters", () => {
  const request = { action: "signCAdES_BES", transactionUUID: "T", pincode: "Çözüm€😀", slotId: "1" };
  const message = encodeRequest(request);
  assert.match(message, /^[A-Za-z0-9+/]+=*$/);
  assert.deepEqual(JSON.parse(bytesOfBase64Text(message)), request);
  assert.equal(bytesToBase64(new Uint8Array([0, 255, 1])), "AP8B");
});

test("the reply nonce is checked for length, alphabet, stride and the time it carries", () => {
  const now = new Date(2026, 11, 19, 8, 30, 15);
  assert.equal(checkNonce(makeNonce(now), now).getTime(), now.getTime());
  for (const stride of [3, 9]) assert.ok(checkNonce(makeNonce(now, stride), now));
  const ago = (s) => new Date(now.getTime() - s * 1000);
  assert.ok(checkNonce(makeNonce(ago(30)), now));
  const utcPlus = (s) => nonceOf(wallClock(new Date(now.getTime() + s * 1000), "UTC"));
  const bad = {
    "short": makeNonce(now).slice(0, 140),
    "long": makeNonce(now) + "A",
    "alphabet": makeNonce(now).slice(0, 140) + "+",
    "stride 0": "0" + makeNonce(now).slice(1),
    "stride 2": makeNonce(now, 2),
    "letter stride": "a" + makeNonce(now).slice(1),
    "no time digit": makeNonce(now).slice(0, 5) + "Z" + makeNonce(now).slice(6),
    "too old": makeNonce(ago(32)),
    "from the future": makeNonce(ago(-3)),
    "no such date": makeNonce(now).replace(/^(.{30})./, "$1" + "7390581624"[3]),  // month digit 2 -> 3: month 32
    "no such hour": nonceOf("20261219243015"),
    "7.5 minutes old": makeNonce(ago(450)),
    "14 h 15 min ahead of UTC": utcPlus(14 * 3600 + 900),
    "14 h 15 min behind UTC": utcPlus(-(14 * 3600 + 900)),
  };
  for (const [what, nonce] of Object.entries(bad)) {
    assert.throws(() => checkNonce(nonce, now), { name: "NonceError" }, what);
  }
  assert.throws(() => checkNonce(undefined, now), { name: "NonceError" });
  // Up to 14 h either way of UTC, by whole quarter hours, the time is some zone's now.
  for (const offset of [14 * 3600, -14 * 3600, 5 * 3600 + 2700, -3600]) {
    assert.ok(checkNonce(utcPlus(offset), now), offset);
  }
  // A wider window; either bound may be left at its default.
  const signer = new VornSigner({ nonceWindow: { before: 120 } });
  assert.deepEqual(signer.nonceWindow, { before: 120, after: 2 });
  assert.ok(checkNonce(makeNonce(ago(100)), now, signer.nonceWindow));
  assert.throws(() => checkNonce(makeNonce(ago(-3)), now, signer.nonceWindow), { name: "NonceError" });
});

// Services in zones with their own offsets and daylight saving, at moments when the wall clock repeats or skips
// an hour (or half an hour), each reply made age seconds before the page checks it.
const serviceZones = ["UTC", "Europe/Istanbul", "America/New_York", "Asia/Kolkata", "Asia/Kathmandu",
  "Australia/Lord_Howe", "Pacific/Kiritimati", "Etc/GMT+12"];
const moments = {
  "an ordinary morning": "2026-12-19T08:30:15Z",
  "New York's repeated autumn hour, first time": "2026-11-01T05:30:00Z",   // 01:30 EDT
  "New York's repeated autumn hour, second time": "2026-11-01T06:30:00Z",  // 01:30 EST
  "just after New York's skipped spring hour": "2026-03-08T07:00:10Z",     // 03:00:10 EDT, 01:59:40 EST 30 s before
  "a UTC wall clock in New York's skipped hour": "2026-03-08T02:30:00Z",
  "Lord Howe's repeated half hour, second time": "2026-04-04T15:15:00Z",   // 01:45 at +10:30, as at 14:45Z at +11
  "Lord Howe's skipped half hour": "2026-10-03T15:31:00Z",  // 02:31 at +11; 30 s before, 02:00:30 at +10:30
};
const ages = [[0, true], [30, true], [-2, true], [32, false], [-3, false], [450, false]];
const zoneTableName = "the nonce check in this process's zone, against services in every zone";

test(zoneTableName, () => {
  // This process's clock is in the zone asked for.
  const two = (n) => String(n).padStart(2, "0");
  const local = (d) => `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}` +
    `${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
  for (const iso of Object.values(moments)) {
    if (process.env.TZ) assert.equal(local(new Date(iso)), wallClock(new Date(iso), process.env.TZ), iso);
  }
  for (const zone of serviceZones) {
    for (const [what, iso] of Object.entries(moments)) {
      const now = new Date(iso);
      for (const [age, passes] of ages) {
        const nonce = makeNonce(new Date(now.getTime() - age * 1000), 5, zone);
        const outcome = (() => {
          try {
            return checkNonce(nonce, now).getTime() === Math.floor((now.getTime() - age * 1000) / 1000) * 1000;
          } catch (e) {
            return e.name;
          }
        })();
        assert.equal(outcome, passes ? true : "NonceError", `${zone}, ${what}, ${age} s old`);
      }
    }
  }
});

test("the nonce check does not depend on the browser's zone", () => {
  // A runner of its own in each zone (not reporting to this test's runner).
  const { NODE_TEST_CONTEXT, ...environment } = process.env;
  for (const zone of ["UTC", ...serviceZones.slice(1, -1)]) {
    const run = spawnSync(process.execPath, ["--test", "--test-name-pattern", `^${zoneTableName}$`, testPath],
      { env: { ...environment, TZ: zone }, encoding: "utf8" });
    assert.equal(run.status, 0, `${zone}: ${run.stdout}${run.stderr}`);
    assert.match(run.stdout, /^# pass 1$/m, zone);
  }
});

test("the handshake is unscrambled by character, low byte, never by byte position", () => {
  // "/" with key "7" gives 0x18; U+00C3 with key "B" gives 0x81, sent as U+FF81 (EF BE 81).
  const nonce = "B7" + "x".repeat(139);
  const nonce2 = bytesToBase64(new Uint8Array([0xef, 0xbe, 0x81, 0x18]));
  assert.equal(unscrambleScript(nonce, nonce2), "\u00C3/");
  // The key wraps at the nonce's length, counted in characters.
  const script = ("Grüße/" + "a".repeat(150) + "ÿ").split("");
  const units = script.map((c, i) => {
    const x = (c.charCodeAt(0) ^ nonce.charCodeAt(i % nonce.length)) & 0xff;
    return x < 0x80 ? x : 0xff00 + x;
  });
  const scrambled = new TextEncoder().encode(String.fromCharCode(...units));
  assert.equal(unscrambleScript(nonce, bytesToBase64(scrambled)), script.join(""));
});

test("the library names every response code the service has, with the service's values", () => {
  const header = readFileSync(fileURLToPath(new URL("../../include/vorn-response-codes.h", import.meta.url)), "utf8");
  const serviceCodes = [...header.matchAll(/constexpr int (\w+) = (\d+);/g)];
  assert.ok(serviceCodes.length > 20);
  for (const [, name, value] of serviceCodes) {
    assert.equal(codes[name], Number(value), name);
    if (value === "0") continue;
    assert.equal(errorForCode(value).name, name);
    assert.doesNotMatch(errorForCode(value).message, /undefined/, name);
  }
});

test("every response code becomes a named error, its code the decimal text as sent", () => {
  // text, name, what the error carries besides (code is the text unless given)
  const cases = [
    ["27", "ERROR_INVALID_PIN"], ["38", "ERROR_PIN_LOCKED"], ["8", "ERROR_NO_TERMINAL_FOUND"],
    ["12", "ERROR_UNDEFINED_SIGNER_EXCEPTION"], ["43", "ERROR_UNDEFINED_ACTION"],
    ["45", "ERROR_PKCS15_CERTIFICATE_INFO"], ["46", "ERROR_PKCS15_PRIVATE_KEY_INFO"],
    ["71", "ERROR_NOT_AN_IDENTITY_CARD"], ["72", "ERROR_REQUEST_IN_PROGRESS"],
    ["75", "ERROR_CARD_RETURNED_NO_SIGNATURE"], ["224", "ERROR_PRIVATE_KEY_NOT_FOUND"],
    ["516", "ERROR_CERTIFICATE_NOT_FOUND_ON_TOKEN"], ["", "ERROR_NO_CLIENT", { code: "1" }],
    [undefined, "ERROR_NO_CLIENT", { code: "1" }], ["x1", "ERROR_NO_CLIENT", { code: "1" }],
    ["27266", "CARD_STATUS_WORD", { statusWord: "6A82" }], ["26368", "CARD_STATUS_WORD", { statusWord: "6700" }],
    ["-2146434967", "PCSC_ERROR", { pcscName: "SCARD_W_REMOVED_CARD", pcscCode: "0x80100069" }],
    ["18446744071563116649", "PCSC_ERROR", { pcscName: "SCARD_W_REMOVED_CARD", pcscCode: "0x80100069" }],
    ["18446744071563116556", "PCSC_ERROR", { pcscName: "SCARD_E_NO_SMARTCARD", pcscCode: "0x8010000C" }],
    ["18446744071563116545", "PCSC_ERROR", { pcscName: undefined, pcscCode: "0x80100001" }],
    ["-2146435062", "PCSC_ERROR", { pcscName: "SCARD_E_TIMEOUT", pcscCode: "0x8010000A" }],
    ["6", "PKCS11_ERROR", { pkcs11Code: "0x00000006" }], ["257", "PKCS11_ERROR", { pkcs11Code: "0x00000101" }],
    ["2147483649", "PKCS11_ERROR", { pkcs11Code: "0x80000001" }],
    ["9007199254740993", "PKCS11_ERROR", { pkcs11Code: "0x20000000000001" }],  // 2^53 + 1
  ];
  for (const [text, name, carries = {}] of cases) {
    const error = errorForCode(text);
    assert.ok(error instanceof VornSignerError);
    assert.equal(error.name, name, String(text));
    assert.equal(error.code, carries.code ?? text, String(text));
    assert.equal(error.responseCode, text ?? "", String(text));
    for (const [key, value] of Object.entries(carries)) assert.equal(error[key], value, `${text} ${key}`);
    assert.doesNotMatch(error.message, /undefined|NaN/, String(text));
  }
  // The errors travel as JSON whole.
  assert.equal(JSON.parse(JSON.stringify(errorForCode("18446744071563116556"))).code, "18446744071563116556");
  const slot = errorForCode("30", { errorMessage: "invalid durationInSeconds" });
  assert.equal(slot.name, "ERROR_INVALID_SLOT_ID");
  assert.equal(slot.errorMessage, "invalid durationInSeconds");
  assert.equal(codes[slot.name], 30, "the table stays name -> number");
});

test("replies are matched by transactionUUID; the compact ones answer the request in flight", () => {
  const now = new Date();
  const ok = { responseCode: "0", transactionUUID: "T", nonce: makeNonce(now) };
  assert.deepEqual(acceptReply([ok, { ...ok }], "T", now), [ok, ok]);
  assert.equal(acceptReply([{ ...ok, transactionUUID: "other" }], "T", now), null);
  assert.throws(() => acceptReply([{ responseCode: "12" }], "T", now), { name: "ERROR_UNDEFINED_SIGNER_EXCEPTION" });
  assert.throws(() => acceptReply([{ responseCode: "72" }], "T", now), { name: "ERROR_REQUEST_IN_PROGRESS" });
  assert.throws(() => acceptReply([ok, { ...ok, nonce: "x" }], "T", now), { name: "NonceError" });
  assert.throws(() => acceptReply([{ ...ok, nonce: undefined }], "T", now), { name: "NonceError" });
  assert.throws(() => acceptReply([{ ...ok, responseCode: "8" }], "T", now), { name: "ERROR_NO_TERMINAL_FOUND" });
  assert.throws(() => acceptReply([{ transactionUUID: "T", nonce: ok.nonce }], "T", now), { name: "ERROR_NO_CLIENT" });
});

// --- the exchange, over a stand-in socket that a test script answers

class StandInSocket {
  static instances = [];
  // "open", "refuse" (closes before opening), "policy" (opens, then closes 1008), "silent" (stays opening)
  static behaviour = "open";
  static closeDelay = 0;      // ms from close() to the close event
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    StandInSocket.instances.push(this);
    setTimeout(() => {
      if (StandInSocket.behaviour === "silent") return;
      if (StandInSocket.behaviour === "refuse") {
        this.readyState = 3;
        this.onclose({ code: 1006 });
        return;
      }
      this.readyState = 1;
      this.onopen();
      if (StandInSocket.behaviour === "policy") setTimeout(() => this.close(1008), 5);
    }, 1);
  }
  send(text) {
    this.sent.push(JSON.parse(bytesOfBase64Text(text)));
    const handler = this.onsend || StandInSocket.responder;
    if (handler) handler(this, this.sent.at(-1));
  }
  reply(objects) {
    this.onmessage({ data: JSON.stringify(objects) });
  }
  close(code = 1000) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    setTimeout(() => this.onclose({ code }), StandInSocket.closeDelay);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(condition, ms = 2000) {
  for (const end = Date.now() + ms; !condition(); await sleep(2)) {
    if (Date.now() > end) throw new Error("condition not met in time");
  }
}

function standIn() {
  StandInSocket.instances = [];
  StandInSocket.behaviour = "open";
  StandInSocket.responder = null;
  StandInSocket.closeDelay = 0;
  return new VornSigner({ WebSocket: StandInSocket, timeoutMs: 200, connectTimeoutMs: 200 });
}

// The fields of a token signature.
const token = Object.freeze({ pincode: "1234", certSerialNumber: "99", library: "softhsm2", slotId: "7" });

const ok = (request, members = {}) => ({ responseCode: "0", transactionUUID: request.transactionUUID, nonce: makeNonce(), ...members });

test("one request at a time, fields typed as the service reads them, base64 members decoded", async () => {
  const signer = standIn();
  const seen = [];
  const first = signer.listSignerCertificates({ library: "softhsm2", slotId: 1234567 });
  const second = signer.signPKCS1({ ...token, digest: new Uint8Array(32).fill(7) });
  await until(() => StandInSocket.instances[0] && StandInSocket.instances[0].sent.length === 1);
  await sleep(20);
  const socket = StandInSocket.instances[0];
  assert.equal(socket.sent.length, 1, "the second request waits for the first reply");
  const req1 = socket.sent[0];
  assert.equal(req1.action, "listSignerCertificatesAsJSON");
  assert.equal(req1.slotId, "1234567");
  assert.match(req1.transactionUUID, /^[0-9a-f-]{36}$/);
  socket.onsend = (_, r) => seen.push(r);
  // A stale reply (another transaction) is not taken for this one.
  socket.reply([ok({ transactionUUID: "stale" })]);
  const member = (t) => btoa(t);
  socket.reply([ok(req1, {
    certificateHex: "3003020101", serialNumber: member("99"), commonName: member("CN=A"), isExpired: member("false"),
    issuer: member("CN=I"), issuerCommonName: member("I"), notAfter: member("2030-01-01 00:00:00 GMT"),
    notBefore: member("2020-01-01 00:00:00 GMT"), subject: member("CN=A"), subjectCommonName: member("A"),
    subjectSerialNumber: member("No Subject Serial Number"),
  })]);
  const [certificate] = await first;
  assert.deepEqual([...certificate.der], [0x30, 0x03, 0x02, 0x01, 0x01]);
  assert.match(certificate.pem, /^-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n$/);
  assert.equal(certificate.isExpired, false);
  assert.equal(certificate.serialNumber, "99");
  await until(() => seen.length === 1);
  assert.equal(seen.length, 1);
  const req2 = seen[0];
  assert.equal(req2.slotId, "7");
  assert.equal(req2.dataBase64, bytesToBase64(new Uint8Array(32).fill(7)));
  socket.reply([ok(req2, { signature: "AAEC" })]);
  assert.deepEqual([...(await second)], [0, 1, 2]);

  const cades = signer.signCAdES({ ...token, data: "Grüße", isAttached: true,
    signingTime: new Date(2026, 0, 2, 3, 4, 5) });
  await until(() => socket.sent.length === 3);
  const req3 = socket.sent.at(-1);
  assert.equal(req3.isAttached, true);
  assert.equal(req3.addSigningTime, false);
  assert.equal(req3.signingTime, "02/01/2026 03:04:05");
  assert.equal(bytesOfBase64Text(req3.dataBase64), "Grüße");
  socket.reply([ok(req3, { signedMime: "", signature: "" })]);
  await assert.rejects(cades, { name: "ERROR_CARD_RETURNED_NO_SIGNATURE" });
});

test("a missing argument object, missing required field or empty PIN is refused before anything is sent", async () => {
  const signer = standIn();
  const digest = new Uint8Array(32);
  const policy = { policyOID: [2, 16, 792, 1, 61, 0, 1, 5070, 3, 1, 1],
    policyDigestAlgorithmOID: [2, 16, 840, 1, 101, 3, 4, 2, 1] };
  const policyWithout = (key) => ({ data: "x", addSignaturePolicy: true, signaturePolicy: without(policy, key) });
  const without = (object, key) => Object.fromEntries(Object.entries(object).filter(([k]) => k !== key));
  // call, its argument object, the field the error names
  const cases = [
    ...["listSignerCertificates", "signPKCS1", "signCAdES", "signCAdESDigest", "signXAdESEnveloping",
      "signXAdESEnveloped", "signRSAPSSWithTCKK", "monitorSmartCardActivity"].flatMap((call) => [
      [call, undefined, call], [call, null, call], [call, "1234", call]]),
    ["retrieveTCKKCertificate", null, "retrieveTCKKCertificate"],
    ["listSignerCertificates", { slotId: 1 }, "library"], ["listSignerCertificates", { library: "softhsm2" }, "slotId"],
    ["listSignerCertificates", { library: "", slotId: 1 }, "library"],
    ...["pincode", "certSerialNumber", "library", "slotId", "digest"].map((key) =>
      ["signPKCS1", without({ ...token, digest }, key), key]),
    ["signPKCS1", { ...token, pincode: "", digest }, "pincode"],
    ["signPKCS1", { ...token, pincode: null, digest }, "pincode"],
    ["signPKCS1", { ...token, slotId: "x", digest }, "slotId"],
    ["signPKCS1", { ...token, digest: new Uint8Array(20) }, "digest"],
    ["signCAdES", { ...token, pincode: "", data: "x" }, "pincode"],
    ["signCAdES", { ...token }, "data"],
    ["signCAdES", { ...token, data: "x", isAttached: "true" }, "isAttached"],
    ["signCAdES", { ...token, data: "x", addSignaturePolicy: true }, "signaturePolicy"],
    ["signCAdES", { ...token, ...policyWithout("policyOID") }, "policyOID"],
    ["signCAdES", { ...token, ...policyWithout("policyDigestAlgorithmOID") }, "policyDigestAlgorithmOID"],
    ["signCAdES", { ...token, ...policyWithout(), signaturePolicy: { ...policy, policyOID: [2] } }, "policyOID"],
    ["signCAdESDigest", { ...token, pincode: "", digest }, "pincode"],
    ["signCAdESDigest", { ...token }, "digest"],
    ["signXAdESEnveloping", { ...token, pincode: "", data: "x" }, "pincode"],
    ["signXAdESEnveloping", { ...token }, "data"],
    ["signXAdESEnveloped", { ...token, pincode: "", xml: "<a/>", signatureNodeXPath: "/a" }, "pincode"],
    ["signXAdESEnveloped", { ...token, signatureNodeXPath: "/a" }, "xml"],
    ["signXAdESEnveloped", { ...token, xml: "", signatureNodeXPath: "/a" }, "xml"],
    ["signXAdESEnveloped", { ...token, xml: "<a/>" }, "signatureNodeXPath"],
    ["signXAdESEnveloped", { ...token, xml: "<a/>", signatureNodeXPath: "" }, "signatureNodeXPath"],
    ["signRSAPSSWithTCKK", { pincode: "1234" }, "data"],
    ["signRSAPSSWithTCKK", { pincode: "1234", data: new Uint8Array(0) }, "data"],
    ["signRSAPSSWithTCKK", { data: digest, slotId: null }, "slotId"],
    ["monitorSmartCardActivity", {}, "duration"],
  ];
  for (const [call, args, named] of cases) {
    const error = await signer[call](args).then(() => null, (e) => e);
    const what = `${call}(${JSON.stringify(args)})`;
    assert.ok(error instanceof VornSignerError, `${what}: ${error}`);
    assert.equal(error.name, "InvalidArgumentError", `${what}: ${error.message}`);
    assert.match(error.message, new RegExp(`^${named} `), what);
  }
  assert.equal(StandInSocket.instances.length, 0, "no connection was opened");

  // What may be left out: the identity card's PIN (a reader's pad collects it), its slot, the enveloped
  // signature's place when it counter-signs, the policy when none is added, and the fields with defaults.
  StandInSocket.responder = (socket, r) => socket.reply([ok(r, { signature: "AAEC", signedMime: "AAEC" })]);
  // call, its argument object, fields of the request sent
  const accepted = [
    ["signRSAPSSWithTCKK", { data: digest }, { pincode: "", slotId: "1" }],
    ["signRSAPSSWithTCKK", { pincode: "", data: digest, slotId: "1" }, { pincode: "", slotId: "1" }],
    ["retrieveTCKKCertificate", undefined, { slotId: "1" }],
    ["signXAdESEnveloped", { ...token, xml: "<a/>", counterSign: true }, { signatureNodeXPath: "", counterSign: true }],
    ["signCAdES", { ...token, data: new Uint8Array(0) },
      { dataBase64: "", isAttached: false, addSignaturePolicy: false }],
    ["signCAdES", { ...token, ...policyWithout(), signaturePolicy: policy }, { signaturePolicy: policy }],
    ["signXAdESEnveloping", { ...token, data: "" }, { dataBase64: "", signerClaimedRole: "", signingTime: "" }],
  ];
  for (const [call, args, fields] of accepted) {
    await signer[call](args);
    const sent = StandInSocket.instances.at(-1).sent.at(-1);
    for (const [key, value] of Object.entries(fields)) assert.deepEqual(sent[key], value, `${call} ${key}`);
  }
  assert.equal(StandInSocket.instances.at(-1).sent.at(-3).signaturePolicy, undefined, "no policy unless added");
});

test("a signing time that is not a real dd/MM/yyyy HH:mm:ss is refused before anything is sent", async () => {
  const signer = standIn();
  StandInSocket.responder = (socket, r) => socket.reply([ok(r, { signature: "AAEC", signedMime: "AAEC" })]);
  const digest = new Uint8Array(32);
  // every call that takes a signing time, with its other fields
  const calls = {
    signCAdES: { ...token, data: "x" },
    signCAdESDigest: { ...token, digest },
    signXAdESEnveloping: { ...token, data: "x" },
    signXAdESEnveloped: { ...token, xml: "<a/>", signatureNodeXPath: "/a" },
  };
  const yearZero = new Date(2024, 0, 1);
  yearZero.setFullYear(0);
  const refused = ["2024-02-01T10:20:30", "31/02/2024 10:20:30", "29/02/2023 10:20:30", "29/02/1900 10:20:30",
    "00/01/2024 10:20:30", "01/13/2024 10:20:30", "01/02/2024 24:00:00", "01/02/2024 10:60:00",
    "01/02/2024 10:20:60", "01/02/0000 10:20:30", "1/2/2024 10:20:30", "+1/02/2024 10:20:30",
    "01/02/24 10:20:30", "01/02/2024 10:20:30.5", " 01/02/2024 10:20:30", "01/02/2024 10:20:30\n", " ",
    "\u0661\u0662/02/2024 10:20:30", new Date(NaN), new Date(Date.UTC(10000, 0, 2)), yearZero,
    Date.UTC(2024, 1, 1), {}];
  for (const [call, args] of Object.entries(calls)) {
    for (const signingTime of refused) {
      const error = await signer[call]({ ...args, signingTime }).then(() => null, (e) => e);
      const what = `${call} ${JSON.stringify(signingTime)}`;
      assert.equal(error && error.name, "InvalidArgumentError", what);
      assert.match(error.message, /^signingTime must be a Date or a real date and time as "dd\/MM\/yyyy HH:mm:ss"/, what);
    }
  }
  assert.equal(StandInSocket.instances.length, 0, "nothing was sent");
  // given, as sent; a Date is written in this process's local time, its year in four digits
  const accepted = [[undefined, ""], [null, ""], ["", ""], ["29/02/2024 23:59:59", "29/02/2024 23:59:59"],
    ["01/01/0001 00:00:00", "01/01/0001 00:00:00"], ["31/12/9999 23:59:59", "31/12/9999 23:59:59"],
    [new Date(2024, 1, 29, 7, 8, 9), "29/02/2024 07:08:09"], [new Date(999, 11, 31, 23, 0, 0), "31/12/0999 23:00:00"]];
  for (const [call, args] of Object.entries(calls)) {
    for (const [signingTime, sent] of accepted) {
      await signer[call]({ ...args, signingTime });
      assert.equal(StandInSocket.instances.at(-1).sent.at(-1).signingTime, sent, `${call} ${signingTime}`);
    }
  }
});

test("the handshake's script is compared, never run", async () => {
  const signer = standIn();
  const scramble = (nonce, script) => {
    const units = [...script].map((c, i) => {
      const x = (c.charCodeAt(0) ^ nonce.charCodeAt(i % nonce.length)) & 0xff;
      return x < 0x80 ? x : 0xff00 + x;
    });
    return bytesToBase64(new TextEncoder().encode(String.fromCharCode(...units)));
  };
  const answer = (script, clientVersion = "34") => {
    StandInSocket.responder = (socket, r) => {
      const nonce = makeNonce();
      socket.reply([ok(r, { nonce, nonce2: scramble(nonce, script), clientVersion })]);
    };
  };
  const payload = `export const VERSION = "${VERSION}";\nglobalThis.handshakeRan = true;\n// Çözüm`;
  answer(payload);
  const result = await signer.initialize();
  assert.equal(result.script, payload);
  assert.equal(result.scriptVersion, VERSION);
  assert.equal(globalThis.handshakeRan, undefined);
  answer('export const VERSION = "9.9.9";\n');
  await assert.rejects(signer.initialize(), { name: "ScriptMismatchError", scriptVersion: "9.9.9" });
  answer(payload, "35");
  await assert.rejects(signer.initialize(), { name: "ScriptMismatchError" });
});

test("time-out, refused origin, unreachable service and a reconnect on the next call", async () => {
  const signer = standIn();
  await assert.rejects(signer.monitorSmartCardActivity({ duration: 10 }), { name: "TimeoutError" });
  assert.equal(StandInSocket.instances[0].readyState, 3, "a timed-out connection is dropped");
  const next = signer.monitorSmartCardActivity({ duration: "10" });
  await until(() => StandInSocket.instances.length === 2 && StandInSocket.instances[1].sent.length === 1);
  assert.equal(StandInSocket.instances.length, 2, "the next call connects again");
  const socket = StandInSocket.instances[1];
  assert.equal(socket.sent[0].duration, "10");
  socket.reply([ok(socket.sent[0], { monitoringResult: "MA==" })]);
  assert.equal(await next, "0");

  socket.close(1001);
  await until(() => signer.socket === null);
  StandInSocket.behaviour = "policy";
  await assert.rejects(signer.listCardTypeAndSlots(), { name: "OriginNotAllowedError" });
  StandInSocket.behaviour = "refuse";
  await assert.rejects(signer.listCardTypeAndSlots(), { name: "ServiceUnavailableError" });
  StandInSocket.behaviour = "open";
  const before = StandInSocket.instances.length;
  const again = signer.listCardTypeAndSlots();
  await until(() => StandInSocket.instances.length > before && StandInSocket.instances.at(-1).sent.length === 1);
  const last = StandInSocket.instances.at(-1);
  last.reply([{ responseCode: "12" }]);
  await assert.rejects(again, { name: "ERROR_UNDEFINED_SIGNER_EXCEPTION" });
});

test("a connection that stays opening is a busy service, one refused an unavailable one", async () => {
  const signer = standIn();
  StandInSocket.behaviour = "silent";
  const busy = await signer.initialize().then(() => null, (e) => e);
  assert.equal(busy.name, "ServiceBusyError");
  assert.equal(busy.message, "the signing service at wss://127.0.0.1:16356 did not answer the connection in time: " +
    "it is running but may be busy with another page's request (a card operation, a PIN typed on a reader's pad)");
  assert.deepEqual(busy.possibleCauses, ["service-busy"]);
  assert.equal(StandInSocket.instances[0].readyState, 3, "the attempt is dropped");
  StandInSocket.behaviour = "refuse";
  await assert.rejects(signer.initialize(), { name: "ServiceUnavailableError" });
  StandInSocket.behaviour = "open";
  StandInSocket.responder = (socket, r) => socket.reply([ok(r, { monitoringResult: "MA==" })]);
  assert.equal(await signer.monitorSmartCardActivity({ duration: 1 }), "0", "the next call connects again");
});

test("a dropped connection's late close and late reply do not touch the next request", async () => {
  const signer = standIn();
  StandInSocket.closeDelay = 60;
  await assert.rejects(signer.monitorSmartCardActivity({ duration: 1 }), { name: "TimeoutError" });
  const old = StandInSocket.instances[0];
  const next = signer.monitorSmartCardActivity({ duration: 2 }, { timeoutMs: 2000 });
  await until(() => StandInSocket.instances.length === 2 && StandInSocket.instances[1].sent.length === 1);
  const fresh = StandInSocket.instances[1];
  old.reply([ok(fresh.sent[0], { monitoringResult: "MQ==" })]);  // on the dropped socket: ignored
  await sleep(80);                                               // the old socket's close event comes now
  fresh.reply([ok(fresh.sent[0], { monitoringResult: "MA==" })]);
  assert.equal(await next, "0");
});

test("a failed connection names its possible causes, the page's origin among them", async () => {
  const signer = standIn();
  StandInSocket.behaviour = "refuse";
  globalThis.location = { origin: "https://shop.example", href: "https://shop.example/pay" };
  try {
    const error = await signer.initialize().then(() => null, (e) => e);
    assert.equal(error.name, "ServiceUnavailableError");
    assert.deepEqual(error.possibleCauses, ["service-not-running", "certificate-not-trusted", "origin-not-allowed"]);
    assert.match(error.message, /not running/);
    assert.match(error.message, /does not trust its certificate/);
    assert.match(error.message, /does not allow pages of this origin \(https:\/\/shop\.example\)/);
  } finally {
    delete globalThis.location;
  }
});
