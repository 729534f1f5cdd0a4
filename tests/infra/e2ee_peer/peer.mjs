// An independent Matrix client (matrix-js-sdk with its Rust crypto) that the end-to-end
// encryption tests drive as a peer. One process is one device of one user.
//
//   node peer.mjs --homeserver URL
//
// Protocol: JSON lines. Each request on stdin is {"id", "cmd", ...args}; each answer on stdout
// is {"id", "ok": true, ...} or {"id", "ok": false, "error"}. Things that happen on their own
// are written as {"event": NAME, ...}. Requests run concurrently (a wait does not block other
// commands). Everything else the SDK prints goes to stderr.
//
// Commands (arguments in parentheses; "?" marks optional ones):
//   login(user, password, device_id?)            -> user_id, device_id
//   login(access_token)                          -> user_id, device_id (of that session)
//   device_keys()                                -> user_id, device_id, curve25519, ed25519
//   create_room(encrypted, invite[]?, name?, history_visibility?, is_direct?) -> room_id
//   join(room), invite(room, user), leave(room)
//   send_text(room, body, blacklist_unverified?) -> event_id
//   withhold(room, body)                         -> event_id (sent with unverified devices
//                                                   blacklisted, so they get m.room_key.withheld)
//   set_blacklist_unverified(enabled)
//   wait_message(room, body?, sender?, utd?, utd_code?, type?, timeout_ms?)
//                                                -> sender, body, event_id, decrypted, utd?, type, content
//   send_event(room, type, content)              -> event_id
//   fetch_media(url | file)                      -> base64, size, content_type
//   wait_device(user, device, timeout_ms?)       -> curve25519, ed25519, verified
//   set_device_verified(user, device, verified?)
//   bootstrap_cross_signing(password)            -> master_key
//   cross_signing_status()                       -> ready, master_key, cached{...}
//   bootstrap_secret_storage(setup_backup?)      -> recovery_key, backup_version?
//   setup_key_backup() / create_backup()         -> version, recovery_key
//   backup_info()                                -> version?, algorithm?, trusted?
//   backup_all(timeout_ms?)                      -> total, backed_up
//   restore_backup(recovery_key, secret_storage?, version?) -> total, imported
//   request_verification(user, device)           -> txn_id
//   wait_verification_request(user?, timeout_ms?) -> txn_id, user, device
//   accept_verification(txn_id)
//   start_sas(txn_id)
//   sas_emojis(txn_id, timeout_ms?)              -> emojis[[symbol, name]], decimal[3]
//   sas_confirm(txn_id, wait_done?, timeout_ms?) -> phase
//   sas_mismatch(txn_id)
//   verification_state(txn_id, wait_phase?, timeout_ms?) -> phase, cancel_code?, verified
//   cancel(txn_id, code?, reason?)
//   stop()
import { createDecipheriv, createHash } from "node:crypto";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";
import util from "node:util";

// Nothing but protocol lines may reach stdout: route the SDK's (and the WASM module's)
// console output to stderr before the SDK is loaded.
for (const level of ["log", "info", "warn", "error", "debug", "trace"]) {
  console[level] = (...args) => process.stderr.write(util.format(...args) + "\n");
}

// The packages live in the folder scripts/e2ee_peer/install.sh installed them into (named by
// MORVEX_E2EE_PEER_MODULES), or in node_modules beside this file after a plain `npm ci` here.
const modulesDir =
  process.env.MORVEX_E2EE_PEER_MODULES ||
  path.join(path.dirname(fileURLToPath(import.meta.url)), "node_modules");
const resolver = createRequire(path.join(modulesDir, "resolve-from-here.js"));
const load = (name) => import(pathToFileURL(resolver.resolve(name)).href);

