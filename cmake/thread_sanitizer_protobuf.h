// Read first by every unit of the ThreadSanitizer build (make test-tsan):
// protobuf's map fields gain two members when their header sees the
// sanitizer, and the installed library was built without it, so a message
// it made (a google.protobuf.Struct) and the build's inline code would lay
// the same map out differently. The header is read here as the library
// was built; the rest of the unit still sees the sanitizer.
#pragma once

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
