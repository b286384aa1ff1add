// Serves the test page from two origins and runs one flow of it in headless Chromium:
//   node browser-run.mjs ORIGIN_PORT FLOW [ARGS_JSON]
// The page is served on 127.0.0.1 at port ORIGIN_PORT under the host name localhost; the outcome is printed as
// JSON. Environment: VORN_CLIENT (the library file), VORN_DRIVER (folder holding node_modules/playwright-core),
// CHROMIUM (the browser), HOME (its NSS database in HOME/.pki/nssdb), VORN_CHROMIUM_ARGS (further switches).
// The page runs in the zone UTC, whatever the machine's or the service's.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const [port, flow, args = "{}"] = process.argv.slice(2);
const host = process.env.VORN_PAGE_HOST || "localhost";
const require = createRequire(join(process.env.VORN_DRIVER, "package.json"));
const { chromium } = require("playwright-core");

const files = {
  "/page.html": [join(here, "page.html"), "text/html; charset=utf-8"],
  "/page.js": [join(here, "page.js"), "text/javascript; charset=utf-8"],
  "/vornsigner.js": [process.env.VORN_CLIENT, "text/javascript; charset=utf-8"],
};
const server = createServer((request, response) => {
  const file = files[new URL(request.url, "http://x").pathname];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  // No eval in this page: a library that ran received code would fail here.
  response.writeHead(200, {
    "Content-Type": file[1],
    "Content-Security-Policy": "default-src 'self'; script-src 'self'; connect-src 'self' wss://127.0.0.1:16356",
    "Cache-Control": "no-store",
  });
  response.end(readFileSync(file[0]));
});
await new Promise((resolve) => server.listen(Number(port), "127.0.0.1", resolve));

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  env: { ...process.env },
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", ...(process.env.VORN_CHROMIUM_ARGS || "").split(" ").filter(Boolean),
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [])],
});
let outcome;
const consoleLines = [];
try {
  const context = await browser.newContext({ timezoneId: "UTC" });
  const page = await context.newPage();
  page.on("console", (m) => consoleLines.push(m.text()));
  page.on("pageerror", (e) => consoleLines.push("pageerror: " + e.message));
  await page.goto(`http://${host}:${port}/page.html`);
  await page.waitForFunction(() => typeof window.runFlow === "function", null, { timeout: 10000 });
  outcome = await page.evaluate(([name, a]) => window.runFlow(name, a), [flow, JSON.parse(args)]);
  outcome.origin = await page.evaluate(() => location.origin);
  outcome.zone = await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone);
} catch (error) {
  outcome = { driverError: String(error && error.stack || error) };
} finally {
  outcome.console = consoleLines;
  await browser.close();
  server.close();
}
process.stdout.write(JSON.stringify(outcome) + "\n");
