#include "fileinfo/signature/file_signature.h"

#include <filesystem>

#include "core/logging/logging.h"
#include "document/text/string_lib.h"
#include "fileinfo/signature/catalog_signature.h"
#include "fileinfo/signature/embedded_signature.h"
#include "fileinfo/signature/signature_ea.h"
#include "platform/hashing/file_cache_ea.h"
#include "winemu/files/volumes/volumes.h"
#include "winemu/trust/wintrust.h"

namespace Authenticode {
namespace {

using winemu::TRUST_E_NOSIGNATURE;

bool PathExists(const WString& path) {
  std::string linux;
  if (!winemu::DosPathToLinux(path, &linux)) return false;
  std::error_code ec;
  return std::filesystem::exists(linux, ec) && !ec;
}

}  // namespace

NimboStatus VerifyFileSignature(const WString& path, WString& catalogPath,
                                std::vector<SignatureEntry>& signatures,
                                std::vector<uint8_t>& catalogHashSha256,
                                std::vector<uint8_t>& catalogHashDefault) {
  catalogPath.clear();
  if (!PathExists(path) || !signatures.empty()) return TK_FAIL(kStatusInvalidParameter);
  uint32_t status = TRUST_E_NOSIGNATURE;
  bool triedSha256 = false;
  bool triedDefault = false;
  bool writeBack = false;
  FileCacheEa::Entry record;
  bool loaded = false;
  if (catalogHashSha256.empty()) {
    // A file without an attribute yet (kStatusNotFound) is loaded as an
    // empty record, so that its first verification stores what it learns.
    const NimboStatus read = FileCacheEa::ReadForPath(record, path, true);
    loaded = read == kStatusSuccess || (read == kStatusNotFound && record.path == path);
  }
  if (loaded) {
    std::vector<SignatureEntry> stored;
    if (SignaturesFromEaRecord(record.data, stored) == kStatusSuccess && !stored.empty()) {
      signatures = std::move(stored);
      return kStatusSuccess;
    }
    if (record.data.catalogSha256.has_value() && !record.data.catalogSha256->empty()) {
      catalogHashSha256 = *record.data.catalogSha256;
      TK_RETURN_IF_ERROR(VerifyCatalogSignature(path, catalogPath, u"SHA256", status,
                                                catalogHashSha256, signatures));
      if (status != TRUST_E_NOSIGNATURE) return kStatusSuccess;
      triedSha256 = true;
    }
    if (record.data.catalogSha1.has_value() && !record.data.catalogSha1->empty()) {
      catalogHashDefault = *record.data.catalogSha1;
      TK_RETURN_IF_ERROR(VerifyCatalogSignature(path, catalogPath, nullptr, status,
                                                catalogHashDefault, signatures));
      if (status != TRUST_E_NOSIGNATURE) return kStatusSuccess;
      triedDefault = true;
    }
  }

  if (MayHaveEmbeddedSignature(path)) {
    TK_RETURN_IF_ERROR(VerifyEmbeddedSignatures(path, status, signatures));
  } else {
    status = TRUST_E_NOSIGNATURE;
  }
  NimboStatus result = kStatusSuccess;
  if (status == 0) {
    (void)SignaturesToEaRecord(signatures, record.data);
    writeBack = true;
  } else if (status != TRUST_E_NOSIGNATURE) {
    return kStatusSuccess;
  } else {
    if (!triedSha256) {
      TK_RETURN_IF_ERROR(VerifyCatalogSignature(path, catalogPath, u"SHA256", status,
                                                catalogHashSha256, signatures));
      record.data.catalogSha256 = catalogHashSha256;
      writeBack = true;
      if (status != TRUST_E_NOSIGNATURE) {
        if (loaded) (void)FileCacheEa::Write(record, nullptr, 0);
        return kStatusSuccess;
      }
    }
    if (!triedDefault) {
      result = VerifyCatalogSignature(path, catalogPath, nullptr, status, catalogHashDefault,
                                      signatures);
      if (result == kStatusSuccess) {
        record.data.catalogSha1 = catalogHashDefault;
        writeBack = true;
      } else {
        TK_TRACE_CLEANUP(result);
      }
    }
  }
  if (writeBack && loaded) (void)FileCacheEa::Write(record, nullptr, 0);
  return result;
}

NimboStatus EnsureEmbeddedSignatureVerified(SignatureInfo& info) {
  if (info.isVerified) {
    info.statusText.clear();
    return kStatusSuccess;
  }
  if (info.path.empty()) {
    info.statusText = SignatureInfo::FailureStatusText(kStatusInvalidOrUnpermittedStateEncountered);
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  std::vector<uint8_t> sha256 = info.catalogHashSha256;
  std::vector<uint8_t> byDefault = info.catalogHashDefault;
  WString catalogPath;
  std::vector<SignatureEntry> signatures;
  const NimboStatus result =
      VerifyFileSignature(info.path, catalogPath, signatures, sha256, byDefault);
  if (result != kStatusSuccess) {
    info.statusText = SignatureInfo::FailureStatusText(result);
    return TK_FAIL(result);
  }
  info.isVerified = true;
  info.isCatalogSigned = !catalogPath.empty();
  info.hasEmbeddedSignature = catalogPath.empty() && !signatures.empty();
  info.catalogPath = std::move(catalogPath);
  info.catalogHashSha256 = std::move(sha256);
  info.catalogHashDefault = std::move(byDefault);
  info.isTrusted = false;
  for (const SignatureEntry& entry : signatures) {
    if (entry.hasSigner && entry.statusName == kSignatureTrustedStatusName) info.isTrusted = true;
  }
  info.signatures = std::move(signatures);
  info.statusText.clear();
  return kStatusSuccess;
}

}  // namespace Authenticode
