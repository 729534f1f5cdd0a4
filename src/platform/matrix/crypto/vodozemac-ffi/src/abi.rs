//! The plumbing of the conventions above: the buffers handed out and their release, handles,
//! inputs, and the guard that turns errors and panics into return codes.

use std::panic::{catch_unwind, AssertUnwindSafe};

use vodozemac::Curve25519PublicKey;
use zeroize::Zeroize;

#[repr(C)]
pub struct VzBuf {
    pub ptr: *mut u8,
    pub len: usize,
}

impl VzBuf {
    pub(crate) fn from_vec(v: Vec<u8>) -> VzBuf {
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

pub(crate) type FfiResult = Result<(), String>;

pub(crate) unsafe fn put(out: *mut VzBuf, v: Vec<u8>) {
    if !out.is_null() {
        *out = VzBuf::from_vec(v);
    }
}

pub(crate) unsafe fn put_str(out: *mut VzBuf, s: String) {
    put(out, s.into_bytes())
}

pub(crate) fn guard(err: *mut VzBuf, f: impl FnOnce() -> FfiResult) -> i32 {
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

pub(crate) unsafe fn bytes<'a>(ptr: *const u8, len: usize) -> &'a [u8] {
    if ptr.is_null() || len == 0 {
        &[]
    } else {
        std::slice::from_raw_parts(ptr, len)
    }
}

pub(crate) unsafe fn text<'a>(ptr: *const u8, len: usize, what: &str) -> Result<&'a str, String> {
    std::str::from_utf8(bytes(ptr, len)).map_err(|_| format!("{what} is not UTF-8"))
}

pub(crate) unsafe fn key32(ptr: *const u8) -> Result<[u8; 32], String> {
    if ptr.is_null() {
        return Err("missing 32-byte key".to_owned());
    }
    let mut k = [0u8; 32];
    k.copy_from_slice(std::slice::from_raw_parts(ptr, 32));
    Ok(k)
}

// Reads an encrypted pickle and its 32-byte key, decrypts it with `decrypt` (the pickle type's
// from_encrypted) and wipes the key copy whatever the outcome.
pub(crate) unsafe fn open_pickle<P, E: std::fmt::Display>(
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

pub(crate) unsafe fn handle<'a, T>(p: *mut T) -> Result<&'a mut T, String> {
    p.as_mut().ok_or_else(|| "null handle".to_owned())
}

pub(crate) unsafe fn out_handle<T>(out: *mut *mut T, v: T) {
    if !out.is_null() {
        *out = Box::into_raw(Box::new(v));
    }
}

pub(crate) unsafe fn free_handle<T>(p: *mut T) {
    if !p.is_null() {
        drop(Box::from_raw(p));
    }
}

pub(crate) fn curve_key(s: &str, what: &str) -> Result<Curve25519PublicKey, String> {
    Curve25519PublicKey::from_base64(s).map_err(|e| format!("invalid {what}: {e}"))
}

pub(crate) fn map_json(keys: impl Iterator<Item = (String, String)>) -> Vec<u8> {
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
