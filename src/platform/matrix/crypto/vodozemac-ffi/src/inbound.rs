//! Inbound Megolm sessions: the room keys messages are decrypted with, and their export.

use vodozemac::megolm::{
    ExportedSessionKey, InboundGroupSession, InboundGroupSessionPickle, MegolmMessage,
    SessionConfig as MegolmConfig, SessionKey,
};
use zeroize::Zeroize;

use crate::abi::*;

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
