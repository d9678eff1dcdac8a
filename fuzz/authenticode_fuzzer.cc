// Fuzz target of the code-signature reading: the input is a file's bytes.
// The trust provider verifies it as a signed image (the primary signature
// and the first nested one) and its state is walked into entries; the same
// bytes are decoded as publisher information (SpcSpOpusInfo) and looked at
// for a security directory. Nothing may read outside the input, every
// provider state is closed, and a decoded record points into its buffer.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "fileinfo/signature/embedded_signature.h"
#include "fuzz_support.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/trust/wintrust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = tkfuzz::ScratchSandbox();
  const std::string file = root + "/input.dll";
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  const WString path = winemu::DrivePathOfLinuxPath(file);
  const int64_t open = winemu::OpenTrustStatesForTesting();
  (void)Authenticode::MayHaveEmbeddedSignature(path);
  uint32_t first = 0;
  std::vector<SignatureEntry> entries;
  (void)Authenticode::VerifyEmbeddedSignatures(path, first, entries);
  for (const SignatureEntry& entry : entries) {
    tkfuzz::Check(entry.signer.thumbprint.size() == 64);
    tkfuzz::Check(entry.signer.serialNumber.size() % 3 == 0);
  }
  tkfuzz::Check(winemu::OpenTrustStatesForTesting() == open);

  const std::vector<uint8_t> bytes(data, data + size);
  winemu::DWORD needed = 0;
  if (winemu::CryptDecodeObject(winemu::X509_ASN_ENCODING, winemu::SPC_SP_OPUS_INFO_OBJID,
                                bytes.data(), static_cast<winemu::DWORD>(bytes.size()), 0, nullptr,
                                &needed)) {
    std::vector<uint64_t> buffer(needed / 8 + 1);
    winemu::DWORD got = needed;
    tkfuzz::Check(winemu::CryptDecodeObject(
        winemu::X509_ASN_ENCODING, winemu::SPC_SP_OPUS_INFO_OBJID, bytes.data(),
        static_cast<winemu::DWORD>(bytes.size()), 0, buffer.data(), &got));
    const auto* begin = reinterpret_cast<const char*>(buffer.data());
    const auto* info = reinterpret_cast<const winemu::SPC_SP_OPUS_INFO*>(begin);
    for (const void* p : {static_cast<const void*>(info->pwszProgramName),
                          static_cast<const void*>(info->pMoreInfo),
                          static_cast<const void*>(info->pPublisherInfo)}) {
      const auto* at = static_cast<const char*>(p);
      tkfuzz::Check(p == nullptr || (at >= begin && at < begin + needed));
    }
  }
  return 0;
}
