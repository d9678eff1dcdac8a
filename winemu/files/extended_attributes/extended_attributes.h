// Stands in for the kernel's extended-attribute routines that only kernel
// mode may call (the "$KERNEL." attributes, queried and set through a file
// object), and for the kernel driver's handling of the two file-cache
// commands built on them: 0x31 (read the file-cache attribute) and 0x30
// (merge new members into it). Tests call the driver functions directly as
// the service's storage functions would reach them; the driver host calls
// them when it serves those commands.
//
// Storage: each attribute is one Linux extended attribute of the file,
// "trusted.tarnvik.kea.<NAME>" (the name in capitals: EA names are
// case-insensitive), holding a small header and the value with its runs
// of zero bytes packed. The file system bounds what one file can carry: on
// ext4 all attributes of a file share one 4 KiB block, enough for a
// file-cache value with a dozen or more signers of usual name lengths but
// not for 32 signers with 128-character names; a set beyond that bound
// fails with STATUS_EA_TOO_LARGE (0xC0000050). The trusted namespace can be read and
// written only with CAP_SYS_ADMIN, so, as with kernel attributes, no
// ordinary process can forge or read them. Without that capability (a test
// run as a normal user), or on a file system that refuses the trusted
// namespace, "user.tarnvik.kea.<NAME>" is used instead; such attributes can
// be written by anyone who may write the file, so that mode is for
// development only.
//
// Purge attributes ("$KERNEL.PURGE." names): NTFS deletes them by itself as
// soon as the file's contents are modified. Linux has no such attribute,
// so the value is stored with a fingerprint of the contents' identity at
// write time (inode number, size and last-modification time to the
// nanosecond) and counts as gone, and is removed, once the file no longer
// matches it: any write, truncation or replacement of the file. Because
// Linux stamps modifications with a clock that advances in ticks of a few
// milliseconds, a write within the tick of the fingerprinted modification
// could keep the same time; a purge attribute is therefore stored only
// once the clock has passed the file's modification time (the set waits
// for that, one tick at most in practice). A modification whose time is put back by
// hand (utimensat) with the size unchanged is not seen.
//
// Thread-safety: every function may be called from any thread; one
// attribute is read and written as a whole by the file system. The
// file-cache merges of one process are serialised by one lock; writers in
// two processes that merge into the same file at the same moment may lose
// one merge (the cache then lacks a member, which only costs a
// recomputation).
#pragma once

#include <cstdint>
#include <string_view>

#include "winemu/base/errors.h"
#include "winemu/base/handles.h"

namespace winemu {

// The buffer in which the driver reads an attribute entry (name, header and
// the largest value the entry format can hold).
inline constexpr DWORD kKernelEaQueryBufferBytes = 65579;

// Sets the attributes of a buffer of full extended-attribute entries
// (FileCacheEaValue::FullEaHeader, the name, its terminating zero and the
// value; entries chained by their next-entry offset, 0 for the last) on the
// file of `file`. An entry whose value length is 0 deletes the attribute.
// STATUS_SUCCESS; STATUS_INVALID_HANDLE for a handle that is not an open
// file; STATUS_INVALID_PARAMETER for a malformed buffer (an entry that runs
// past the end or past its successor, an empty or unterminated name, a
// name over 255 characters) and for a value over 64472 bytes;
// STATUS_EA_TOO_LARGE when the file system cannot hold the attribute;
// otherwise the translated Linux failure. Entries before a
// failing one stay set.
NTSTATUS FsRtlSetKernelEaFile(HANDLE file, const void* buffer, DWORD length);

// The full entry of the attribute `name` of the file of `file`, written to
// `buffer` with *returned set to its length. An attribute the file does not
// hold (or, for a purge attribute, no longer holds because the contents
// changed) gives an entry with value length 0, as a named query does on
// NTFS. STATUS_INVALID_HANDLE for a handle that is not an open file;
// STATUS_INVALID_PARAMETER for an empty name or one over 255 characters, or
// a null buffer or `returned`; STATUS_BUFFER_TOO_SMALL when the entry does
// not fit (*returned is then the length needed); otherwise the translated
// Linux failure.
NTSTATUS FsRtlQueryKernelEaFile(HANDLE file, std::string_view name, void* buffer, DWORD length,
                                DWORD* returned);

// The protection byte (PS_PROTECTION) of an anti-malware protected-light
// process: the only kind whose file-cache entries carry the
// protected-writer mark.
bool IsAntimalwareProtectedLight(uint8_t protection);

// The driver's read command (0x31) for the file of `file`, asked by a
// process with protection byte `requester_protection`. The attribute
// counts as present only when its entry has the right name, its value holds
// at least the fixed part and every signer record it announces, its version
// is 3, it has at most 32 signers, and its protected-writer bit equals
// whether the requester is an anti-malware protected-light process; any
// other attribute is treated as empty. With a member bit (1 to 6) set, the
// value (132 + 292 n bytes) is written to `reply` and *returned set to its
// length. STATUS_SUCCESS; STATUS_NOT_FOUND when no member is present;
// STATUS_NOT_SUPPORTED for a file that is not on the system volume (C:);
// STATUS_BUFFER_TOO_SMALL for a reply buffer under 9476 bytes;
// STATUS_INVALID_PARAMETER for a null reply or `returned`; failures of the
// query passed on.
NTSTATUS FileCacheEaDriverRead(HANDLE file, uint8_t requester_protection, void* reply,
                               DWORD reply_length, DWORD* returned);

// The driver's write command (0x30): merges the value `request` (version
// 3, flags, members, signers: 132 + 292 n bytes, up to 8 bytes of trailing
// padding allowed) into the attribute of the file of `file`. Checks:
// STATUS_BUFFER_TOO_SMALL below the fixed part or below the signers it
// announces; STATUS_INVALID_PARAMETER for another version, more than 32
// signers, or signers without bit 6; STATUS_BUFFER_OVERFLOW above the
// largest value (and its padding). A request without member bits changes
// nothing (STATUS_SUCCESS). Otherwise the existing valid value (read as the
// read command does, or an empty one of version 3) receives every member
// that the request carries and it lacks; members already present are never
// replaced. The protected-writer bit is the request's; asked for by a
// requester that is not anti-malware protected-light, STATUS_ACCESS_DENIED
// and nothing is written. STATUS_NOT_SUPPORTED off the system volume;
// failures of the query or set passed on.
NTSTATUS FileCacheEaDriverWrite(HANDLE file, uint8_t requester_protection, const void* request,
                                DWORD length);

// "trusted" or "user": the namespace this process keeps kernel attributes
// in (decided once, from its capabilities).
const char* KernelEaNamespace();

}  // namespace winemu
