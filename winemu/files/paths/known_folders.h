// Stands in for the shell's known folders: SHGetKnownFolderPath over a
// table of the usual folder identifiers, each a directory of the sandbox's
// user profiles (C:\Users\<name> for the calling user's profile, as
// %USERPROFILE% gives it, C:\Users\Default for the default user, C:\Users\Public
// for the public folders), and CLSIDFromString, the parser of a GUID written
// in braces. Behaviour scripts ask it where the user's documents are.
// Thread-safe: the table is constant; the profile comes from the process
// environment.
#pragma once

#include "winemu/base/errors.h"
#include "winemu/base/wstring.h"
#include "winemu/wmi/com.h"

namespace winemu {

// The access token value that asks for the default user's profile.
inline const void* const kDefaultUserToken = reinterpret_cast<const void*>(-1);

// Some identifiers of the table, for callers and tests.
inline constexpr GUID kFolderIdDocuments = {
    0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
inline constexpr GUID kFolderIdDesktop = {
    0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (hexadecimal of either case) into
// *guid: S_OK, else CO_E_CLASSSTRING with *guid untouched.
HRESULT CLSIDFromString(const char16_t* text, GUID* guid);

// The drive path of the known folder `id` for `token` (null: the calling
// user, kDefaultUserToken: the default user). S_OK; E_INVALIDARG for a null
// out pointer or an identifier outside the table (the path is then empty).
// `flags` is accepted and not used.
HRESULT SHGetKnownFolderPath(const GUID& id, DWORD flags, const void* token, WString* path);

inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);

}  // namespace winemu
