//! C ABI over vodozemac for the C++ Matrix crypto layer.
//!
//! Conventions, shared by every function here:
//! - Objects are opaque handles made with `Box::into_raw` and released with their `*_free`
//!   function (null is accepted there). vodozemac wipes its secret keys when they drop.
//! - Inputs are `(pointer, length)` pairs; a null pointer is allowed when the length is 0.
//!   Text inputs must be UTF-8.
//! - Byte or text outputs are `VzBuf` values owned by this library. The caller copies them
//!   out and hands them back to `vz_buf_free`, which wipes the bytes before releasing them.
//! - Fallible functions return 0 on success. On failure they return non-zero and store a
//!   message in `*err` (never key material). A panic inside vodozemac is caught and reported
//!   the same way, so no unwinding crosses into C++.

use std::panic::{catch_unwind, AssertUnwindSafe};

use vodozemac::megolm::{
    ExportedSessionKey, GroupSession, GroupSessionPickle, InboundGroupSession,
    InboundGroupSessionPickle, MegolmMessage, SessionConfig as MegolmConfig, SessionKey,
};
use vodozemac::olm::{
    Account, AccountPickle, OlmMessage, PreKeyMessage, Session, SessionConfig, SessionPickle,
};
use vodozemac::pk_encryption::{Message as PkMessage, PkDecryption, PkEncryption};
use vodozemac::sas::{EstablishedSas, Mac, Sas};
use vodozemac::{
    base64_decode, base64_encode, Curve25519PublicKey, Curve25519SecretKey, Ed25519PublicKey,
    Ed25519SecretKey, Ed25519Signature,
};
use zeroize::Zeroize;

#[repr(C)]
pub struct VzBuf {
    pub ptr: *mut u8,
    pub len: usize,
}

impl VzBuf {
    fn from_vec(v: Vec<u8>) -> VzBuf {
        let boxed = v.into_boxed_slice();
        let len = boxed.len();
        let ptr = Box::into_raw(boxed) as *mut u8;
        VzBuf { ptr, len }
    }
}

/// Wipes and releases a buffer handed out by this library.
#[no_mangle]
pub unsafe extern "C" fn vz_buf_free(buf: VzBuf) {
    if buf.ptr.is_null() {
        return;
    }
    let slice = std::ptr::slice_from_raw_parts_mut(buf.ptr, buf.len);
    let mut boxed = Box::from_raw(slice);
    boxed.zeroize();
    drop(boxed);
}

type FfiResult = Result<(), String>;

unsafe fn put(out: *mut VzBuf, v: Vec<u8>) {
    if !out.is_null() {
        *out = VzBuf::from_vec(v);
    }
}

unsafe fn put_str(out: *mut VzBuf, s: String) {
    put(out, s.into_bytes())
}

fn guard(err: *mut VzBuf, f: impl FnOnce() -> FfiResult) -> i32 {
    match catch_unwind(AssertUnwindSafe(f)) {
        Ok(Ok(())) => 0,
        Ok(Err(msg)) => {
            unsafe { put_str(err, msg) };
            1
        }
        Err(_) => {
            unsafe { put_str(err, "internal failure in the crypto library".to_owned()) };
            2
        }
    }
}

unsafe fn bytes<'a>(ptr: *const u8, len: usize) -> &'a [u8] {
    if ptr.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(ptr, len)
    }
}

unsafe fn text<'a>(ptr: *const u8, len: usize, what: &str) -> Result<&'a str, String> {
    std::str::from_utf8(bytes(ptr, len)).map_err(|_| format!("{what} is not UTF-8"))
}

unsafe fn key32(ptr: *const u8) -> Result<[u8; 32], String> {
    if ptr.is_null() {
        return Err("missing 32-byte key".to_owned());
    }
    let mut k = [0u8; 32];
    k.copy_from_slice(std::slice::from_raw_parts(ptr, 32));
    Ok(k)
}