const sdk = await load("matrix-js-sdk");
const { logger } = await load("matrix-js-sdk/lib/logger.js");
const { decodeRecoveryKey, encodeRecoveryKey } = await load(
  "matrix-js-sdk/lib/crypto-api/recovery-key.js",
);
const verification = await load("matrix-js-sdk/lib/crypto-api/verification.js");
const { CryptoEvent } = await load("matrix-js-sdk/lib/crypto-api/CryptoEvent.js");

logger.setLevel(process.env.MORVEX_PEER_LOG || "warn");

function parseArgs(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--homeserver") out.homeserver = argv[++i];
  }
  return out;
}
const args = parseArgs(process.argv.slice(2));
if (!args.homeserver) {
  process.stderr.write("usage: node peer.mjs --homeserver URL\n");
  process.exit(2);
}

function write(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}
function emit(name, fields = {}) {
  write({ event: name, ...fields });
}

class CommandError extends Error {}
function fail(msg) {
  throw new CommandError(msg);
}
function need(a, name) {
  if (a[name] === undefined || a[name] === null || a[name] === "") fail(`missing argument "${name}"`);
  return a[name];
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Resolves when check() answers something other than undefined; re-checked whenever
// notify() is called and every 250 ms. Rejects after timeoutMs.
const waiters = new Set();
function notify() {
  for (const w of [...waiters]) w.poll();
}
function waitFor(check, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    const w = {
      poll: async () => {
        if (w.busy || w.done) return;
        w.busy = true;
        try {
          const v = await check();
          if (v !== undefined && !w.done) {
            w.finish();
            resolve(v);
          }
        } catch (e) {
          if (!w.done) {
            w.finish();
            reject(e);
          }
        } finally {
          w.busy = false;
        }
      },
      finish: () => {
        w.done = true;
        clearTimeout(w.timer);
        clearInterval(w.tick);
        waiters.delete(w);
      },
    };
    w.timer = setTimeout(() => {
      if (w.done) return;
      w.finish();
      reject(new CommandError(`timed out after ${timeoutMs} ms waiting for ${what}`));
    }, timeoutMs);
    w.tick = setInterval(w.poll, 250);
    waiters.add(w);
    w.poll();
  });
}

// ---- state ----
let client = null;
let e2e = null; // the client's CryptoApi
// Secret storage keys this device knows (key id -> private key), and candidate keys decoded
// from recovery keys handed in by the test, tried against the account's key descriptions.
const ssssKeys = new Map();
const ssssCandidates = [];
// Message events by room: arrival order, with a flag for "already answered by a wait".
const messages = new Map(); // room id -> Map(event id -> record)
const verifications = new Map(); // txn id -> {request, verifier, sas, done}
const incomingRequests = []; // txn ids not yet handed out by wait_verification_request

function messageRecord(ev) {
  const failed = ev.isDecryptionFailure();
  const rec = {
    sender: ev.getSender(),
    event_id: ev.getId(),
    decrypted: ev.isEncrypted() ? !failed : false,
    encrypted: ev.isEncrypted(),
  };
  if (failed) {
    rec.utd = { code: ev.decryptionFailureReason ?? "UNKNOWN_ERROR" };
  } else {
    rec.body = ev.getContent()?.body ?? "";
    rec.type = ev.getType();
    rec.content = ev.getContent() ?? {};
    // How the SDK itself reads the event's relations (edit, reply, thread).
    rec.relation = ev.getRelation() ?? null;
    rec.reply_to = ev.replyEventId ?? null;
    rec.thread_root = ev.threadRootId ?? null;
  }
  return rec;
}

function recordEvent(ev) {
  const id = ev.getId();
  const roomId = ev.getRoomId();
  if (!id || !id.startsWith("$") || !roomId) return;
  if (ev.isEncrypted() && ev.isBeingDecrypted()) return; // Event.decrypted follows
  const type = ev.getType();
  if (type !== "m.room.message" && type !== "m.room.encrypted" && type !== "m.reaction") return;
  let room = messages.get(roomId);
  if (!room) messages.set(roomId, (room = new Map()));
  const old = room.get(id);
  const rec = messageRecord(ev);
  const changed = !old || old.decrypted !== rec.decrypted || old.utd?.code !== rec.utd?.code;
  // A wait that saw the event undecryptable does not hide it from a wait for its cleartext.
  rec.answered = !changed && old.answered;
  room.set(id, rec);
  if (changed) emit("message", { room_id: roomId, ...publicRecord(rec) });
  notify();
}

