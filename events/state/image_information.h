// The file facts of a process image that the events feature asks the file
// information feature for (through Events::ImageFacts, events_hooks.h): the
// digests, the import hash, the version-information entries and the
// code-signature facts. Each part has its present flag.
// Thread-safety: a plain record.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/security/signature_info.h"
#include "winemu/base/wstring.h"

namespace Events {

// The kinds of facts asked for.
inline constexpr uint32_t kImageMd5 = 0x01;
inline constexpr uint32_t kImageSha1 = 0x02;
inline constexpr uint32_t kImageSha256 = 0x04;
inline constexpr uint32_t kImageImportHash = 0x08;
inline constexpr uint32_t kImageSignature = 0x10;
inline constexpr uint32_t kImageVersionInfo = 0x40;

struct ImageInformation {
  bool hashesPresent = false;
  std::string md5;  // lower-case hexadecimal texts
  std::string sha1;
  std::string sha256;
  bool importHashPresent = false;
  std::string importHash;
  bool versionInfoPresent = false;
  std::vector<std::pair<WString, WString>> versionInfo;  // name, value
  bool signaturePresent = false;
  SignatureInfo signature;
};

}  // namespace Events
