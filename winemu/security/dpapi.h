// The data-protection calls of the Windows layer: CryptProtectData and
// CryptUnprotectData, as CryptoLib's protected blocks (the quarantine
// metadata files, among others) use them. A blob only unprotects on the
// machine (the sandbox root) whose key protected it, and only with the same
// optional entropy.
//
// Keys: 32 random bytes per scope, created on first protect, in
//   C:\ProgramData\TarnvikKovagard\dpapi\machine.key        machine scope
//   C:\ProgramData\TarnvikKovagard\dpapi\user-<uid>.key     user scope
// (C: is the sandbox root of winemu/files/volumes/volumes.h; <uid> is the effective Linux
// user id, which stands for the Windows user). The directory is mode 0700
// and each key file 0600, both owned by the calling user; a key file or
// directory with other owners or wider permissions is refused, never used.
// A key file is written under a temporary name with an exclusive create and
// then renamed into place without replacing, so processes that race to
// create it agree on one key.
//
// Blob: version (1) | scope (0 user, 1 machine) | 12-byte nonce |
// AES-256-GCM ciphertext (the data's length) | 16-byte tag, with the
// version, scope and entropy bytes as additional authenticated data.
//
// Thread-safety: no shared state beyond the key files; any thread, and any
// number of processes sharing a sandbox root, may call at once.
#pragma once

#include <cstdint>
#include <string>

#include "winemu/base/errors.h"
#include "winemu/security/security.h"

namespace winemu {

struct DATA_BLOB {
  DWORD cbData = 0;
  BYTE* pbData = nullptr;
};

// Accepted for the shape of the calls; no user interface is ever shown.
struct CRYPTPROTECT_PROMPTSTRUCT {
  DWORD cbSize = 0;
  DWORD dwPromptFlags = 0;
  void* hwndApp = nullptr;
  const char16_t* szPrompt = nullptr;
};

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Protects data_in->cbData bytes (0 allowed) in user scope, or in machine
// scope with CRYPTPROTECT_LOCAL_MACHINE. On success *data_out receives a
// LocalAlloc block (free it with LocalFree) and TRUE is returned. The
// description is not kept. On failure FALSE with the last error:
// ERROR_INVALID_PARAMETER for null blobs, a length without data, flags other
// than the two above or data too long for a blob; ERROR_ACCESS_DENIED for a
// key file or directory that is not private to the caller; ERROR_INVALID_DATA
// for a damaged key file; the translated errno of a failed file operation;
// ERROR_NOT_ENOUGH_MEMORY; ERROR_GEN_FAILURE when the cipher fails.
BOOL CryptProtectData(const DATA_BLOB* data_in, const char16_t* description,
                      const DATA_BLOB* entropy, void* reserved,
                      const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* data_out);

// Unprotects a blob made by CryptProtectData; the scope comes from the blob.
// On success *data_out receives a LocalAlloc block with the data and, when
// description is given, *description is set to null (no description is
// kept). On failure FALSE with the last error: ERROR_INVALID_PARAMETER for
// null blobs, a length without data or unknown flags; ERROR_INVALID_DATA for
// a blob that is malformed, was changed, was made with other entropy or on
// another machine, or whose key is missing; the key-file errors above.
BOOL CryptUnprotectData(const DATA_BLOB* data_in, char16_t** description, const DATA_BLOB* entropy,
                        void* reserved, const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags,
                        DATA_BLOB* data_out);

// The Linux path of a scope's key file under the current sandbox root
// (empty when C: has no root). For tests and diagnostics.
std::string DpapiKeyFilePath(bool machine_scope);

}  // namespace winemu
