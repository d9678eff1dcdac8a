// The NTSTATUS values the driver returns beyond those of the Windows layer's
// error header. Constants only; usable from any thread.
#pragma once

#include "winemu/base/errors.h"

namespace kernelemu {

using winemu::NTSTATUS;
using winemu::STATUS_ACCESS_DENIED;
using winemu::STATUS_ALREADY_REGISTERED;
using winemu::STATUS_BUFFER_OVERFLOW;
using winemu::STATUS_BUFFER_TOO_SMALL;
using winemu::STATUS_DEVICE_NOT_READY;
using winemu::STATUS_INSUFFICIENT_RESOURCES;
using winemu::STATUS_INTERNAL_ERROR;
using winemu::STATUS_INVALID_INFO_CLASS;
using winemu::STATUS_INVALID_PARAMETER;
using winemu::STATUS_NO_MEMORY;
using winemu::STATUS_NOT_FOUND;
using winemu::STATUS_NOT_IMPLEMENTED;
using winemu::STATUS_NOT_SUPPORTED;
using winemu::STATUS_OBJECT_NAME_COLLISION;
using winemu::STATUS_OBJECT_NAME_NOT_FOUND;
using winemu::STATUS_OBJECT_PATH_NOT_FOUND;
using winemu::STATUS_PENDING;
using winemu::STATUS_PORT_DISCONNECTED;
using winemu::STATUS_PROCESS_IS_TERMINATING;
using winemu::STATUS_SUCCESS;
using winemu::STATUS_TIMEOUT;
using winemu::STATUS_UNSUCCESSFUL;
using winemu::STATUS_VIRUS_INFECTED;

// The top two bits of an NTSTATUS give its severity, and 0xC is an error. These literals do not
// fit a signed 32-bit integer, so each needs the cast, which keeps the bits and makes the value
// negative.
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = static_cast<NTSTATUS>(0xC00000F1);
inline constexpr NTSTATUS STATUS_SERVER_DISABLED = static_cast<NTSTATUS>(0xC0000080);
inline constexpr NTSTATUS STATUS_SHUTDOWN_IN_PROGRESS = static_cast<NTSTATUS>(0xC00002FE);
inline constexpr NTSTATUS STATUS_DRIVER_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC0000183);
inline constexpr NTSTATUS STATUS_PORT_NOT_SET = static_cast<NTSTATUS>(0xC0000353);
inline constexpr NTSTATUS STATUS_DUPLICATE_OBJECTID = static_cast<NTSTATUS>(0xC000022A);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = static_cast<NTSTATUS>(0xC0000184);
// Given by ZwReadRegistryValue when a value exists but has another type or size, which keeps that
// case apart from a missing one.
inline constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED = static_cast<NTSTATUS>(0xC000014D);
// Bits 16 to 27 hold the facility: 0xC01C0011 has 0x01C, the file system filter manager, and code
// 0x11.
inline constexpr NTSTATUS STATUS_FLT_INSTANCE_ALTITUDE_COLLISION =
    static_cast<NTSTATUS>(0xC01C0011);
inline constexpr NTSTATUS STATUS_FLT_DO_NOT_DETACH = static_cast<NTSTATUS>(0xC01C0010);
inline constexpr NTSTATUS STATUS_ACCESS_DISABLED_BY_POLICY_OTHER =
    static_cast<NTSTATUS>(0xC0000364);
inline constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND = static_cast<NTSTATUS>(0xC000007A);
// 0x8 marks a warning rather than an error, yet the sign bit is set, so NT_SUCCESS is false for it
// too.
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
inline constexpr NTSTATUS STATUS_NOT_READY_YET = static_cast<NTSTATUS>(0xC000A003);
inline constexpr NTSTATUS STATUS_ALREADY_SET = static_cast<NTSTATUS>(0xC0000476);
inline constexpr NTSTATUS STATUS_NO_IMPERSONATION_TOKEN = static_cast<NTSTATUS>(0xC000005C);
// MmGetMappedFileName gives this for an address that belongs to no region and no allocation.
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = static_cast<NTSTATUS>(0xC0000141);
inline constexpr NTSTATUS STATUS_CONNECTION_COUNT_LIMIT = static_cast<NTSTATUS>(0xC0000246);
inline constexpr NTSTATUS STATUS_NO_TOKEN = static_cast<NTSTATUS>(0xC000007C);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY = static_cast<NTSTATUS>(0xC0000101);
// Image, thread and dump paths.
using winemu::STATUS_CANCELLED;
using winemu::STATUS_INVALID_HANDLE;
using winemu::STATUS_INVALID_IMAGE_FORMAT;
using winemu::STATUS_OBJECT_TYPE_MISMATCH;
// Also of warning severity: a caller that can use the part already copied must compare with this
// value, as NT_SUCCESS rejects it.
inline constexpr NTSTATUS STATUS_PARTIAL_COPY = static_cast<NTSTATUS>(0x8000000D);
inline constexpr NTSTATUS STATUS_SECTION_TOO_BIG = static_cast<NTSTATUS>(0xC0000040);
inline constexpr NTSTATUS STATUS_INTEGER_OVERFLOW = static_cast<NTSTATUS>(0xC0000095);
inline constexpr NTSTATUS STATUS_FILE_CLOSED = static_cast<NTSTATUS>(0xC0000128);
// Counts as a failure for NT_SUCCESS, so code that means to try again has to test for it first.
inline constexpr NTSTATUS STATUS_RETRY = static_cast<NTSTATUS>(0xC000022D);
inline constexpr NTSTATUS STATUS_FLT_DELETING_OBJECT = static_cast<NTSTATUS>(0xC01C000B);
// A physical range that could not be copied.
inline constexpr NTSTATUS STATUS_PHYSICAL_COPY_FAILED = static_cast<NTSTATUS>(0xC00001B0);
// A pointer of a PE export directory that leads outside the mapped file.
inline constexpr NTSTATUS STATUS_EXPORT_OUTSIDE_IMAGE = static_cast<NTSTATUS>(0xC000090B);

// Tests the sign bit, not equality with zero: 0x00000103 is 259 and passes, while 0x80000011 is
// -2147483631 and fails. Comparing with STATUS_SUCCESS instead would turn other success codes into
// failures.
inline bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

}  // namespace kernelemu
