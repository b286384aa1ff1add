// The library under Node with the ws package as its WebSocket, as the README shows a Node host: each case's
// handshake, its outcome printed as one JSON line once all have ended (the process must live on through them).
//   node node-host-run.mjs CASES_JSON     CASES_JSON: [{ "root": true|false, "origin": "...", "connectTimeoutMs" }, ...]
// Environment: VORN_CLIENT (the library file), VORN_DRIVER (folder holding node_modules/ws), VORN_ROOT (the
// service's root certificate, given as ca where a case has root true).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

globalThis.crypto ??= (await import("node:crypto")).webcrypto;  // Node 18
const require = createRequire(join(process.env.VORN_DRIVER, "package.json"));
const WebSocket = require("ws");
const { VornSigner } = await import(pathToFileURL(process.env.VORN_CLIENT).href);

async function handshake({ root, origin, connectTimeoutMs }) {
  const options = { origin, ...(root ? { ca: readFileSync(process.env.VORN_ROOT) } : {}) };
  class ServiceSocket extends WebSocket {
    constructor(url) {
      super(url, options);
    }
  }
  const signer = new VornSigner({ WebSocket: ServiceSocket, connectTimeoutMs });
  const started = Date.now();
  try {
    return { value: (await signer.initialize()).scriptVersion, ms: Date.now() - started };
  } catch ({ name, message, possibleCauses, cause }) {
    const host = cause && { code: cause.code, message: cause.message };
    return { error: { name, message, possibleCauses, cause: host }, ms: Date.now() - started };
  } finally {
    signer.close();
  }
}

const outcomes = [];
for (const one of JSON.parse(process.argv[2])) outcomes.push(await handshake(one));
process.stdout.write(JSON.stringify({ node: process.version, ws: require("ws/package.json").version, outcomes }) +
  "\n");
