// PublicKey: the system's public-key work over OpenSSL 3's EVP interface:
// RSA-OAEP encryption and decryption with PEM keys, the RSA signature check
// with a PEM public key, and the signature check and validation of DER
// public keys (SubjectPublicKeyInfo). Every PEM key is canonicalised first
// (CanonicalizePem), so keys whose line breaks were lost or that arrive in
// quotes are accepted. CryptoLib's public-key operations forward here; the
// artifact manager, the cloud sample collector, the signed-policy checks, the
// installer and the management-agent link reach these through CryptoLib.
// Parameters fixed by the system: RSA-OAEP with SHA-256 as both the OAEP and
// the MGF1 digest and an empty label; signatures over SHA-256, RSA ones in
// RSASSA-PKCS1-v1_5 form.
// Thread-safety: no shared state; every call builds and frees its own library
// objects, so any number of threads may call at once. Key material is never
// logged; canonical copies of key text are zeroed before they are released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "document/buffer.h"

namespace PublicKey {

// RSA-OAEP encryption of `in` under the RSA public key in a "PUBLIC KEY" PEM
// block. On success `out` holds exactly the ciphertext (the key's modulus
// size, 256 bytes for a 2048-bit key). Failures: the status of
// CanonicalizePem for text that is not PEM; kStatusProvidedPublicKeyWasInvalid for a key that
// cannot be read or is not RSA; kStatusOpenSSLLibraryCallFailed when a library set-up step fails;
// kStatusFailedToEncrypt when the encryption fails (for example a plaintext too long for the key).
// On every failure `out` is zeroed and emptied. `in` and `out` may be the same buffer.
[[nodiscard]] NimboStatus RsaOaepEncrypt(const std::string& public_key_pem, const Buffer& in,
                                         Buffer& out);

// RSA-OAEP decryption of `in` with an RSA private key in a traditional RSA,
// EC or PKCS#8 PEM block (only RSA keys are used; pass-phrase protected keys
// are refused, never prompted for). On success `out` holds exactly the
// plaintext. Failures: the status of CanonicalizePem; kStatusProvidedPrivateKeyWasInvalid for a key
// that cannot be read or is not RSA; kStatusOpenSSLLibraryCallFailed when a library set-up step
// fails; kStatusDecryptionFailed when the decryption fails. On every failure `out` is zeroed and
// emptied. `in` and `out` may be the same buffer.
[[nodiscard]] NimboStatus RsaOaepDecrypt(const std::string& private_key_pem, const Buffer& in,
                                         Buffer& out);

// Checks an RSASSA-PKCS1-v1_5 SHA-256 signature over `data` with the RSA key
// of a "PUBLIC KEY" PEM block. 0 when the signature is valid; kStatusProvidedPublicKeyWasInvalid
// for key text that is not PEM, not a public key or not RSA, or when the check cannot be set up;
// kStatusSignatureCouldNotBeVerified when the signature does not verify. Callers treat any non-zero
// status as a failed verification.
[[nodiscard]] NimboStatus VerifyRsaSignaturePem(const std::string& public_key_pem,
                                                const Buffer& data, const Buffer& signature);

// Checks a SHA-256 signature over `data` with a DER SubjectPublicKeyInfo of
// any key kind the library verifies SHA-256 signatures with (RSA in PKCS#1
// v1.5 form, ECDSA). Checks in order: empty key kStatusProvidedPublicKeyWasInvalid, empty data
// kStatusInvalidParameter, empty signature kStatusInvalidParameter; then
// kStatusOpenSSLLibraryCallFailed when a memory stream cannot be made,
// kStatusProvidedPublicKeyWasInvalid for bytes that are not a public key,
// kStatusOpenSSLLibraryCallFailed when a library step fails (including a key kind that cannot
// verify with SHA-256), kStatusSignatureCouldNotBeVerified when the signature does not verify; 0
// when it does. The whole of `data` and `signature` is used.
[[nodiscard]] NimboStatus VerifySignatureDer(const std::vector<uint8_t>& public_key_der,
                                             const std::vector<uint8_t>& data,
                                             const std::vector<uint8_t>& signature);

// 0 when the bytes parse as a DER SubjectPublicKeyInfo; kStatusProvidedPublicKeyWasInvalid for
// empty bytes or bytes that are not a public key; kStatusOpenSSLLibraryCallFailed when a memory
// stream cannot be made.
[[nodiscard]] NimboStatus ValidatePublicKeyDer(const std::vector<uint8_t>& public_key_der);

}  // namespace PublicKey
