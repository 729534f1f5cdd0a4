//! Ed25519 signatures outside an account: verification, and keys from a seed.

use vodozemac::{Ed25519PublicKey, Ed25519SecretKey, Ed25519Signature};
use zeroize::Zeroize;

use crate::abi::*;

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
