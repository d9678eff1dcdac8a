#include "fileinfo/signature/signature_ea.h"

#include "core/logging/logging.h"
#include "document/buffer.h"
#include "document/text/text_conversion.h"

namespace Authenticode {

NimboStatus SignaturesFromEaRecord(const FileCacheEa::EntryData& record,
                                   std::vector<SignatureEntry>& signatures) {
  if (!record.signers.has_value()) return TK_FAIL(kStatusInvalidValue);
  std::vector<SignatureEntry> built;
  built.reserve(record.signers->size());
  for (const FileCacheEa::SignerRecord& signer : *record.signers) {
    SignatureEntry entry;
    entry.signer.subjectName = signer.name;
    if (signer.thumbprint.has_value()) {
      std::string hex;
      const NimboStatus converted =
          StringLib::BytesToHex(signer.thumbprint->data(), signer.thumbprint->size(), hex);
      if (converted == kStatusSuccess) {
        entry.signer.thumbprint = std::move(hex);
      } else {
        TK_TRACE_CLEANUP(converted);
      }
    } else {
      TK_TRACE_CLEANUP(kStatusInvalidValue);
    }
    entry.hasSigner = true;
    SetStatus(entry, signer.status);
    built.push_back(std::move(entry));
  }
  signatures = std::move(built);
  return kStatusSuccess;
}

NimboStatus SignaturesToEaRecord(const std::vector<SignatureEntry>& signatures,
                                 FileCacheEa::EntryData& record) {
  std::vector<FileCacheEa::SignerRecord> signers;
  signers.reserve(signatures.size());
  for (const SignatureEntry& entry : signatures) {
    FileCacheEa::SignerRecord signer;
    signer.name = entry.signer.subjectName;
    Buffer bytes;
    const NimboStatus converted = StringLib::HexToBytes(entry.signer.thumbprint, bytes);
    if (converted == kStatusSuccess) {
      signer.thumbprint = FileCacheEa::Bytes(bytes.Data(), bytes.Data() + bytes.Size());
    } else {
      TK_TRACE_CLEANUP(converted);
    }
    signer.status = entry.statusCode;
    signers.push_back(std::move(signer));
  }
  record.signers = std::move(signers);
  return kStatusSuccess;
}

}  // namespace Authenticode
