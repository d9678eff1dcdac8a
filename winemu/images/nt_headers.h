// Stand-in for ntdll's RtlImageNtHeader and for the resource lookup the
// version-information calls need: locating the NT headers of an image held
// in a buffer, and finding the first data entry of a resource type in a
// file-layout image. Unlike the system routine, the locator is given the
// buffer's size and checks only what makes the headers addressable ("MZ",
// an e_lfanew inside the buffer with room for the 4-byte signature);
// callers test the signature and the header sizes themselves.
// Thread-safety: pure functions over caller-owned bytes.
#pragma once

#include <cstdint>

namespace winemu {

// The NT headers of the image at data[0, size): data + e_lfanew, or null
// when the buffer does not start with "MZ" or e_lfanew (a signed 32-bit
// value at offset 60) does not leave 4 bytes inside the buffer.
const uint8_t* RtlImageNtHeader(const uint8_t* data, uint64_t size);

// The bytes of the first resource of the numeric type `type` (its first
// name, its first language) in the file-layout image data[0, size), as an
// offset and a length inside the buffer. False when the image has no
// resource directory, no such type, or when any structure on the way lies
// outside the buffer.
bool FindFirstResource(const uint8_t* data, uint64_t size, uint16_t type, uint64_t* offset,
                       uint32_t* length);

}  // namespace winemu
