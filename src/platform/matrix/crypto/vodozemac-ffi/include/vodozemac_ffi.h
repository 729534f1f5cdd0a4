/* C declarations of the vodozemac binding crate (src/lib.rs beside this directory).
 * Internal to the crypto layer: only its .cpp files include this header.
 *
 * Handles are opaque; release each with its *_free function. Every VzBuf that a function
 * writes is owned by the crate: copy it out, then pass it to vz_buf_free (which wipes it).
 * Fallible functions return 0 on success, otherwise non-zero with a message in *err. */
#ifndef MVX_VODOZEMAC_FFI_H
#define MVX_VODOZEMAC_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A byte range with an explicit length and no promise of a terminating NUL, so read it by len.
   VzOut starts one as {nullptr, 0}, which is what remains when a call never writes it. */
typedef struct VzBuf {
  uint8_t* ptr;
  size_t len;
} VzBuf;

/* The handle types stay incomplete here, so callers can hold only pointers to them and can neither
   copy nor delete one. */
typedef struct VzAccount VzAccount;
typedef struct VzSession VzSession;
/* The sending half of a Megolm session; VzInboundGroupSession is the receiving half, made from a
   key that the sender shares. */
typedef struct VzGroupSession VzGroupSession;
typedef struct VzInboundGroupSession VzInboundGroupSession;
typedef struct VzSas VzSas;
/* A separate type from VzSas, so bytes and MACs can be asked for only once the other side's key
   has been set. */
typedef struct VzEstablishedSas VzEstablishedSas;
typedef struct VzPkDecryption VzPkDecryption;

/* Takes the struct by value and so cannot clear the caller's pointer. Release one buffer through
   one copy only; VzOut is non-copyable for this reason and also calls this for buffers that were
   never written. */
void vz_buf_free(VzBuf buf);

/* Account */
int32_t vz_account_new(VzAccount** out, VzBuf* err);
void vz_account_free(VzAccount* a);
int32_t vz_account_identity_keys(VzAccount* a, VzBuf* curve25519, VzBuf* ed25519, VzBuf* err);
/* The private key stays behind the handle, unlike in vz_ed25519_sign_with_seed, where the caller
   supplies it. */
int32_t vz_account_sign(VzAccount* a, const uint8_t* msg, size_t msg_len, VzBuf* signature, VzBuf* err);
size_t vz_account_max_number_of_one_time_keys(VzAccount* a);
/* Order matters: generate, read with vz_account_one_time_keys, upload, then mark as published.
   vodozemac lists only keys not yet marked, so marking first would leave nothing to upload. */
int32_t vz_account_generate_one_time_keys(VzAccount* a, size_t count, VzBuf* err);
int32_t vz_account_one_time_keys(VzAccount* a, VzBuf* out, VzBuf* err);
/* A fallback key serves when the one-time keys have run out, and unlike them it can be used by
   more than one session. */
int32_t vz_account_generate_fallback_key(VzAccount* a, VzBuf* err);
int32_t vz_account_fallback_key(VzAccount* a, VzBuf* out, VzBuf* err);
/* Two separate answers: the return value says whether the call worked, *forgotten whether there
   was a key to forget. */
int32_t vz_account_forget_fallback_key(VzAccount* a, int32_t* forgotten, VzBuf* err);
int32_t vz_account_mark_keys_as_published(VzAccount* a, VzBuf* err);
/* Uses up one of the peer's one-time keys, so each new session needs a freshly claimed one. */
int32_t vz_account_create_outbound_session(VzAccount* a, const uint8_t* identity_key, size_t identity_key_len,
                                           const uint8_t* one_time_key, size_t one_time_key_len,
                                           VzSession** out, VzBuf* err);
/* Yields the session and the first message's plaintext together. Take the plaintext from here: an
   Olm message key works once, so decrypting the same body again with the new session fails. */
