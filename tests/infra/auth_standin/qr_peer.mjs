// A signed-in device of an independent client (matrix-js-sdk's MSC4108 sign-in with a QR
// code, existing-device side) for the QR sign-in tests: it signs in through the auth
// stand-in's device grant, then scans the new device's code, sets up the secure channel,
// shows the check code, approves the new device's device code at the stand-in as its user and
// hands over its secrets bundle.
//
//   node qr_peer.mjs --homeserver URL
//
// Protocol: the JSON lines of tests/infra/e2ee_peer/peer.mjs (same driver): requests
// {"id", "cmd", ...args} on stdin, answers {"id", "ok", ...} on stdout, events {"event", ...}.
//
// Commands:
//   sign_in(standin, user)        -> user_id, device_id (cross-signing set up)
//   qr_info(qr_hex)               -> mode, rendezvous_url, server_name (the code as the SDK reads it)
//   scan(qr_hex, approve?)        -> started; then events:
//        check_code {code}        the two digits this device shows
//        verification_uri {uri}   the new device's device code, approved at the stand-in unless
//                                 approve is false
//        done {secrets}           the new device is signed in and got the secrets bundle
//        failed {error, reason?}  the sign-in ended otherwise
//   stop()
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";
import util from "node:util";

for (const level of ["log", "info", "warn", "error", "debug", "trace"]) {
  console[level] = (...args) => process.stderr.write(util.format(...args) + "\n");
}

const modulesDir =
  process.env.MORVEX_E2EE_PEER_MODULES ||
  path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "e2ee_peer", "node_modules");
const resolver = createRequire(path.join(modulesDir, "resolve-from-here.js"));
const load = (name) => import(pathToFileURL(resolver.resolve(name)).href);

const sdk = await load("matrix-js-sdk");
const { logger } = await load("matrix-js-sdk/lib/logger.js");
const rendezvous = await load("matrix-js-sdk/lib/rendezvous/index.js");
// The crypto module as the SDK imports it (its ES module build: the CommonJS build is another
// instance, whose keys the SDK's classes do not accept).
const wasmDir = path.dirname(resolver.resolve("@matrix-org/matrix-sdk-crypto-wasm"));
const wasmModule = await import(pathToFileURL(path.join(wasmDir, "node.mjs")).href);
const wasm = wasmModule.QrCodeData ? wasmModule : wasmModule.default;
logger.setLevel(process.env.MORVEX_PEER_LOG || "warn");

let homeserver = null;
for (let i = 2; i < process.argv.length; i++) if (process.argv[i] === "--homeserver") homeserver = process.argv[++i];
if (!homeserver) {
  process.stderr.write("usage: node qr_peer.mjs --homeserver URL\n");
  process.exit(2);
}