// Reads an encrypted pickle and its 32-byte key, decrypts it with `decrypt` (the pickle type's
// from_encrypted) and wipes the key copy whatever the outcome.
unsafe fn open_pickle<P, E: std::fmt::Display>(
    pickle: *const u8,
    pickle_len: usize,
    key: *const u8,
    what: &str,
    decrypt: impl FnOnce(&str, &[u8; 32]) -> Result<P, E>,
) -> Result<P, String> {
    let p = text(pickle, pickle_len, "pickle")?;
    let mut k = key32(key)?;
    let r = decrypt(p, &k);
    k.zeroize();
    r.map_err(|e| format!("cannot restore the {what}: {e}"))
}

unsafe fn handle<'a, T>(p: *mut T) -> Result<&'a mut T, String> {
    p.as_mut().ok_or_else(|| "null handle".to_owned())
}

unsafe fn out_handle<T>(out: *mut *mut T, v: T) {
    if !out.is_null() {
        *out = Box::into_raw(Box::new(v));
    }
}

unsafe fn free_handle<T>(p: *mut T) {
    if !p.is_null() {
        drop(Box::from_raw(p));
    }
}

fn curve_key(s: &str, what: &str) -> Result<Curve25519PublicKey, String> {
    Curve25519PublicKey::from_base64(s).map_err(|e| format!("invalid {what}: {e}"))
}

fn map_json(keys: impl Iterator<Item = (String, String)>) -> Vec<u8> {
    let mut out = String::from("{");
    for (i, (id, key)) in keys.enumerate() {
        if i > 0 {
            out.push(',');
        }
        // Key ids and keys are unpadded base64: nothing in them needs escaping.
        out.push('"');
        out.push_str(&id);
        out.push_str("\":\"");
        out.push_str(&key);
        out.push('"');
    }
    out.push('}');
    out.into_bytes()
}

// ---------------------------------------------------------------------------------------------
// Account

