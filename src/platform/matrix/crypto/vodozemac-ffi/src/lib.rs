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
//!
//! One module per wrapped vodozemac type; `abi` holds the plumbing of these conventions.

mod abi;
pub mod account;
pub mod ed25519;
pub mod group;
pub mod inbound;
pub mod pk;
pub mod sas;
pub mod session;

pub use abi::{vz_buf_free, VzBuf};
