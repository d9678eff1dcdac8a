// DllHijack (unit DllHijacking): detects DLL search-order masquerading, a
// DLL named like one of the DLLs Windows keeps in its system directories
// but loaded from somewhere else. An instance caches, once, the file names
// of every DLL in the system directories ("%SystemRoot%\SysWOW64",
// "%SystemRoot%\system32", "%SystemRoot%\system", "%SystemRoot%") and then
// answers IsMasquerading for each user-mode DLL load: a load from a
// search-order directory itself, or from anywhere under an excluded
// directory (the assembly, SystemApps, .NET and WinSxS trees and the
// WindowsApps of the program-files directories) is never masquerading.
// Names and directories compare as the ordinal comparison with case
// ignored.
//
// At most one instance is active in the process (g_dllHijackInstanceActive):
// the image-load source builds it on "DllHijackInitThread" and attaches it
// to the events context; Release detaches it, and the object lives on
// while an enrichment still holds it.
//
// Thread-safety: the sets are filled before the instance is published and
// never change, so IsMasquerading takes no lock; the active flag and the
// released flag change by atomic exchange only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "core/status.h"
#include "winemu/base/string_compare.h"
#include "winemu/base/wstring.h"

// Set while an instance exists that has not been released.
extern std::atomic<uint8_t> g_dllHijackInstanceActive;

class DllHijack {
 public:
  using NameSet = std::set<WString, winemu::OrdinalIgnoreCaseLess>;

  static constexpr const char16_t* kTargetedDirectories =
      u"%SystemRoot%\\SysWOW64;%SystemRoot%\\system32;%SystemRoot%\\system;%SystemRoot%";
  static constexpr const char16_t* kSearchOrderDirectories =
      u"%SystemRoot%\\system32;%SystemRoot%\\system;%SystemRoot%;%SystemRoot%\\SysWOW64";
  static constexpr const char16_t* kExcludedDirectories =
      u"%SystemRoot%\\assembly;%SystemRoot%\\SystemApps;%SystemRoot%\\Microsoft.NET;"
      u"%ProgramFiles%\\WindowsApps;%SystemRoot%\\WinSxS";
  static constexpr const char16_t* kExcludedWhenPresent = u"%ProgramFiles(x86)%\\WindowsApps";

  // 0 with a ready instance; kStatusAlreadyExists while another instance is active;
  // kStatusFailedToInitialize when the build fails (the flag is cleared again).
  [[nodiscard]] static NimboStatus Create(std::shared_ptr<DllHijack>& out);

  // True when the path's file name is a system DLL's and its directory is
  // neither a search-order directory nor under an excluded one. Doubtful
  // input (empty, no directory) answers false.
  bool IsMasquerading(WStringView path) const;

  // The routine of "DllHijackInitThread"; `context` is the events context.
  // Builds an instance and attaches it; always 0.
  static uint32_t InitThreadMain(void* context);

  // Marks the instance released; the first release clears the active flag.
  void Release();

  const NameSet& CachedNames() const { return dlls_; }

  DllHijack() = default;
  DllHijack(const DllHijack&) = delete;
  DllHijack& operator=(const DllHijack&) = delete;

 private:
  [[nodiscard]] NimboStatus Initialise();
  static NameSet BuildDirectorySet(const WString& list);
  [[nodiscard]] NimboStatus CacheDirectoryDlls(const WString& directory);
  bool IsExcludedDirectory(WStringView directory) const;

  NameSet dlls_;
  NameSet searchOrder_;
  NameSet excluded_;
  std::atomic<uint8_t> released_{0};
};
