//! Olm sessions: to-device messages encrypted and decrypted, pickles.

use vodozemac::olm::{OlmMessage, PreKeyMessage, Session, SessionPickle};
use vodozemac::{base64_decode, base64_encode};
use zeroize::Zeroize;

use crate::abi::*;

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

pub(crate) fn decode_pre_key(body: &str) -> Result<PreKeyMessage, String> {
    let raw = base64_decode(body).map_err(|_| "the pre-key message is not base64".to_owned())?;
    PreKeyMessage::from_bytes(&raw).map_err(|e| format!("malformed pre-key message: {e}"))
}
