// What happens to a followed file after its open: writes, size changes and
// offload writes mark its stream modified, renames give the handle a new
// context, oplock requests are noted, and the last close of a handle turns
// all of it into file reports, at once or after the file system's own
// cleanup.
// Thread-safe as file_tracking.h: the stream context is shared, the
// handle context has its own push lock.
#pragma once

#include <cstdint>

#include "Kernel/KernelEmu/kernel_filter.h"
#include "Kernel/KernelEmu/kernel_services.h"

namespace windriver {

inline constexpr uint32_t kRenameContextTag = kernelemu::PoolTag("QZD8");
inline constexpr uint32_t kCleanupContextTag = kernelemu::PoolTag("QZE1");

kernelemu::PreopStatus WritePreOperation(kernelemu::CallbackData* data,
                                         const kernelemu::RelatedObjects* objects,
                                         void** completion_context);
kernelemu::PostopStatus WritePostOperation(kernelemu::CallbackData* data,
                                           const kernelemu::RelatedObjects* objects,
                                           void* completion_context, uint32_t flags);
// Both are entered in the minifilter's operation table (minifilter.cc) for
// IRP_MJ_SET_INFORMATION; the filter manager calls them.
kernelemu::PreopStatus SetInformationPreOperation(kernelemu::CallbackData* data,
                                                  const kernelemu::RelatedObjects* objects,
                                                  void** completion_context);
kernelemu::PostopStatus SetInformationPostOperation(kernelemu::CallbackData* data,
                                                    const kernelemu::RelatedObjects* objects,
                                                    void* completion_context, uint32_t flags);
kernelemu::PreopStatus FileSystemControlPreOperation(kernelemu::CallbackData* data,
                                                     const kernelemu::RelatedObjects* objects,
                                                     void** completion_context);
kernelemu::PostopStatus FileSystemControlPostOperation(kernelemu::CallbackData* data,
                                                       const kernelemu::RelatedObjects* objects,
                                                       void* completion_context, uint32_t flags);
kernelemu::PreopStatus CleanupPreOperation(kernelemu::CallbackData* data,
                                           const kernelemu::RelatedObjects* objects,
                                           void** completion_context);
kernelemu::PostopStatus CleanupPostOperation(kernelemu::CallbackData* data,
                                             const kernelemu::RelatedObjects* objects,
                                             void* completion_context, uint32_t flags);

}  // namespace windriver
