// The MessagePack byte sink's writer function.
#include "document/write_data_callback.h"

#include "core/logging/unit_trace.h"

namespace WriteDataCallback {

// Passes a writer's bytes on to the ByteSink behind an untyped pointer, checking both pointers
// first, so null bytes fail even when count is 0.
int AppendToBuffer(void* sink, const char* bytes, size_t count) {
  constexpr char kUnit[] = "WriteDataCallback";
  if (sink == nullptr || bytes == nullptr) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusUnexpectedFailure);
    return -1;
  }
  if (AppendToSink(*static_cast<ByteSink*>(sink), bytes, count) != 0) {
    TK_UNIT_TRACE_CLEANUP(kUnit, kStatusOutOfMemory);
    return -1;
  }
  return 0;
}

}  // namespace WriteDataCallback