const write = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
const emit = (name, fields = {}) => write({ event: name, ...fields });
class CommandError extends Error {}
const fail = (msg) => {
  throw new CommandError(msg);
};
const need = (a, name) => {
  if (a[name] === undefined || a[name] === null || a[name] === "") fail(`missing argument "${name}"`);
  return a[name];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function http(method, url, { json, form, token } = {}) {
  const headers = {};
  let body;
  if (json !== undefined) {
    headers["content-type"] = "application/json";
    body = JSON.stringify(json);
  } else if (form !== undefined) {
    headers["content-type"] = "application/x-www-form-urlencoded";
    body = new URLSearchParams(form).toString();
  }
  if (token) headers.authorization = `Bearer ${token}`;
  const res = await fetch(url, { method, headers, body });
  const text = await res.text();
  let parsed = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  return { status: res.status, body: parsed };
}

let client = null;
let standin = null;
let approver = null;

const DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code";

const commands = {
  async sign_in(a) {
    if (client) fail("already signed in");
    standin = need(a, "standin").replace(/\/$/, "");
    approver = need(a, "user");
    const meta = (await http("GET", `${homeserver}/_matrix/client/v1/auth_metadata`)).body;
    const reg = await http("POST", meta.registration_endpoint, {
      json: {
        application_type: "native",
        client_name: "qr peer",
        client_uri: `${standin}/`,
        redirect_uris: ["io.example.qrpeer:/callback"],
        token_endpoint_auth_method: "none",
        grant_types: [DEVICE_GRANT, "refresh_token"],
        response_types: [],
      },
    });
    if (reg.status !== 201) fail(`registration: HTTP ${reg.status} ${JSON.stringify(reg.body)}`);
    const deviceId = "QRPEER" + Math.random().toString(36).slice(2, 8).toUpperCase();
    const scope = `urn:matrix:org.matrix.msc2967.client:api:* urn:matrix:org.matrix.msc2967.client:device:${deviceId}`;
    const dev = await http("POST", meta.device_authorization_endpoint, { form: { client_id: reg.body.client_id, scope } });
    if (dev.status !== 200) fail(`device authorization: HTTP ${dev.status}`);
    const ok = await http("POST", `${standin}/__test/approve_device`, {
      json: { device_code: dev.body.device_code, user: approver },
    });
    if (ok.status !== 200) fail(`approve: HTTP ${ok.status}`);
    let tokens = null;
    for (let i = 0; i < 50 && !tokens; i++) {
      const t = await http("POST", meta.token_endpoint, {
        form: { grant_type: DEVICE_GRANT, device_code: dev.body.device_code, client_id: reg.body.client_id },
      });
      if (t.status === 200) tokens = t.body;
      else await sleep(200);
    }
    if (!tokens) fail("no tokens for the peer");
    const me = (await http("GET", `${homeserver}/_matrix/client/v3/account/whoami`, { token: tokens.access_token })).body;
    client = sdk.createClient({
      baseUrl: homeserver,
      accessToken: tokens.access_token,
      userId: me.user_id,
      deviceId: me.device_id,
    });
    await client.initRustCrypto({ useIndexedDB: false });
    await client.getCrypto().bootstrapCrossSigning({
      setupNewCrossSigning: true,
      authUploadDeviceSigningKeys: async (makeRequest) => {
        await makeRequest(null);
      },
    });
    return { user_id: me.user_id, device_id: me.device_id };
  },

  async qr_info(a) {
    const data = wasm.QrCodeData.fromBytes(Uint8Array.from(Buffer.from(need(a, "qr_hex"), "hex")));
    return {
      mode: data.mode === wasm.QrCodeMode.Login ? "login" : "reciprocate",
      rendezvous_url: data.rendezvousUrl,
      server_name: data.serverName ?? null,
    };
  },

  async scan(a) {
    if (!client) fail("not signed in");
    const data = wasm.QrCodeData.fromBytes(Uint8Array.from(Buffer.from(need(a, "qr_hex"), "hex")));
    const approve = a.approve !== false;
    let reason = null;
    const onFailure = (r) => {
      reason = r;
    };
    const session = new rendezvous.MSC4108RendezvousSession({ onFailure, client, url: data.rendezvousUrl });
    const channel = new rendezvous.MSC4108SecureChannel(session, data.publicKey, onFailure);
    const login = new rendezvous.MSC4108SignInWithQR(channel, true, client, onFailure);
    (async () => {
      try {
        await login.negotiateProtocols();
        emit("check_code", { code: login.checkCode });
        const { verificationUri } = await login.deviceAuthorizationGrant();
        emit("verification_uri", { uri: verificationUri });
        if (approve) {
          const ok = await http("POST", `${standin}/__test/approve_device`, {
            json: { verification_uri_complete: verificationUri, user: approver },
          });
          if (ok.status !== 200) throw new Error(`approve: HTTP ${ok.status}`);
        }
        const { secrets } = await login.shareSecrets();
        emit("done", { secrets: secrets ? Object.keys(secrets) : [] });
      } catch (e) {
        emit("failed", { error: `${e?.name ?? "Error"}: ${e?.message ?? e}`, reason });
      }
    })();
    return { started: true };
  },

  async stop() {
    setTimeout(() => process.exit(0), 10);
    return {};
  },
};

async function handle(line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    write({ id: null, ok: false, error: "request is not JSON" });
    return;
  }
  const { id, cmd, ...rest } = req;
  const fn = Object.hasOwn(commands, cmd) ? commands[cmd] : null;
  if (!fn) return write({ id, ok: false, error: `unknown command "${cmd}"` });
  try {
    write({ id, ok: true, ...((await fn(rest)) ?? {}) });
  } catch (e) {
    const msg = e instanceof CommandError ? e.message : `${e?.name ?? "Error"}: ${e?.message ?? e}`;
    if (!(e instanceof CommandError)) process.stderr.write(`[qr peer] ${cmd} failed: ${e?.stack ?? e}\n`);
    write({ id, ok: false, error: msg });
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (line.trim()) handle(line);
});
rl.on("close", () => process.exit(0));
process.on("unhandledRejection", (e) => process.stderr.write(`[qr peer] unhandled rejection: ${e?.stack ?? e}\n`));
emit("ready", {});
