//! The libolm-compatible PK scheme of server-side key backup.

use vodozemac::pk_encryption::{Message as PkMessage, PkDecryption, PkEncryption};
use vodozemac::{base64_encode, Curve25519SecretKey};
use zeroize::Zeroize;

use crate::abi::*;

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
