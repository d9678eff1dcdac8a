// Win32 error codes, NTSTATUS and HRESULT values, the thread-local last
// error and the system message table. The values are the platform's own, so
// code that branches on a particular code behaves as it would on Windows.
// Every Linux errno that the Windows layer meets is translated to a Win32
// code here, in one place. Thread-safe: the last error is per thread and the
// message table is constant.
#pragma once

#include <cstdint>
#include <string>

namespace winemu {

using DWORD = uint32_t;
using NTSTATUS = int32_t;
using HRESULT = int32_t;

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
// STATUS_NOT_IMPLEMENTED translates to this code, whereas ENOSYS becomes
// ERROR_CALL_NOT_IMPLEMENTED (120).
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
// From errno this code comes only from ENOTDIR; a missing parent directory reported as ENOENT
// gives code 2.
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
// The code that both translators use for lack of memory. ERROR_OUTOFMEMORY (14) is a separate
// value, so a test for one does not catch the other.
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_ACCESS = 12;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
// 14 is 0x0E, so HRESULT_FROM_WIN32 turns this code, not code 8, into E_OUTOFMEMORY.
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_INVALID_DRIVE = 15;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_BAD_LENGTH = 24;
inline constexpr DWORD ERROR_SEEK = 25;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
// The fallback of both translators, and also the code for EIO, so by itself it does not say which
// failure occurred.
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
// Concerns a locked byte range, while code 32 concerns the sharing mode of the whole file.
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
// Distinct from ERROR_DISK_FULL (112), which is what ENOSPC, EDQUOT and STATUS_DISK_FULL give.
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_DEV_NOT_EXIST = 55;
inline constexpr DWORD ERROR_BAD_NET_NAME = 67;
// Neither translator returns this one; EEXIST and STATUS_OBJECT_NAME_COLLISION give
// ERROR_ALREADY_EXISTS (183).
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
// 87 is 0x57, so HRESULT_FROM_WIN32 gives 0x80070057, which is E_INVALIDARG.
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
// One of three time-out codes, with WAIT_TIMEOUT (258) and ERROR_TIMEOUT (1460). They are
// different numbers, so code that handles a time-out must test the one its call reports.
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
// Nothing useful was delivered and the caller needs a larger buffer; ERROR_MORE_DATA (234) instead
// goes with partial data.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_MORE_DATA = 234;
// Serves both as a wait result and as an error code. Its value, 0x102, is the same number as
// STATUS_TIMEOUT.
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_PARTIAL_COPY = 299;
inline constexpr DWORD ERROR_OPLOCK_NOT_GRANTED = 300;
inline constexpr DWORD ERROR_DELETE_PENDING = 303;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
// On Windows, ConnectNamedPipe fails with this code when the client connected before the call; the
// pipe is then ready for use.
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_PIPE_LISTENING = 536;
// An error code, not the wait result WAIT_ABANDONED (0x80).
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
// Means that I/O was cancelled, as from ECANCELED or STATUS_CANCELLED; ERROR_CANCELLED (1223) is
// for an operation the user called off.
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
// Not a failure: the overlapped operation has started and its result comes later. Treating it as
// an error could free a buffer still in use.
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_SWAPERROR = 999;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_FILE_INVALID = 1006;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_CANTOPEN = 1011;
inline constexpr DWORD ERROR_CANTREAD = 1012;
inline constexpr DWORD ERROR_CANTWRITE = 1013;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_SHUTDOWN_IN_PROGRESS = 1115;
inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
// On Windows, AdjustTokenPrivileges can return success and still set this code, so its callers
// must check the last error as well as the return value.
inline constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr DWORD ERROR_NO_SUCH_USER = 1317;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_FILE_CORRUPT = 1392;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
// ETIMEDOUT gives this code, while STATUS_TIMEOUT gives WAIT_TIMEOUT.
inline constexpr DWORD ERROR_TIMEOUT = 1460;
inline constexpr DWORD ERROR_CANT_ACCESS_FILE = 1920;
inline constexpr DWORD ERROR_NOT_A_REPARSE_POINT = 4390;
inline constexpr DWORD ERROR_INVALID_REPARSE_DATA = 4392;
inline constexpr DWORD ERROR_INVALID_STATE = 5023;

// Wait results.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
// The caller does get the mutex, but its previous owner ended without releasing it, so the data it
// protects may be half changed. In a wait on several objects the index is added: 0x82 stands for
// the third.
inline constexpr DWORD WAIT_ABANDONED = 0x80;
// The reason for the failure is in the last error.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// The same number as WAIT_FAILED, but used as a time-out argument and not as a result. As a limit
// it means no time-out, so it must not be added to a clock value as if it were milliseconds.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// NTSTATUS values.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
// Positive, so NT_SUCCESS accepts it although the operation has not finished; code that needs the
// final result must test for it separately.
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_REPARSE = 0x00000104;
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
// Values from 0x80000000 up do not fit a positive int32_t; the cast keeps the bits and makes the
// number negative. This one is a warning, so NT_SUCCESS rejects it even though part of the data
// was returned.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
// Marks the normal end of a directory listing, yet it is negative, so a loop must test for it
// before treating the status as an error.
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = static_cast<NTSTATUS>(0x80000006);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE = static_cast<NTSTATUS>(0xC000000F);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
inline constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = static_cast<NTSTATUS>(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
inline constexpr NTSTATUS STATUS_PORT_DISCONNECTED = static_cast<NTSTATUS>(0xC0000037);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003A);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = static_cast<NTSTATUS>(0xC0000043);
inline constexpr NTSTATUS STATUS_FILE_LOCK_CONFLICT = static_cast<NTSTATUS>(0xC0000054);
inline constexpr NTSTATUS STATUS_LOCK_NOT_GRANTED = static_cast<NTSTATUS>(0xC0000055);
inline constexpr NTSTATUS STATUS_DELETE_PENDING = static_cast<NTSTATUS>(0xC0000056);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD = static_cast<NTSTATUS>(0xC0000061);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = static_cast<NTSTATUS>(0xC000007B);
inline constexpr NTSTATUS STATUS_DISK_FULL = static_cast<NTSTATUS>(0xC000007F);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
inline constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = static_cast<NTSTATUS>(0xC000011F);
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = static_cast<NTSTATUS>(0xC00000A3);
inline constexpr NTSTATUS STATUS_IO_TIMEOUT = static_cast<NTSTATUS>(0xC00000B5);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
inline constexpr NTSTATUS STATUS_INTERNAL_ERROR = static_cast<NTSTATUS>(0xC00000E5);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103);
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = static_cast<NTSTATUS>(0xC000010A);
inline constexpr NTSTATUS STATUS_CANCELLED = static_cast<NTSTATUS>(0xC0000120);
inline constexpr NTSTATUS STATUS_NOT_FOUND = static_cast<NTSTATUS>(0xC0000225);
inline constexpr NTSTATUS STATUS_CONNECTION_REFUSED = static_cast<NTSTATUS>(0xC0000236);
inline constexpr NTSTATUS STATUS_ALREADY_REGISTERED = static_cast<NTSTATUS>(0xC0000718);
inline constexpr NTSTATUS STATUS_VIRUS_INFECTED = static_cast<NTSTATUS>(0xC0000906);
// Returned by a file system minifilter's instance setup to decline a volume; it is negative like
// an error but expresses a choice.
inline constexpr NTSTATUS STATUS_FLT_DO_NOT_ATTACH = static_cast<NTSTATUS>(0xC01C000F);