int32_t vz_account_create_inbound_session(VzAccount* a, const uint8_t* their_identity_key,
                                          size_t their_identity_key_len, const uint8_t* body, size_t body_len,
                                          VzSession** out, VzBuf* plaintext, VzBuf* err);
/* key32 has no length parameter, so the caller must guarantee its size. The same key is needed to
   unpickle. */
int32_t vz_account_pickle(VzAccount* a, const uint8_t* key32, VzBuf* out, VzBuf* err);
int32_t vz_account_unpickle(const uint8_t* pickle, size_t pickle_len, const uint8_t* key32, VzAccount** out,
                            VzBuf* err);

/* Olm session */
void vz_session_free(VzSession* s);
int32_t vz_session_id(VzSession* s, VzBuf* out, VzBuf* err);
/* Store or send *message_type along with the body, because vz_session_decrypt needs both.
   Encrypting advances the ratchet, so a pickle taken earlier no longer holds the current state. */
int32_t vz_session_encrypt(VzSession* s, const uint8_t* pt, size_t pt_len, uint32_t* message_type, VzBuf* body,
                           VzBuf* err);
int32_t vz_session_decrypt(VzSession* s, uint32_t message_type, const uint8_t* body, size_t body_len,
                           VzBuf* plaintext, VzBuf* err);
/* Tells whether a pre-key message belongs to this session, so that an existing session can be used
   instead of creating another. The answer is in *matches; the return value reports only failure. */
int32_t vz_session_matches_pre_key(VzSession* s, const uint8_t* their_identity_key, size_t their_identity_key_len,
                                   const uint8_t* body, size_t body_len, int32_t* matches, VzBuf* err);
int32_t vz_session_pickle(VzSession* s, const uint8_t* key32, VzBuf* out, VzBuf* err);
int32_t vz_session_unpickle(const uint8_t* pickle, size_t pickle_len, const uint8_t* key32, VzSession** out,
                            VzBuf* err);

/* Megolm outbound */
int32_t vz_group_new(VzGroupSession** out, VzBuf* err);
void vz_group_free(VzGroupSession* g);
int32_t vz_group_session_id(VzGroupSession* g, VzBuf* out, VzBuf* err);
/* Has no error channel, as with the other functions that return a plain number. */
uint32_t vz_group_message_index(VzGroupSession* g);
/* The key opens messages from the current index onward. Shared after three messages (0, 1 and 2),
   it opens message 3 and later but not the earlier ones. */
int32_t vz_group_session_key(VzGroupSession* g, VzBuf* out, VzBuf* err);
/* Each call moves the message index on by one, so a restored old pickle would reuse indexes. */
int32_t vz_group_encrypt(VzGroupSession* g, const uint8_t* pt, size_t pt_len, VzBuf* out, VzBuf* err);
int32_t vz_group_pickle(VzGroupSession* g, const uint8_t* key32, VzBuf* out, VzBuf* err);
int32_t vz_group_unpickle(const uint8_t* pickle, size_t pickle_len, const uint8_t* key32, VzGroupSession** out,
                          VzBuf* err);

/* Megolm inbound */
int32_t vz_inbound_from_session_key(const uint8_t* key, size_t key_len, VzInboundGroupSession** out, VzBuf* err);
/* Takes the format used for exports, which lacks the signature that a key from
   vz_group_session_key carries; the two formats are not interchangeable. */
int32_t vz_inbound_from_exported_key(const uint8_t* key, size_t key_len, VzInboundGroupSession** out, VzBuf* err);
void vz_inbound_free(VzInboundGroupSession* s);
int32_t vz_inbound_session_id(VzInboundGroupSession* s, VzBuf* out, VzBuf* err);
uint32_t vz_inbound_first_known_index(VzInboundGroupSession* s);
/* Decrypting the same message twice succeeds, so a replay shows only when the caller compares
   *message_index with the indexes it has already seen. */
int32_t vz_inbound_decrypt(VzInboundGroupSession* s, const uint8_t* msg, size_t msg_len, VzBuf* plaintext,
                           uint32_t* message_index, VzBuf* err);
