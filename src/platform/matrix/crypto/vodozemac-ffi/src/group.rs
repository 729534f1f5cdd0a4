//! Outbound Megolm sessions: the room keys this device encrypts with.

use vodozemac::megolm::{GroupSession, GroupSessionPickle, SessionConfig as MegolmConfig};
use zeroize::Zeroize;

use crate::abi::*;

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
