// The registry tool, tarnvik-reg: reads, writes, lists and deletes keys and
// values of the emulated registry (winemu/registry/registry.h) of the sandbox root
// named by TARNVIK_SANDBOX_ROOT, for tests and diagnosis. The executable's
// main only calls RegToolMain; tests may call it in-process as well.
//
//   tarnvik-reg path                          database file of the root
//   tarnvik-reg query KEY [VALUE]             values as NAME<TAB>TYPE<TAB>DATA
//   tarnvik-reg list KEY                      subkey names, one a line
//   tarnvik-reg add KEY                       create the key (and its parents)
//   tarnvik-reg set KEY NAME TYPE [DATA...]   write a value
//   tarnvik-reg delete KEY [VALUE]            delete a value, or the key tree
//   tarnvik-reg watch KEY [--subtree] [--filter=N] [--timeout=MS]
//       print "armed", wait for a change, print "changed"
//
// KEY starts with a root (HKLM or HKEY_LOCAL_MACHINE, HKCU, HKU, HKCR, HKCC)
// and uses backslashes. NAME "" or "(Default)" is the default value. TYPE is
// REG_SZ, REG_EXPAND_SZ, REG_LINK and REG_MULTI_SZ (one DATA argument per
// string), REG_DWORD, REG_DWORD_BIG_ENDIAN and REG_QWORD (decimal or 0x
// hexadecimal), REG_BINARY and REG_NONE (hexadecimal bytes, optional), or a
// number for any other type (hexadecimal bytes). Exit status: 0 done,
// 1 the registry call failed ("error CODE: TEXT" on the error stream),
// 2 usage error, 3 watch time-out.
// Thread-safety: as the registry calls it makes.
#pragma once

#include <ostream>

namespace winemu {

int RegToolMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace winemu
