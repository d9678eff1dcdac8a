// Fuzz target of the host's injection frames: the first byte picks the
// frame kind (modulo 11), the rest is its payload. A decoder never reads past the
// payload, and what it accepts encodes again into a payload that decodes
// to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Kernel/DriverHost/files/file_road.h"
#include "Kernel/DriverHost/injection/injection_frames.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename Request, typename Decode, typename Encode>
void RoundTrip(const uint8_t* data, size_t size, Decode decode, Encode encode) {
  Request request;
  std::string error;
  if (!decode(data, size, &request, &error)) {
    Check(!error.empty());
    return;
  }
  const std::vector<uint8_t> again = encode(request);
  Request second;
  Check(decode(again.data(), again.size(), &second, &error));
  Check(encode(second) == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 11;
  const uint8_t* payload = data + 1;
  const size_t length = size - 1;
  using namespace driverhost;
  switch (kind) {
    case 0:
      RoundTrip<ThreadCreateRequest>(payload, length, DecodeThreadCreate, EncodeThreadCreate);
      break;
    case 1:
      RoundTrip<ImageLoadRequest>(payload, length, DecodeImageLoad, EncodeImageLoad);
      break;
    case 2:
      RoundTrip<PhysicalMemoryRequest>(payload, length, DecodePhysicalMemory, EncodePhysicalMemory);
      break;
    case 3:
      RoundTrip<OpenHandleRequest>(payload, length, DecodeOpenHandle, EncodeOpenHandle);
      break;
    case 4:
      RoundTrip<HandleRefRequest>(payload, length, DecodeHandleRef, EncodeHandleRef);
      break;
    case 5: {
      HandleOpenRequest request;
      std::string error;
      (void)DecodeHandleOpen(payload, length, &request, &error);
      ProcessCreateRequest create;
      (void)DecodeProcessCreate(payload, length, &create, &error);
      break;
    }
    case 6:
      RoundTrip<NetworkLayerRequest>(payload, length, DecodeNetworkLayer, EncodeNetworkLayer);
      break;
    case 7:
      RoundTrip<RawVolumeWriteRequest>(payload, length, DecodeRawVolumeWrite, EncodeRawVolumeWrite);
      break;
    case 8:
      RoundTrip<FileOperationRequest>(payload, length, DecodeFileOperation, EncodeFileOperation);
      break;
    case 9:
      RoundTrip<kernelemu::VolumeFacts>(payload, length, DecodeVolume, EncodeVolume);
      break;
    default: {
      std::string error;
      RegistryOperationRequest registry;
      (void)DecodeRegistryOperation(payload, length, &registry, &error);
      ProcessExitRequest exit;
      (void)DecodeProcessExit(payload, length, &exit, &error);
      break;
    }
  }
  return 0;
}
