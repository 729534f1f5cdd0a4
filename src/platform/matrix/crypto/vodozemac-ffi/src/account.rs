//! Olm accounts: identity and one-time keys, signatures, new Olm sessions, pickles.

use vodozemac::olm::{Account, AccountPickle, Session, SessionConfig};
use zeroize::Zeroize;

use crate::abi::*;
use crate::session::decode_pre_key;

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