#[no_mangle]
pub unsafe extern "C" fn vz_account_new(out: *mut *mut Account, err: *mut VzBuf) -> i32 {
    guard(err, || {
        out_handle(out, Account::new());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_free(a: *mut Account) {
    free_handle(a)
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_identity_keys(
    a: *mut Account,
    curve25519: *mut VzBuf,
    ed25519: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let keys = a.identity_keys();
        put_str(curve25519, keys.curve25519.to_base64());
        put_str(ed25519, keys.ed25519.to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_sign(
    a: *mut Account,
    msg: *const u8,
    msg_len: usize,
    signature: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        put_str(signature, a.sign(bytes(msg, msg_len)).to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_max_number_of_one_time_keys(a: *mut Account) -> usize {
    a.as_ref().map(|a| a.max_number_of_one_time_keys()).unwrap_or(0)
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_generate_one_time_keys(
    a: *mut Account,
    count: usize,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        a.generate_one_time_keys(count);
        Ok(())
    })
}

/// Unpublished one-time keys as a JSON object `{"<key id>": "<curve25519 key>", ...}`.
#[no_mangle]
pub unsafe extern "C" fn vz_account_one_time_keys(
    a: *mut Account,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let mut keys: Vec<_> = a.one_time_keys().into_iter().collect();
        keys.sort_by_key(|(id, _)| *id);
        put(out, map_json(keys.into_iter().map(|(id, k)| (id.to_base64(), k.to_base64()))));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_generate_fallback_key(a: *mut Account, err: *mut VzBuf) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        a.generate_fallback_key();
        Ok(())
    })
}

/// Drops the previous fallback key (the one a newer fallback key replaced); *forgotten tells
/// whether there was one.
#[no_mangle]
pub unsafe extern "C" fn vz_account_forget_fallback_key(a: *mut Account, forgotten: *mut i32, err: *mut VzBuf) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let dropped = a.forget_fallback_key();
        if !forgotten.is_null() {
            *forgotten = i32::from(dropped);
        }
        Ok(())
    })
}

/// The unpublished fallback key as a JSON object (empty when there is none).
#[no_mangle]
pub unsafe extern "C" fn vz_account_fallback_key(
    a: *mut Account,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let keys = a.fallback_key();
        put(out, map_json(keys.into_iter().map(|(id, k)| (id.to_base64(), k.to_base64()))));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_mark_keys_as_published(a: *mut Account, err: *mut VzBuf) -> i32 {
    guard(err, || {
        handle(a)?.mark_keys_as_published();
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_create_outbound_session(
    a: *mut Account,
    identity_key: *const u8,
    identity_key_len: usize,
    one_time_key: *const u8,
    one_time_key_len: usize,
    out: *mut *mut Session,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let ik = curve_key(text(identity_key, identity_key_len, "identity key")?, "identity key")?;
        let otk = curve_key(text(one_time_key, one_time_key_len, "one-time key")?, "one-time key")?;
        let s = a
            .create_outbound_session(SessionConfig::version_1(), ik, otk)
            .map_err(|e| format!("cannot create an Olm session: {e}"))?;
        out_handle(out, s);
        Ok(())
    })
}

fn decode_pre_key(body: &str) -> Result<PreKeyMessage, String> {
    let raw = base64_decode(body).map_err(|_| "the pre-key message is not base64".to_owned())?;
    PreKeyMessage::from_bytes(&raw).map_err(|e| format!("malformed pre-key message: {e}"))
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_create_inbound_session(
    a: *mut Account,
    their_identity_key: *const u8,
    their_identity_key_len: usize,
    body: *const u8,
    body_len: usize,
    out: *mut *mut Session,
    plaintext: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let ik = curve_key(
            text(their_identity_key, their_identity_key_len, "identity key")?,
            "identity key",
        )?;
        let msg = decode_pre_key(text(body, body_len, "message body")?)?;
        let r = a
            .create_inbound_session(SessionConfig::version_1(), ik, &msg)
            .map_err(|e| format!("cannot create an Olm session from the pre-key message: {e}"))?;
        out_handle(out, r.session);
        put(plaintext, r.plaintext);
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_pickle(
    a: *mut Account,
    key: *const u8,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let a = handle(a)?;
        let mut k = key32(key)?;
        put_str(out, a.pickle().encrypt(&k));
        k.zeroize();
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_account_unpickle(
    pickle: *const u8,
    pickle_len: usize,
    key: *const u8,
    out: *mut *mut Account,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let pickle = open_pickle(pickle, pickle_len, key, "account", |p, k| AccountPickle::from_encrypted(p, k))?;
        out_handle(out, Account::from_pickle(pickle));
        Ok(())
    })
}

// ---------------------------------------------------------------------------------------------
// Olm session

#[no_mangle]
pub unsafe extern "C" fn vz_session_free(s: *mut Session) {
    free_handle(s)
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_id(s: *mut Session, out: *mut VzBuf, err: *mut VzBuf) -> i32 {
    guard(err, || {
        put_str(out, handle(s)?.session_id());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_encrypt(
    s: *mut Session,
    pt: *const u8,
    pt_len: usize,
    message_type: *mut u32,
    body: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let m = s.encrypt(bytes(pt, pt_len)).map_err(|e| format!("Olm encryption failed: {e}"))?;
        let (t, raw) = m.to_parts();
        if !message_type.is_null() {
            *message_type = t as u32;
        }
        put_str(body, base64_encode(raw));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_decrypt(
    s: *mut Session,
    message_type: u32,
    body: *const u8,
    body_len: usize,
    plaintext: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let b = text(body, body_len, "message body")?;
        let raw = base64_decode(b).map_err(|_| "the Olm message is not base64".to_owned())?;
        let m = OlmMessage::from_parts(message_type as usize, &raw)
            .map_err(|e| format!("malformed Olm message: {e}"))?;
        let pt = s.decrypt(&m).map_err(|e| format!("{e}"))?;
        put(plaintext, pt);
        Ok(())
    })
}

/// Whether a pre-key message belongs to this session (and, when `their_identity_key` is not
/// empty, comes from that identity key). Writes 1 or 0 to `*matches`.
#[no_mangle]
pub unsafe extern "C" fn vz_session_matches_pre_key(
    s: *mut Session,
    their_identity_key: *const u8,
    their_identity_key_len: usize,
    body: *const u8,
    body_len: usize,
    matches: *mut i32,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let msg = decode_pre_key(text(body, body_len, "message body")?)?;
        let ik_text = text(their_identity_key, their_identity_key_len, "identity key")?;
        let mut ok = msg.session_keys() == s.session_keys();
        if ok && !ik_text.is_empty() {
            ok = curve_key(ik_text, "identity key")? == msg.identity_key();
        }
        if !matches.is_null() {
            *matches = ok as i32;
        }
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_pickle(
    s: *mut Session,
    key: *const u8,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let mut k = key32(key)?;
        put_str(out, s.pickle().encrypt(&k));
        k.zeroize();
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_session_unpickle(
    pickle: *const u8,
    pickle_len: usize,
    key: *const u8,
    out: *mut *mut Session,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let pickle = open_pickle(pickle, pickle_len, key, "Olm session", |p, k| SessionPickle::from_encrypted(p, k))?;
        out_handle(out, Session::from_pickle(pickle));
        Ok(())
    })
}

// ---------------------------------------------------------------------------------------------
// Megolm outbound

#[no_mangle]
pub unsafe extern "C" fn vz_group_new(out: *mut *mut GroupSession, err: *mut VzBuf) -> i32 {
    guard(err, || {
        out_handle(out, GroupSession::new(MegolmConfig::version_1()));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_free(g: *mut GroupSession) {
    free_handle(g)
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_session_id(g: *mut GroupSession, out: *mut VzBuf, err: *mut VzBuf) -> i32 {
    guard(err, || {
        put_str(out, handle(g)?.session_id());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_message_index(g: *mut GroupSession) -> u32 {
    g.as_ref().map(|g| g.message_index()).unwrap_or(0)
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_session_key(g: *mut GroupSession, out: *mut VzBuf, err: *mut VzBuf) -> i32 {
    guard(err, || {
        let key = handle(g)?.session_key();
        put_str(out, key.to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_encrypt(
    g: *mut GroupSession,
    pt: *const u8,
    pt_len: usize,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let m = handle(g)?.encrypt(bytes(pt, pt_len));
        put_str(out, m.to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_pickle(
    g: *mut GroupSession,
    key: *const u8,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let g = handle(g)?;
        let mut k = key32(key)?;
        put_str(out, g.pickle().encrypt(&k));
        k.zeroize();
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_group_unpickle(
    pickle: *const u8,
    pickle_len: usize,
    key: *const u8,
    out: *mut *mut GroupSession,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let pickle = open_pickle(pickle, pickle_len, key, "outbound group session", |p, k| GroupSessionPickle::from_encrypted(p, k))?;
        out_handle(out, GroupSession::from_pickle(pickle));
        Ok(())
    })
}

// ---------------------------------------------------------------------------------------------
// Megolm inbound

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_from_session_key(
    key: *const u8,
    key_len: usize,
    out: *mut *mut InboundGroupSession,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let k = text(key, key_len, "session key")?;
        let sk = SessionKey::from_base64(k).map_err(|e| format!("invalid session key: {e}"))?;
        out_handle(out, InboundGroupSession::new(&sk, MegolmConfig::version_1()));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_from_exported_key(
    key: *const u8,
    key_len: usize,
    out: *mut *mut InboundGroupSession,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let k = text(key, key_len, "exported session key")?;
        let ek = ExportedSessionKey::from_base64(k)
            .map_err(|e| format!("invalid exported session key: {e}"))?;
        out_handle(out, InboundGroupSession::import(&ek, MegolmConfig::version_1()));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_free(s: *mut InboundGroupSession) {
    free_handle(s)
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_session_id(
    s: *mut InboundGroupSession,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        put_str(out, handle(s)?.session_id());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_first_known_index(s: *mut InboundGroupSession) -> u32 {
    s.as_ref().map(|s| s.first_known_index()).unwrap_or(0)
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_decrypt(
    s: *mut InboundGroupSession,
    msg: *const u8,
    msg_len: usize,
    plaintext: *mut VzBuf,
    message_index: *mut u32,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let m = MegolmMessage::from_base64(text(msg, msg_len, "message")?)
            .map_err(|e| format!("malformed Megolm message: {e}"))?;
        let d = s.decrypt(&m).map_err(|e| format!("{e}"))?;
        if !message_index.is_null() {
            *message_index = d.message_index;
        }
        put(plaintext, d.plaintext);
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_export_at(
    s: *mut InboundGroupSession,
    index: u32,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let first = s.first_known_index();
        let k = s
            .export_at(index)
            .ok_or_else(|| format!("cannot export at index {index}: the first known index is {first}"))?;
        put_str(out, k.to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_pickle(
    s: *mut InboundGroupSession,
    key: *const u8,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let mut k = key32(key)?;
        put_str(out, s.pickle().encrypt(&k));
        k.zeroize();
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_inbound_unpickle(
    pickle: *const u8,
    pickle_len: usize,
    key: *const u8,
    out: *mut *mut InboundGroupSession,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let pickle = open_pickle(pickle, pickle_len, key, "inbound group session", |p, k| InboundGroupSessionPickle::from_encrypted(p, k))?;
        out_handle(out, InboundGroupSession::from_pickle(pickle));
        Ok(())
    })
}

// ---------------------------------------------------------------------------------------------
// SAS

pub struct VzSas {
    sas: Option<Sas>,
    public_key: Curve25519PublicKey,
}

#[no_mangle]
pub unsafe extern "C" fn vz_sas_new(out: *mut *mut VzSas, err: *mut VzBuf) -> i32 {
    guard(err, || {
        let sas = Sas::new();
        let public_key = sas.public_key();
        out_handle(out, VzSas { sas: Some(sas), public_key });
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_sas_free(s: *mut VzSas) {
    free_handle(s)
}

#[no_mangle]
pub unsafe extern "C" fn vz_sas_public_key(s: *mut VzSas, out: *mut VzBuf, err: *mut VzBuf) -> i32 {
    guard(err, || {
        put_str(out, handle(s)?.public_key.to_base64());
        Ok(())
    })
}

/// Establishes the shared secret with the other side's key. The ephemeral secret is used up
/// by this call, whether it succeeds or not.
#[no_mangle]
pub unsafe extern "C" fn vz_sas_set_their_key(
    s: *mut VzSas,
    their_key: *const u8,
    their_key_len: usize,
    out: *mut *mut EstablishedSas,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let key = curve_key(text(their_key, their_key_len, "public key")?, "SAS public key")?;
        let sas = s.sas.take().ok_or_else(|| "the SAS key agreement was already done".to_owned())?;
        let est = sas.diffie_hellman(key).map_err(|e| format!("SAS key agreement failed: {e}"))?;
        out_handle(out, est);
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_established_sas_free(s: *mut EstablishedSas) {
    free_handle(s)
}

#[no_mangle]
pub unsafe extern "C" fn vz_established_sas_bytes(
    s: *mut EstablishedSas,
    info: *const u8,
    info_len: usize,
    count: usize,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let b = s
            .bytes_raw(text(info, info_len, "info")?, count)
            .map_err(|e| format!("cannot derive SAS bytes: {e}"))?;
        put(out, b);
        Ok(())
    })
}

/// MAC of the `hkdf-hmac-sha256.v2` method, as unpadded base64.
#[no_mangle]
pub unsafe extern "C" fn vz_established_sas_calculate_mac(
    s: *mut EstablishedSas,
    input: *const u8,
    input_len: usize,
    info: *const u8,
    info_len: usize,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let m = s.calculate_mac(text(input, input_len, "input")?, text(info, info_len, "info")?);
        put_str(out, m.to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_established_sas_verify_mac(
    s: *mut EstablishedSas,
    input: *const u8,
    input_len: usize,
    info: *const u8,
    info_len: usize,
    mac: *const u8,
    mac_len: usize,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let s = handle(s)?;
        let tag = Mac::from_base64(text(mac, mac_len, "MAC")?)
            .map_err(|_| "the SAS MAC is not base64".to_owned())?;
        s.verify_mac(text(input, input_len, "input")?, text(info, info_len, "info")?, &tag)
            .map_err(|_| "the SAS MAC does not match".to_owned())
    })
}

// ---------------------------------------------------------------------------------------------
// PK encryption (key backup)

#[no_mangle]
pub unsafe extern "C" fn vz_pk_decryption_new(out: *mut *mut PkDecryption, err: *mut VzBuf) -> i32 {
    guard(err, || {
        out_handle(out, PkDecryption::new());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_pk_decryption_from_private_key(
    key: *const u8,
    out: *mut *mut PkDecryption,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let mut k = key32(key)?;
        let sk = Curve25519SecretKey::from_slice(&k);
        k.zeroize();
        out_handle(out, PkDecryption::from_key(sk));
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_pk_decryption_free(p: *mut PkDecryption) {
    free_handle(p)
}

#[no_mangle]
pub unsafe extern "C" fn vz_pk_decryption_public_key(
    p: *mut PkDecryption,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        put_str(out, handle(p)?.public_key().to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_pk_decryption_private_key(
    p: *mut PkDecryption,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let k = handle(p)?.secret_key().to_bytes();
        put(out, k.to_vec());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_pk_decrypt(
    p: *mut PkDecryption,
    ephemeral: *const u8,
    ephemeral_len: usize,
    mac: *const u8,
    mac_len: usize,
    ciphertext: *const u8,
    ciphertext_len: usize,
    plaintext: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let p = handle(p)?;
        let m = PkMessage::from_base64(
            text(ciphertext, ciphertext_len, "ciphertext")?,
            text(mac, mac_len, "MAC")?,
            text(ephemeral, ephemeral_len, "ephemeral key")?,
        )
        .map_err(|e| format!("malformed backup message: {e}"))?;
        let pt = p.decrypt(&m).map_err(|e| format!("cannot decrypt the backup message: {e}"))?;
        put(plaintext, pt);
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_pk_encrypt(
    public_key: *const u8,
    public_key_len: usize,
    pt: *const u8,
    pt_len: usize,
    ciphertext: *mut VzBuf,
    mac: *mut VzBuf,
    ephemeral: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let key = curve_key(text(public_key, public_key_len, "public key")?, "backup public key")?;
        let m = PkEncryption::from_key(key)
            .encrypt(bytes(pt, pt_len))
            .map_err(|e| format!("cannot encrypt for the backup: {e}"))?;
        put_str(ciphertext, base64_encode(&m.ciphertext));
        put_str(mac, base64_encode(&m.mac));
        put_str(ephemeral, m.ephemeral_key.to_base64());
        Ok(())
    })
}

// ---------------------------------------------------------------------------------------------
// Ed25519

#[no_mangle]
pub unsafe extern "C" fn vz_ed25519_verify(
    public_key: *const u8,
    public_key_len: usize,
    msg: *const u8,
    msg_len: usize,
    signature: *const u8,
    signature_len: usize,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let k = Ed25519PublicKey::from_base64(text(public_key, public_key_len, "public key")?)
            .map_err(|e| format!("invalid Ed25519 public key: {e}"))?;
        let sig = Ed25519Signature::from_base64(text(signature, signature_len, "signature")?)
            .map_err(|e| format!("invalid Ed25519 signature: {e}"))?;
        k.verify(bytes(msg, msg_len), &sig)
            .map_err(|_| "the Ed25519 signature does not verify".to_owned())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_ed25519_public_key_from_seed(
    seed: *const u8,
    out: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let mut s = key32(seed)?;
        let sk = Ed25519SecretKey::from_slice(&s);
        s.zeroize();
        put_str(out, sk.public_key().to_base64());
        Ok(())
    })
}

#[no_mangle]
pub unsafe extern "C" fn vz_ed25519_sign_with_seed(
    seed: *const u8,
    msg: *const u8,
    msg_len: usize,
    signature: *mut VzBuf,
    err: *mut VzBuf,
) -> i32 {
    guard(err, || {
        let mut s = key32(seed)?;
        let sk = Ed25519SecretKey::from_slice(&s);
        s.zeroize();
        put_str(signature, sk.sign(bytes(msg, msg_len)).to_base64());
        Ok(())
    })
}
