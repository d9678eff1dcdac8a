// GenericUtils::GetPathType: what a path names (nothing, a regular file, a
// directory, or another kind of object such as a link, a junction or a
// device), read without following a final link. Used before opening or
// creating a path, for example by the inter-process file lock and the log
// writer. Thread-safe: no shared state.
#pragma once

#include "winemu/base/wstring.h"

namespace GenericUtils {

enum class PathType {
  Missing,  // nothing there, or the path cannot be examined
  RegularFile,
  Directory,
  Other,  // link, junction or another reparse point, device
};

PathType GetPathType(const WString& path);

}  // namespace GenericUtils
