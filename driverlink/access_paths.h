// The two structured exchanges of the driver link: the access-path lists
// (the files and registry keys whose access the driver reports, commands
// 0x29 and 0x2A) and the file-cache records kept in the driver-protected
// extended attribute of a file (commands 0x30 write and 0x31 read).
//
// A path record: u32 offset of the next record (= this record's size,
// 2 x characters + 24; 0 in the last), a 16-byte key, u16 name length in
// bytes, the upper-cased UTF-16 name, two zero bytes. Drive-letter paths
// are sent in their device form. The key is the first 16 bytes of the
// SHA-256 of the whole UTF-16 text of the device-form path in its own case
// (all 2 x characters bytes, so patterns that share only a first half still
// get keys of their own); the driver reports it back with every matching
// access.
//
// The file-cache record: u64 handle, u32 version 3, u32 presence flags,
// the five digests at 16, 32, 52, 84 and 104, u16 signer count at 136 and
// 292-byte signer entries from 140 (u32 status, 128 UTF-16 units of name,
// 32-byte thumbprint).
//
// Callers: the kernel feature (the lists, on its configuration thread under
// its device lock; it installs the file-cache hooks at its start); the file
// cache (the hooks, from any thread).
// Thread-safety: no shared state; each call has its own buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"
#include "platform/hashing/file_cache_ea.h"
#include "winemu/base/handles.h"

namespace KernelComms {

inline constexpr uint32_t SetFileAccessPaths = 0x29;
inline constexpr uint32_t SetRegistryAccessPaths = 0x2a;
inline constexpr uint32_t WriteFileCache = 0x30;
inline constexpr uint32_t ReadFileCache = 0x31;

inline constexpr uint32_t kFileCacheVersion = 3;
inline constexpr size_t kFileCacheSigners = 32;
inline constexpr size_t kFileCacheSignerBytes = 292;
inline constexpr size_t kFileCacheFixedBytes = 160;  // header and fixed part
inline constexpr size_t kFileCacheReadBytes = 9504;

// paths: UTF-8. An empty list gives an empty chain. kStatusUnexpectedFailure for a name of more
// than 32767 characters; conversion and hashing failures are returned.
[[nodiscard]] NimboStatus BuildAccessPathRecords(const std::vector<std::string>& paths,
                                                 std::string& records);
// code: 0x29 or 0x2A (kStatusInvalidParameter otherwise). An empty list sends the 16-byte command
// with length 0, which clears the driver's list. Nothing is sent when the
// chain cannot be built.
[[nodiscard]] NimboStatus SendAccessPaths(uint32_t code, const std::vector<std::string>& paths);

// The whole 0x30 command for a record (kStatusInvalidParameter for more than 32 signers, a
// digest of the wrong length or a signer name over 128 units). `mark`
// sets presence bit 0x1, the protected-writer mark.
[[nodiscard]] NimboStatus BuildFileCacheWrite(uint64_t file_handle,
                                              const FileCacheEa::EntryData& record, bool mark,
                                              std::vector<uint8_t>& command);
// Reads the driver's answer to 0x31 (the whole buffer) into `record`:
// each member whose bit is set; the signers replace the list.
[[nodiscard]] NimboStatus ParseFileCacheRead(const std::vector<uint8_t>& command,
                                             FileCacheEa::EntryData& record);

// The hooks: `caller_flag` false asks for the protected-writer mark when
// this process runs protected. A refused record is not sent.
[[nodiscard]] NimboStatus WriteFileCacheRecord(uint64_t file_handle,
                                               const FileCacheEa::EntryData& record,
                                               bool caller_flag);
// A failure leaves `record` unchanged.
[[nodiscard]] NimboStatus ReadFileCacheRecord(uint64_t file_handle, FileCacheEa::EntryData& record);

// Installs the two hooks as the file cache's storage functions.
void InstallFileCacheHooks();

}  // namespace KernelComms
