//! Short authentication strings of interactive verification.

use vodozemac::sas::{EstablishedSas, Mac, Sas};
use vodozemac::Curve25519PublicKey;

use crate::abi::*;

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