/* The Megolm ratchet only runs forward, so an index below vz_inbound_first_known_index cannot be
   exported. */
int32_t vz_inbound_export_at(VzInboundGroupSession* s, uint32_t index, VzBuf* out, VzBuf* err);
int32_t vz_inbound_pickle(VzInboundGroupSession* s, const uint8_t* key32, VzBuf* out, VzBuf* err);
int32_t vz_inbound_unpickle(const uint8_t* pickle, size_t pickle_len, const uint8_t* key32,
                            VzInboundGroupSession** out, VzBuf* err);

/* SAS */
int32_t vz_sas_new(VzSas** out, VzBuf* err);
void vz_sas_free(VzSas* s);
int32_t vz_sas_public_key(VzSas* s, VzBuf* out, VzBuf* err);
/* The result is a second handle with its own free function, vz_established_sas_free. */
int32_t vz_sas_set_their_key(VzSas* s, const uint8_t* their_key, size_t their_key_len, VzEstablishedSas** out,
                             VzBuf* err);
void vz_established_sas_free(VzEstablishedSas* s);
/* Both sides must pass the same info to derive the same bytes; `count` sets how many come out. */
int32_t vz_established_sas_bytes(VzEstablishedSas* s, const uint8_t* info, size_t info_len, size_t count,
                                 VzBuf* out, VzBuf* err);
int32_t vz_established_sas_calculate_mac(VzEstablishedSas* s, const uint8_t* input, size_t input_len,
                                         const uint8_t* info, size_t info_len, VzBuf* out, VzBuf* err);
/* A MAC that does not match is reported like any other failure, by a non-zero return. */
int32_t vz_established_sas_verify_mac(VzEstablishedSas* s, const uint8_t* input, size_t input_len,
                                      const uint8_t* info, size_t info_len, const uint8_t* mac, size_t mac_len,
                                      VzBuf* err);

/* PK encryption (key backup) */
int32_t vz_pk_decryption_new(VzPkDecryption** out, VzBuf* err);
int32_t vz_pk_decryption_from_private_key(const uint8_t* key32, VzPkDecryption** out, VzBuf* err);
void vz_pk_decryption_free(VzPkDecryption* p);
int32_t vz_pk_decryption_public_key(VzPkDecryption* p, VzBuf* out, VzBuf* err);
int32_t vz_pk_decryption_private_key(VzPkDecryption* p, VzBuf* out, VzBuf* err);
/* Needs all three parts written by vz_pk_encrypt, but takes them in another order: ephemeral, mac,
   ciphertext here; ciphertext, mac, ephemeral there. The types are alike, so the compiler does not
   notice a swap. */
int32_t vz_pk_decrypt(VzPkDecryption* p, const uint8_t* ephemeral, size_t ephemeral_len, const uint8_t* mac,
                      size_t mac_len, const uint8_t* ciphertext, size_t ciphertext_len, VzBuf* plaintext,
                      VzBuf* err);
int32_t vz_pk_encrypt(const uint8_t* public_key, size_t public_key_len, const uint8_t* pt, size_t pt_len,
                      VzBuf* ciphertext, VzBuf* mac, VzBuf* ephemeral, VzBuf* err);

/* Ed25519 */
int32_t vz_ed25519_verify(const uint8_t* public_key, size_t public_key_len, const uint8_t* msg, size_t msg_len,
                          const uint8_t* signature, size_t signature_len, VzBuf* err);
/* Reads the seed without knowing its length; Ed25519SecretKey::from_seed checks it beforehand. */
int32_t vz_ed25519_public_key_from_seed(const uint8_t* seed32, VzBuf* out, VzBuf* err);
int32_t vz_ed25519_sign_with_seed(const uint8_t* seed32, const uint8_t* msg, size_t msg_len, VzBuf* signature,
                                  VzBuf* err);

#ifdef __cplusplus
}
#endif

#endif
