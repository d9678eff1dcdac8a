/*
 * Brings the two kinds of verification together into one verdict for a file. VerifyFileSignature
 * tries what the file's cached attribute record already holds, then the embedded signatures, then
 * the catalogs by SHA-256 and by the default algorithm, and stops at the first source that gives a
 * status other than TRUST_E_NOSIGNATURE. What it learns goes back into the record for the next
 * run. EnsureEmbeddedSignatureVerified wraps this for a SignatureInfo, which it fills once and
 * then leaves alone.
 */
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

// A path that cannot be mapped to Linux, or whose lookup reports an error, counts as missing.
bool PathExists(const WString& path) {
  std::string linux;
  if (!winemu::DosPathToLinux(path, &linux)) return false;
  std::error_code ec;
  return std::filesystem::exists(linux, ec) && !ec;
}

}  // namespace

NimboStatus VerifyFileSignature(const WString& path, WString& catalog_path,
                                std::vector<SignatureEntry>& signatures,
                                std::vector<uint8_t>& catalog_hash_sha256,
                                std::vector<uint8_t>& catalog_hash_default) {
  catalog_path.clear();
  if (!PathExists(path) || !signatures.empty()) return TK_FAIL(kStatusInvalidParameter);
  uint32_t status = TRUST_E_NOSIGNATURE;
  bool tried_sha256 = false;
  bool tried_default = false;
  bool write_back = false;
  FileCacheEa::Entry record;
  bool loaded = false;
  // A caller that brings a SHA-256 hash skips the record altogether. `loaded` then stays false, so
  // nothing is written back either.
  if (catalog_hash_sha256.empty()) {
    // A file without an attribute yet (kStatusNotFound) is loaded as an
    // empty record, so that its first verification stores what it learns.
    const NimboStatus read = FileCacheEa::ReadForPath(record, path, true);
    loaded = read == kStatusSuccess || (read == kStatusNotFound && record.path == path);
  }
  if (loaded) {
    std::vector<SignatureEntry> stored;
    // Stored signatures settle the matter without any verification; an empty or unreadable list
    // falls through to the hashes.
    if (SignaturesFromEaRecord(record.data, stored) == kStatusSuccess && !stored.empty()) {
      signatures = std::move(stored);
      return kStatusSuccess;
    }
    if (record.data.catalogSha256.has_value() && !record.data.catalogSha256->empty()) {
      catalog_hash_sha256 = *record.data.catalogSha256;
      TK_RETURN_IF_ERROR(VerifyCatalogSignature(path, catalog_path, u"SHA256", status,
                                                catalog_hash_sha256, signatures));
      if (status != TRUST_E_NOSIGNATURE) return kStatusSuccess;
      // The flags keep the catalog search further down from repeating a lookup that has just found
      // nothing.
      tried_sha256 = true;
    }
    if (record.data.catalogSha1.has_value() && !record.data.catalogSha1->empty()) {
      catalog_hash_default = *record.data.catalogSha1;
      TK_RETURN_IF_ERROR(VerifyCatalogSignature(path, catalog_path, nullptr, status,
                                                catalog_hash_default, signatures));
      if (status != TRUST_E_NOSIGNATURE) return kStatusSuccess;
      tried_default = true;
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
    write_back = true;
  } else if (status != TRUST_E_NOSIGNATURE) {
    // An embedded signature that fails verification is the final answer: no catalog is asked, and
    // nothing is stored.
    return kStatusSuccess;
  } else {
    if (!tried_sha256) {
      TK_RETURN_IF_ERROR(VerifyCatalogSignature(path, catalog_path, u"SHA256", status,
                                                catalog_hash_sha256, signatures));
      // The hash is kept even when no catalog lists it, so a later run can search again without
      // computing it.
      record.data.catalogSha256 = catalog_hash_sha256;
      write_back = true;
      if (status != TRUST_E_NOSIGNATURE) {
        // This return bypasses the write at the end, so the record has to be stored here.
        if (loaded) (void)FileCacheEa::Write(record, nullptr, 0);
        return kStatusSuccess;
      }
    }
    if (!tried_default) {
      result = VerifyCatalogSignature(path, catalog_path, nullptr, status, catalog_hash_default,
                                      signatures);
      if (result == kStatusSuccess) {
        record.data.catalogSha1 = catalog_hash_default;
        write_back = true;
      } else {
        // The failure is returned only after the write below, so a SHA-256 hash learned above is
        // not lost with it.
        TK_TRACE_CLEANUP(result);
      }
    }
  }
  if (write_back && loaded) (void)FileCacheEa::Write(record, nullptr, 0);
  return result;
}

NimboStatus EnsureEmbeddedSignatureVerified(SignatureInfo& info) {
  // Verified once, the object is not checked again; only an old failure text is cleared.
  if (info.isVerified) {
    info.statusText.clear();
    return kStatusSuccess;
  }
  if (info.path.empty()) {
    info.statusText = SignatureInfo::FailureStatusText(kStatusInvalidOrUnpermittedStateEncountered);
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  // Works on copies, so a failed verification changes nothing in `info` but its status text.
  std::vector<uint8_t> sha256 = info.catalogHashSha256;
  std::vector<uint8_t> by_default = info.catalogHashDefault;
  WString catalog_path;
  std::vector<SignatureEntry> signatures;
  const NimboStatus result =
      VerifyFileSignature(info.path, catalog_path, signatures, sha256, by_default);
  if (result != kStatusSuccess) {
    info.statusText = SignatureInfo::FailureStatusText(result);
    return TK_FAIL(result);
  }
  info.isVerified = true;
  // Must be read before catalog_path is moved from below. A catalog path, even with a failing
  // verdict, marks the file as catalog signed, and its entries then do not count as embedded.
  info.isCatalogSigned = !catalog_path.empty();
  info.hasEmbeddedSignature = catalog_path.empty() && !signatures.empty();
  info.catalogPath = std::move(catalog_path);
  info.catalogHashSha256 = std::move(sha256);
  info.catalogHashDefault = std::move(by_default);
  info.isTrusted = false;
  for (const SignatureEntry& entry : signatures) {
    if (entry.hasSigner && entry.statusName == kSignatureTrustedStatusName) info.isTrusted = true;
  }
  info.signatures = std::move(signatures);
  info.statusText.clear();
  return kStatusSuccess;
}

}  // namespace Authenticode
