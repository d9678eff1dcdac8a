// StringLib::NormalizePath: re-joins a Windows path from its elements, as the
// directory walker and the protected-directory creation build the paths they
// open. The path is taken apart into its root name ('C:', a UNC server
// prefix such as '\\server', or a '\\?' / '\\.' / '\??' prefix), its root
// directory (the separators right after the root name, as written), its
// file-name elements and one empty element when it ends in separators, and
// the elements are appended one by one by the Windows path-append rule. In
// effect runs of '\' and '/' between names collapse to one '\', a trailing
// run becomes one '\', the root name and the separators right after it are
// kept as written, and '.' and '..' elements stay
// ('C:/Windows//System32/' gives 'C:/Windows\System32\').
// An element that is itself an absolute path or carries another root name
// replaces what was built so far ('a/C:b' gives 'C:b').
// Reentrant: no state is kept between calls.
#pragma once

#include "winemu/base/wstring.h"

namespace StringLib {

// out replaced by the re-joined path (empty for an empty path).
void NormalizePath(WStringView path, WString& out);
WString NormalizePathCopy(WStringView path);

}  // namespace StringLib