// Tests the sign, which is the top severity bit: success and informational values pass, warnings
// (0x8...) and errors (0xC...) do not. STATUS_PENDING (0x103) passes, STATUS_NO_MORE_FILES
// (0x80000006) does not.
inline constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// HRESULT values.
inline constexpr HRESULT S_OK = 0;
// Also a success, so SUCCEEDED is true for it; only a comparison with S_OK tells the two apart.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
// This and the next two are wrapped Win32 codes: the low 16 bits are 5, 14 and 87, and 0x8007
// marks a failure of the Win32 facility.
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
// On Windows, COM reports this when a thread already initialised with one threading model asks for
// another.
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);

// NTSTATUS and HRESULT are the same integer type here, so the compiler does not object when a
// value of one kind is passed to the test for the other. A Win32 code must not be passed either: 5
// would count as success.
inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }
inline constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  // Zero needs its own case, since otherwise success would become 0x80070000, a failure. Other
  // codes keep their low 16 bits: 2 gives 0x80070002, and anything above 0xFFFF loses its upper
  // half.
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFF) | 0x80070000u);
}

// The calling thread's last error, as GetLastError/SetLastError.
DWORD GetLastError();
// Affects the calling thread only, so an error must be read on the thread where the call failed.
void SetLastError(DWORD code);

// Translates a Linux errno into the Win32 code the same failure has on
// Windows; unknown values give ERROR_GEN_FAILURE.
DWORD Win32ErrorFromErrno(int err);
// Sets the last error from errno and returns the Win32 code.
DWORD SetLastErrorFromErrno(int err);
// Translates an NTSTATUS to the Win32 code, as RtlNtStatusToDosError.
DWORD Win32ErrorFromNtStatus(NTSTATUS status);

// The system message table, as FormatMessageA with FORMAT_MESSAGE_FROM_SYSTEM:
// the English text of a Win32 code, ending in ".\r\n" like the system's.
// Returns false when the table has no text for the code.
bool SystemMessageText(DWORD code, std::string* text);

}  // namespace winemu
