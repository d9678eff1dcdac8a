// The minifilter's protection guards: a protected directory cannot be made
// a reparse point (junction) by a user-mode process other than the agent;
// the fast query-without-open path is kept away from the agent's install
// directory; protected-light processes may not map cloud-file placeholder
// images as code; and Code Integrity may not read a catalog file from a
// network share. The service switches them on with commands 0x35/0x36
// (the protected directory) and 0x3c (the hardening flags).
// Every failure lets the operation proceed; only the explicit matches
// refuse. Callable from any thread; the Code Integrity range is found once
// and read without a lock afterwards.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_filter.h"

namespace windriver {

using kernelemu::NTSTATUS;

// Hardening flag bits of the guards.
inline constexpr uint32_t kHardenPlaceholderImages = 0x4;
inline constexpr uint32_t kHardenPlaceholderAntimalware = 0x8;
inline constexpr uint32_t kHardenNetworkCatalogs = 0x10;
inline constexpr uint32_t kHardenInstallQueryOpen = 0x40;

inline constexpr uint32_t FSCTL_SET_REPARSE_POINT = 0x000900A4;
inline constexpr uint32_t FSCTL_SET_REPARSE_POINT_EX = 0x0009040C;
inline constexpr char16_t kInstallDirectoryPrefix[] = u"\\Program Files\\Tarnvik";
inline constexpr char16_t kCodeIntegrityModule[] = u"\\SystemRoot\\system32\\CI.dll";

// The file-system control pre-operation's reparse-point guard: true when
// the request is refused (STATUS_DIRECTORY_NOT_EMPTY set on it).
bool RefuseReparsePoint(kernelemu::CallbackData* data, const kernelemu::RelatedObjects* objects);

kernelemu::PreopStatus SectionSyncPreOperation(kernelemu::CallbackData* data,
                                               const kernelemu::RelatedObjects* objects,
                                               void** completion_context);
kernelemu::PreopStatus QueryOpenPreOperation(kernelemu::CallbackData* data,
                                             const kernelemu::RelatedObjects* objects,
                                             void** completion_context);

// Forgets the remembered Code Integrity range (driver entry).
void ResetProtectionGuards();

}  // namespace windriver
