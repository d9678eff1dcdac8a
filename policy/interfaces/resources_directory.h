// The resources directory of the installation (the notification images and
// other files every user may read), as the policy readers ask it (the
// end-user notification section joins it with the popup image name).
//
// Thread-safety: the install layout is computed once; any thread may call.
#pragma once

#include "winemu/base/wstring.h"

namespace InstallLib {

// The resources directory, ending in a backslash. When it does not exist it
// is created with the protected permissions that let everyone read; a
// creation failure is only traced and the path is returned anyway.
WString GetResourcesDirectory();

}  // namespace InstallLib