function publicRecord(rec) {
  const out = {
    sender: rec.sender,
    event_id: rec.event_id,
    encrypted: rec.encrypted,
    decrypted: rec.decrypted,
  };
  if (rec.body !== undefined) out.body = rec.body;
  if (rec.utd) out.utd = rec.utd;
  if (rec.type !== undefined) out.type = rec.type;
  if (rec.content !== undefined) out.content = rec.content;
  for (const k of ["relation", "reply_to", "thread_root"]) if (rec[k] !== undefined) out[k] = rec[k];
  return out;
}

const phaseNames = {
  [verification.VerificationPhase.Unsent]: "unsent",
  [verification.VerificationPhase.Requested]: "requested",
  [verification.VerificationPhase.Ready]: "ready",
  [verification.VerificationPhase.Started]: "started",
  [verification.VerificationPhase.Cancelled]: "cancelled",
  [verification.VerificationPhase.Done]: "done",
};

function trackRequest(request) {
  const txn = request.transactionId;
  if (!txn || verifications.has(txn)) return verifications.get(txn);
  const entry = { request, verifier: null, sas: null, verifyPromise: null, error: null };
  verifications.set(txn, entry);
  const onChange = () => {
    if (request.verifier && !entry.verifier) hookVerifier(txn, entry, request.verifier);
    emit("verification", { txn_id: txn, phase: phaseNames[request.phase] });
    notify();
  };
  request.on(verification.VerificationRequestEvent.Change, onChange);
  onChange();
  return entry;
}

function hookVerifier(txn, entry, verifier) {
  entry.verifier = verifier;
  verifier.on(verification.VerifierEvent.ShowSas, (sas) => {
    entry.sas = sas;
    notify();
  });
  verifier.on(verification.VerifierEvent.Cancel, () => notify());
  // Both sides run verify(): on the side that did not start it, this accepts the start.
  entry.verifyPromise = verifier.verify().then(
    () => notify(),
    (e) => {
      entry.error = String(e?.message ?? e);
      notify();
    },
  );
}

function entryOf(a) {
  const txn = need(a, "txn_id");
  const e = verifications.get(txn);
  if (!e) fail(`unknown verification ${txn}`);
  return e;
}

function requireClient() {
  if (!client) fail("not logged in");
}

async function waitRoom(roomId, timeoutMs, membership = "join") {
  return waitFor(
    () => {
      const room = client.getRoom(roomId);
      return room && room.getMyMembership() === membership ? room : undefined;
    },
    timeoutMs,
    `room ${roomId} (${membership})`,
  );
}

// The crypto layer learns that a room is encrypted a moment after the room's state shows it;
// a message sent in between would go out in the clear.
async function waitEncryptionReady(room, timeoutMs) {
  if (!room.hasEncryptionStateEvent()) return;
  await waitFor(
    async () => ((await e2e.isEncryptionEnabledInRoom(room.roomId)) ? true : undefined),
    timeoutMs,
    `encryption of ${room.roomId}`,
  );
}

async function getSecretStorageKey({ keys }) {
  for (const keyId of Object.keys(keys)) {
    if (ssssKeys.has(keyId)) return [keyId, ssssKeys.get(keyId)];
  }
  for (const [keyId, info] of Object.entries(keys)) {
    for (const candidate of ssssCandidates) {
      if (await client.secretStorage.checkKey(candidate, info)) {
        ssssKeys.set(keyId, candidate);
        return [keyId, candidate];
      }
    }
  }
  return null;
}

