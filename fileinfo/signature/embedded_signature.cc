/*
 * Verifies the signatures inside a file through WinVerifyTrust, one index at a time.
 * VerifyEmbeddedSignatures drives the loop and learns from the first call how many nested
 * signatures follow. VerifyEmbeddedSignatureAt judges one of them and may complete its certificate
 * chain, in which case it asks the loop to verify the same index again. MayHaveEmbeddedSignature
 * is a separate, cheaper test on the first 4096 bytes that lets a caller skip the verification.
 */
#include "fileinfo/signature/embedded_signature.h"

#include <cstring>
#include <memory>

#include "core/logging/logging.h"
#include "fileinfo/signature/signature_caches.h"
#include "fileinfo/signature/signature_host.h"
#include "fileinfo/signature/signer_details.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "winemu/base/utf_codec.h"
#include "winemu/trust/wintrust.h"

namespace Authenticode {
namespace {

using namespace winemu;

constexpr size_t kHeaderBytes = 4096;

// Without a host the answer is false, so chains may then be fetched.
bool AvoidNetwork() {
  const std::shared_ptr<SignatureHost> host = GetSignatureHost();
  return host != nullptr && host->AvoidChainNetworkLookups();
}

// Reads little-endian order, as PE headers use, at any alignment: 80 00 00 00 gives 128.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool BuildCompleteChain(const CERT_CONTEXT* certificate) {
  return CertGetCertificateChain(certificate);
}

bool MayHaveEmbeddedSignature(const WString& path) {
  Vantrell::File file;
  if (PlatformFile::OpenForScan(file, path, false) != kStatusSuccess) {
    return true;
  }
  uint8_t header[kHeaderBytes];
  const int64_t read = file.Read(header, sizeof header, true);
  if (read < 0) {
    TK_TRACE_CLEANUP(kStatusFailedToReadFile);
    return true;
  }
  // A file that does not start as a PE image does (an ELF program, a
  // script) has nowhere to carry a signature: it is not read whole for one.
  if (read < 2 || header[0] != 'M' || header[1] != 'Z') return false;
  // An image shorter than the page is not parsed, so the offsets below only reach bytes that were
  // read.
  if (read != static_cast<int64_t>(sizeof header)) {
    TK_TRACE_CLEANUP(kStatusFailedToReadFile);
    return true;
  }
  const uint32_t nt = Le32(header + 60);
  // nt is compared with 4096 on its own first, because a value such as 0xFFFFFFFF would wrap
  // around in nt + 248 and pass. 248 is the length of the 32-bit NT headers, 24 + 224.
  if (nt == 0 || nt >= kHeaderBytes || nt + 248 >= kHeaderBytes) {
    TK_TRACE_CLEANUP(kStatusInvalidFile);
    return true;
  }
  const uint16_t machine = static_cast<uint16_t>(header[nt + 4] | (header[nt + 5] << 8));
  if (machine == 0x014C) {
    // The security directory is entry 4 of 8 bytes each: 24 for signature and file header, 96 for
    // the fields before the directories and 4 * 8 give 152 for the address, with the size 4 bytes
    // on.
    return Le32(header + nt + 152) != 0 && Le32(header + nt + 156) != 0;
  }
  if (machine == 0x8664 || machine == 0xAA64) {
    // The 64-bit optional header is 16 bytes longer, which moves the bound from 248 to 264 and the
    // entry from 152 to 168.
    if (nt + 264 >= kHeaderBytes) {
      TK_TRACE_CLEANUP(kStatusInvalidFile);
      return true;
    }
    return Le32(header + nt + 168) != 0 && Le32(header + nt + 172) != 0;
  }
  return true;
}

NimboStatus VerifyEmbeddedSignatureAt(const WString& path, uint32_t index,
                                      uint32_t& secondary_count, uint32_t& status,
                                      SignatureEntry& entry) {
  // Held open for the whole verification so the file cannot be replaced
  // under the provider, which opens it by path on its own.
  Vantrell::File file;
  TK_RETURN_IF_ERROR(PlatformFile::Open(file, false, path, FileAccessKind::Read, false,
                                        PlatformFile::DefaultShareMode, false));
  WINTRUST_FILE_INFO file_info{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_SIGNATURE_SETTINGS settings{};
  settings.cbStruct = sizeof(WINTRUST_SIGNATURE_SETTINGS);
  settings.dwIndex = index;
  settings.dwFlags = WSS_VERIFY_SPECIFIC | WSS_GET_SECONDARY_SIG_COUNT;
  WINTRUST_DATA request = MakeTrustRequest(WTD_CHOICE_FILE);
  request.pFile = &file_info;
  request.pSignatureSettings = &settings;
  TrustGuid action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  status = static_cast<uint32_t>(WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &request));
  if (status == TRUST_E_NOSIGNATURE) {
    // The provider state has to be closed on this path too. secondary_count keeps the caller's
    // value here.
    CloseTrustState(request);
    return kStatusSuccess;
  }
  secondary_count = settings.cSecondarySigs;
  auto refresh = [&](const CRYPT_PROVIDER_SGNR& signer,
                     const CertificateSummary& summary) -> NimboStatus {
    // Only an incomplete chain can be cured by fetching, and only if the host permits it.
    if (status != CERT_E_CHAINING || AvoidNetwork()) return kStatusSuccess;
    const ChainKey key{summary.serialNumber, summary.issuerName};
    ChainFetchFailureCache& failures = ChainFetchFailures();
    // One failed attempt serves for all files whose signer has the same serial number and issuer,
    // until the cache drops the key.
    if (failures.Contains(key)) {
      TK_LOG(kLogDebug, "No certificate chain for file: %ws", path.c_str());
      return kStatusSuccess;
    }
    const CRYPT_PROVIDER_CERT* certificate = WTHelperGetProvCertFromChain(&signer, 0);
    if (certificate != nullptr && BuildCompleteChain(certificate->pCert)) {
      // `status` was reached with the incomplete chain and is now out of date, so the caller has
      // to verify again.
      TK_TRACE_SET(kStatusProcessesMustContinue);
      return kStatusProcessesMustContinue;
    }
    TK_LOG(kLogDebug, "Unable to fetch certificate chain for file: %ws", path.c_str());
    (void)failures.Put(key, false);
    return kStatusSuccess;
  };
  NimboStatus result = WalkSigner(request.hWVTStateData, status, entry, refresh);
  // A verdict on some other index must not be reported as this one's.
  if (result == kStatusSuccess && index != 0 && settings.dwVerifiedSigIndex != index) {
    result = kStatusExternalFailure;
  }
  CloseTrustState(request);
  return result;
}

NimboStatus VerifyEmbeddedSignatures(const WString& path, uint32_t& first_status,
                                     std::vector<SignatureEntry>& signatures) {
  if (!signatures.empty()) return TK_FAIL(kStatusInvalidParameter);
  uint32_t count = 0;
  // count stays 0 until the first call fills it in: a file with one nested signature reports 1 and
  // gets a second round.
  for (uint32_t i = 0; i <= count; ++i) {
    SignatureEntry entry;
    uint32_t status = 0;
    NimboStatus result = VerifyEmbeddedSignatureAt(path, i, count, status, entry);
    // Retried once, into a fresh entry. A second request to continue is returned as a failure,
    // which keeps the loop finite.
    if (result == kStatusProcessesMustContinue) {
      entry = SignatureEntry();
      result = VerifyEmbeddedSignatureAt(path, i, count, status, entry);
    }
    if (result != kStatusSuccess) return TK_FAIL(result);
    if (i == 0) first_status = status;
    if (status == TRUST_E_NOSIGNATURE) return kStatusSuccess;
    signatures.push_back(std::move(entry));
  }
  return kStatusSuccess;
}

}  // namespace Authenticode
