#include "events/api/api_module_facts.h"

#include <memory>
#include <utility>

#include "fileinfo/file/file_object.h"
#include "fileinfo/file/file_object_memory_cache.h"

namespace ApiModuleFacts {

std::vector<SignatureNested> SignatureList(const SignatureInfo& signature) {
  std::vector<SignatureNested> list;
  for (const SignatureEntry& entry : signature.signatures) {
    SignatureNested nested;
    nested.SetSigner(entry.signer.subjectName);
    nested.SetStatus(entry.statusName);
    nested.SetExists(entry.hasSigner && !entry.signer.subjectName.empty());
    nested.SetTrusted(entry.hasSigner && entry.statusName == kSignatureTrustedStatusName);
    if (!entry.signer.thumbprint.empty()) nested.SetThumbprint(entry.signer.thumbprint);
    list.push_back(std::move(nested));
  }
  if (list.empty()) {
    SignatureNested unsigned_file;
    unsigned_file.SetExists(false);
    if (!signature.statusText.empty()) unsigned_file.SetStatus(signature.statusText);
    list.push_back(std::move(unsigned_file));
  }
  return list;
}

bool Read(const WString& path, std::string& sha256, std::vector<SignatureNested>& signatures) {
  std::shared_ptr<FileObject> file;
  if (FileObjectInMemoryCache::GetFileObject(path, file, 0) != kStatusSuccess || !file) {
    return false;
  }
  FileInformation information;
  // Whatever the load could not find stays absent: the status says no more.
  (void)file->GetInformation(FileInfoKinds::Sha256 | FileInfoKinds::Signature, information, false);
  if (information.hashes && !information.hashes->sha256.empty()) {
    sha256 = information.hashes->sha256;
  }
  signatures = SignatureList(information.signature ? *information.signature : SignatureInfo());
  return true;
}

}  // namespace ApiModuleFacts