// ---- commands ----
const commands = {
  async login(a) {
    if (client) fail("already logged in");
    let res;
    if (a.access_token) {
      // A session made elsewhere (a homeserver whose sign-in is delegated has no password
      // login): its user and device as the homeserver names them.
      const probe = sdk.createClient({ baseUrl: args.homeserver, accessToken: a.access_token });
      const who = await probe.whoami();
      probe.stopClient();
      if (!who.device_id) fail("the access token names no device");
      res = { access_token: a.access_token, user_id: who.user_id, device_id: who.device_id };
    } else {
      const user = need(a, "user");
      const password = need(a, "password");
      const anon = sdk.createClient({ baseUrl: args.homeserver });
      res = await anon.loginRequest({
        type: "m.login.password",
        identifier: { type: "m.id.user", user },
        password,
        ...(a.device_id ? { device_id: a.device_id } : {}),
        initial_device_display_name: a.display_name ?? "e2ee test peer",
      });
      anon.stopClient();
    }
    client = sdk.createClient({
      baseUrl: args.homeserver,
      accessToken: res.access_token,
      userId: res.user_id,
      deviceId: res.device_id,
      cryptoCallbacks: {
        getSecretStorageKey,
        cacheSecretStorageKey: (keyId, _info, key) => ssssKeys.set(keyId, key),
      },
    });
    await client.initRustCrypto({ useIndexedDB: false });
    e2e = client.getCrypto();
    client.on(sdk.RoomEvent.Timeline, (ev) => recordEvent(ev));
    client.on(sdk.MatrixEventEvent.Decrypted, (ev) => recordEvent(ev));
    client.on(CryptoEvent.VerificationRequestReceived, (request) => {
      const entry = trackRequest(request);
      if (!entry) return;
      incomingRequests.push(request.transactionId);
      emit("verification_request", {
        txn_id: request.transactionId,
        user: request.otherUserId,
        device: request.otherDeviceId ?? null,
      });
      notify();
    });
    client.on(sdk.ClientEvent.Sync, (state) => {
      if (state === "ERROR") emit("sync_error", {});
      notify();
    });
    const ready = new Promise((resolve) => {
      const onSync = (state) => {
        if (state === "PREPARED" || state === "SYNCING") {
          client.off(sdk.ClientEvent.Sync, onSync);
          resolve();
        }
      };
      client.on(sdk.ClientEvent.Sync, onSync);
    });
    await client.startClient({ initialSyncLimit: 20, lazyLoadMembers: false });
    await Promise.race([ready, sleep(a.timeout_ms ?? 20000).then(() => fail("first sync timed out"))]);
    // The crypto uploads the device's one-time keys after the first sync, on its own schedule.
    // Until they are up, a sender that already lists this device finds no key to claim and
    // withholds its room key from it ("no_olm"), so the sign-in ends only once they are.
    const keysBy = Date.now() + (a.timeout_ms ?? 20000);
    for (;;) {
      const counts = await client.http.authedRequest("POST", "/keys/upload", undefined, {});
      if ((counts?.one_time_key_counts?.signed_curve25519 ?? 0) > 0) break;
      if (Date.now() > keysBy) fail("the device's one-time keys were not uploaded in time");
      await sleep(50);
    }
    return { user_id: res.user_id, device_id: res.device_id };
  },

  async device_keys() {
    requireClient();
    const keys = await e2e.getOwnDeviceKeys();
    return {
      user_id: client.getUserId(),
      device_id: client.getDeviceId(),
      curve25519: keys.curve25519,
      ed25519: keys.ed25519,
    };
  },

  async create_room(a) {
    requireClient();
    const initialState = [];
    if (a.encrypted !== false) {
      initialState.push({
        type: "m.room.encryption",
        state_key: "",
        content: { algorithm: "m.megolm.v1.aes-sha2" },
      });
    }
    if (a.history_visibility) {
      initialState.push({
        type: "m.room.history_visibility",
        state_key: "",
        content: { history_visibility: a.history_visibility },
      });
    }
    const { room_id } = await client.createRoom({
      preset: "private_chat",
      name: a.name,
      invite: a.invite ?? [],
      ...(a.is_direct ? { is_direct: true } : {}),
      initial_state: initialState,
    });
    const room = await waitRoom(room_id, a.timeout_ms ?? 15000);
    if (a.encrypted !== false) {
      await waitFor(() => (room.hasEncryptionStateEvent() ? true : undefined), 15000, "encryption state");
      await waitEncryptionReady(room, a.timeout_ms ?? 15000);
    }
    return { room_id };
  },

  async join(a) {
    requireClient();
    const roomId = need(a, "room");
    // The invite may not have reached this client yet; joining works regardless.
    await client.joinRoom(roomId);
    await waitRoom(roomId, a.timeout_ms ?? 15000);
    return { room_id: roomId };
  },

  async invite(a) {
    requireClient();
    await client.invite(need(a, "room"), need(a, "user"));
    return {};
  },

  async leave(a) {
    requireClient();
    await client.leave(need(a, "room"));
    return {};
  },

  async send_text(a) {
    requireClient();
    const roomId = need(a, "room");
    const room = await waitRoom(roomId, a.timeout_ms ?? 15000);
    await waitEncryptionReady(room, a.timeout_ms ?? 15000);
    const saved = room.getBlacklistUnverifiedDevices();
    if (a.blacklist_unverified !== undefined) {
      room.setBlacklistUnverifiedDevices(Boolean(a.blacklist_unverified));
    }
    try {
      const { event_id } = await client.sendMessage(roomId, {
        msgtype: "m.text",
        body: need(a, "body"),
      });
      return { event_id };
    } finally {
      if (a.blacklist_unverified !== undefined) room.setBlacklistUnverifiedDevices(saved);
    }
  },

  async withhold(a) {
    // A new session, so the blacklist applies to a fresh key that no unverified device holds.
    requireClient();
    await e2e.forceDiscardSession(need(a, "room"));
    return commands.send_text({ ...a, blacklist_unverified: true });
  },

  async set_blacklist_unverified(a) {
    requireClient();
    e2e.globalBlacklistUnverifiedDevices = Boolean(a.enabled);
    return {};
  },

  async wait_message(a) {
    requireClient();
    const roomId = need(a, "room");
    const match = (rec) => {
      if (rec.answered) return false;
      // Reactions are waited for by type only, so they never answer a wait for a message.
      if (a.type ? rec.type !== a.type : rec.type === "m.reaction") return false;
      if (a.sender && rec.sender !== a.sender) return false;
      if (a.utd || a.utd_code) {
        if (rec.decrypted || !rec.encrypted) return false;
        return !a.utd_code || rec.utd?.code === a.utd_code;
      }
      if (a.body !== undefined) return rec.decrypted || !rec.encrypted ? rec.body === a.body : false;
      return !a.sender ? rec.sender !== client.getUserId() : true;
    };
    const rec = await waitFor(
      () => {
        const room = messages.get(roomId);
        if (!room) return undefined;
        for (const r of room.values()) if (match(r)) return r;
        return undefined;
      },
      a.timeout_ms ?? 15000,
      a.body !== undefined ? `message "${a.body}" in ${roomId}` : `a message in ${roomId}`,
    ).catch((e) => {
      // Say what did arrive, so a failed test shows undecryptable events.
      const room = messages.get(roomId);
      const seen = room ? [...room.values()].map(publicRecord) : [];
      fail(`${e.message}; seen: ${JSON.stringify(seen.slice(-5))}`);
    });
    rec.answered = true;
    return publicRecord(rec);
  },

  // The push notifications the homeserver kept for this user (GET /notifications).
  async notifications() {
    requireClient();
    const res = await client.http.authedRequest("GET", "/notifications");
    return { notifications: (res.notifications ?? []).map((n) => ({ event_id: n.event?.event_id, room_id: n.room_id })) };
  },

  // Sends any message-like event (encrypted in an encrypted room); answers its id.
  async send_event(a) {
    requireClient();
    const roomId = need(a, "room");
    const room = await waitRoom(roomId, a.timeout_ms ?? 15000);
    if (room.hasEncryptionStateEvent()) await waitEncryptionReady(room, a.timeout_ms ?? 15000);
    const { event_id } = await client.sendEvent(roomId, need(a, "type"), need(a, "content"));
    return { event_id };
  },

  // Downloads media by its content URI ("url") or its encrypted-file record ("file"); an
  // encrypted one is checked against its SHA-256 and decrypted (AES-256-CTR) here.
  async fetch_media(a) {
    requireClient();
    const file = a.file ?? null;
    const url = file ? file.url : need(a, "url");
    const [server, media] = url.slice("mxc://".length).split("/");
    const res = await fetch(`${args.homeserver}/_matrix/client/v1/media/download/${server}/${media}`, {
      headers: { Authorization: `Bearer ${client.getAccessToken()}` },
    });
    if (!res.ok) fail(`download: HTTP ${res.status}`);
    let bytes = Buffer.from(await res.arrayBuffer());
    const contentType = res.headers.get("content-type");
    if (file) {
      const hash = createHash("sha256").update(bytes).digest("base64").replace(/=+$/, "");
      if (hash !== file.hashes.sha256) fail("encrypted media: hash mismatch");
      const key = Buffer.from(file.key.k.replace(/-/g, "+").replace(/_/g, "/"), "base64");
      const decipher = createDecipheriv("aes-256-ctr", key, Buffer.from(file.iv, "base64"));
      bytes = Buffer.concat([decipher.update(bytes), decipher.final()]);
    }
    return { base64: bytes.toString("base64"), size: bytes.length, content_type: contentType };
  },

  async wait_device(a) {
    requireClient();
    const user = need(a, "user");
    const device = need(a, "device");
    return waitFor(
      async () => {
        const map = await e2e.getUserDeviceInfo([user], true);
        const d = map.get(user)?.get(device);
        if (!d) return undefined;
        const status = await e2e.getDeviceVerificationStatus(user, device);
        return {
          curve25519: d.getIdentityKey(),
          ed25519: d.getFingerprint(),
          verified: Boolean(status?.isVerified()),
          cross_signing_verified: Boolean(status?.crossSigningVerified),
        };
      },
      a.timeout_ms ?? 15000,
      `device ${device} of ${user}`,
    );
  },

  async set_device_verified(a) {
    requireClient();
    await e2e.setDeviceVerified(need(a, "user"), need(a, "device"), a.verified !== false);
    return {};
  },

  async bootstrap_cross_signing(a) {
    requireClient();
    const password = need(a, "password");
    await e2e.bootstrapCrossSigning({
      setupNewCrossSigning: a.reset !== false,
      authUploadDeviceSigningKeys: async (makeRequest) => {
        try {
          await makeRequest(null);
        } catch (e) {
          if (e?.httpStatus !== 401 || !e?.data?.session) throw e;
          await makeRequest({
            type: "m.login.password",
            identifier: { type: "m.id.user", user: client.getUserId() },
            password,
            session: e.data.session,
          });
        }
      },
    });
    return { master_key: await e2e.getCrossSigningKeyId() };
  },

  async cross_signing_status() {
    requireClient();
    const s = await e2e.getCrossSigningStatus();
    return {
      ready: await e2e.isCrossSigningReady(),
      master_key: await e2e.getCrossSigningKeyId(),
      public_keys_on_device: s.publicKeysOnDevice,
      private_keys_in_secret_storage: s.privateKeysInSecretStorage,
      cached: s.privateKeysCachedLocally,
    };
  },

  async bootstrap_secret_storage(a) {
    requireClient();
    let generated = null;
    await e2e.bootstrapSecretStorage({
      createSecretStorageKey: async () => {
        generated = await e2e.createRecoveryKeyFromPassphrase();
        return generated;
      },
      setupNewSecretStorage: true,
      setupNewKeyBackup: a.setup_backup !== false,
    });
    if (!generated) fail("secret storage was not created");
    if (a.setup_backup !== false) await e2e.checkKeyBackupAndEnable();
    return {
      recovery_key: generated.encodedPrivateKey,
      backup_version: (await e2e.getActiveSessionBackupVersion()) ?? undefined,
    };
  },

  async setup_key_backup() {
    requireClient();
    await e2e.resetKeyBackup();
    // The SDK enables the new version in the background; do it here so the answer is final.
    await e2e.checkKeyBackupAndEnable();
    const version = await e2e.getActiveSessionBackupVersion();
    const key = await e2e.getSessionBackupPrivateKey();
    if (!version || !key) fail("backup was not enabled");
    return { version, recovery_key: encodeRecoveryKey(key) };
  },

  async create_backup(a) {
    return commands.setup_key_backup(a);
  },

  async backup_info() {
    requireClient();
    const info = await e2e.getKeyBackupInfo();
    if (!info) return { version: null };
    const trust = await e2e.isKeyBackupTrusted(info);
    return {
      version: info.version,
      algorithm: info.algorithm,
      trusted: trust.trusted,
      matches_decryption_key: trust.matchesDecryptionKey,
      active_version: (await e2e.getActiveSessionBackupVersion()) ?? null,
    };
  },

  async backup_all(a) {
    requireClient();
    if (!(await e2e.getActiveSessionBackupVersion())) {
      await e2e.checkKeyBackupAndEnable();
      if (!(await e2e.getActiveSessionBackupVersion())) fail("no active key backup");
    }
    // The SDK's own upload loop starts after a random pause of up to 10 s; upload the pending
    // batches here instead (the same requests the loop would make), then check the counts.
    const machine = e2e.olmMachine;
    return waitFor(
      async () => {
        for (let request; (request = await machine.backupRoomKeys()); ) {
          await e2e.outgoingRequestProcessor.makeOutgoingRequest(request);
        }
        const counts = await machine.roomKeyCounts();
        return counts.total === counts.backedUp
          ? { total: counts.total, backed_up: counts.backedUp }
          : undefined;
      },
      a.timeout_ms ?? 20000,
      "room keys to reach the backup",
    );
  },

  async restore_backup(a) {
    requireClient();
    const key = decodeRecoveryKey(need(a, "recovery_key"));
    if (a.secret_storage) {
      ssssCandidates.push(key);
      await e2e.loadSessionBackupPrivateKeyFromSecretStorage();
    } else {
      const version = a.version ?? (await e2e.getKeyBackupInfo())?.version;
      if (!version) fail("no key backup on the server");
      await e2e.storeSessionBackupPrivateKey(key, version);
    }
    const res = await e2e.restoreKeyBackup();
    // Events that arrived before their keys are decrypted again by the SDK; give the waits a look.
    notify();
    return { total: res.total, imported: res.imported };
  },

  async request_verification(a) {
    requireClient();
    const user = need(a, "user");
    const device = need(a, "device");
    // The other device's keys must be known before a to-device request can go out.
    await commands.wait_device({ user, device, timeout_ms: a.timeout_ms });
    const request = await e2e.requestDeviceVerification(user, device);
    trackRequest(request);
    return { txn_id: request.transactionId };
  },

  async wait_verification_request(a) {
    requireClient();
    const txn = await waitFor(
      () => {
        const i = incomingRequests.findIndex(
          (t) => !a.user || verifications.get(t)?.request.otherUserId === a.user,
        );
        return i >= 0 ? incomingRequests.splice(i, 1)[0] : undefined;
      },
      a.timeout_ms ?? 15000,
      "a verification request",
    );
    const r = verifications.get(txn).request;
    return { txn_id: txn, user: r.otherUserId, device: r.otherDeviceId ?? null };
  },

  async accept_verification(a) {
    const e = entryOf(a);
    await e.request.accept();
    return { phase: phaseNames[e.request.phase] };
  },

  async start_sas(a) {
    const e = entryOf(a);
    await waitFor(
      () => (e.request.phase >= verification.VerificationPhase.Ready ? true : undefined),
      a.timeout_ms ?? 15000,
      "the request to be ready",
    );
    const verifier = await e.request.startVerification("m.sas.v1");
    if (!e.verifier) hookVerifier(a.txn_id, e, verifier);
    return { phase: phaseNames[e.request.phase] };
  },

  async sas_emojis(a) {
    const e = entryOf(a);
    await waitFor(
      () => {
        if (e.sas) return true;
        if (e.request.phase === verification.VerificationPhase.Cancelled) {
          fail(`verification cancelled (${e.request.cancellationCode})`);
        }
        return undefined;
      },
      a.timeout_ms ?? 15000,
      "the short authentication string",
    );
    return {
      emojis: (e.sas.sas.emoji ?? []).map(([symbol, name]) => [symbol, name]),
      decimal: e.sas.sas.decimal ?? [],
    };
  },

  async sas_confirm(a) {
    const e = entryOf(a);
    if (!e.sas) fail("no short authentication string shown yet");
    await e.sas.confirm();
    if (a.wait_done) {
      await commands.verification_state({ ...a, wait_phase: "done" });
    }
    return { phase: phaseNames[e.request.phase] };
  },

  async sas_mismatch(a) {
    const e = entryOf(a);
    if (!e.sas) fail("no short authentication string shown yet");
    e.sas.mismatch();
    return {};
  },

  async verification_state(a) {
    const e = entryOf(a);
    const state = () => ({
      phase: phaseNames[e.request.phase],
      cancel_code: e.request.cancellationCode ?? undefined,
      initiated_by_me: e.request.initiatedByMe,
      verified: e.request.phase === verification.VerificationPhase.Done,
    });
    if (a.wait_phase) {
      return waitFor(
        () => {
          const s = state();
          if (s.phase === a.wait_phase) return s;
          if (s.phase === "cancelled") fail(`verification cancelled (${s.cancel_code})`);
          return undefined;
        },
        a.timeout_ms ?? 15000,
        `verification phase ${a.wait_phase}`,
      );
    }
    return state();
  },

  async cancel(a) {
    const e = entryOf(a);
    await e.request.cancel({ code: a.code, reason: a.reason });
    return {};
  },

  async stop() {
    setTimeout(shutdown, 10);
    return {};
  },
};

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  try {
    client?.stopClient();
  } catch {
    // best effort: the process ends anyway
  }
  process.exit(0);
}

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
  if (!fn) {
    write({ id, ok: false, error: `unknown command "${cmd}"` });
    return;
  }
  try {
    const result = (await fn(rest)) ?? {};
    write({ id, ok: true, ...result });
  } catch (e) {
    const msg = e instanceof CommandError ? e.message : `${e?.name ?? "Error"}: ${e?.message ?? e}`;
    if (!(e instanceof CommandError)) process.stderr.write(`[peer] ${cmd} failed: ${e?.stack ?? e}\n`);
    write({ id, ok: false, error: msg });
  }
}

const rl = readline.createInterface({ input: process.stdin });
rl.on("line", (line) => {
  if (line.trim()) handle(line);
});
// The driving test went away: do not linger.
rl.on("close", shutdown);
process.on("unhandledRejection", (e) => {
  process.stderr.write(`[peer] unhandled rejection: ${e?.stack ?? e}\n`);
});
emit("ready", {});
