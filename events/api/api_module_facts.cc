#include "events/api/api_module_facts.h"

#include <memory>
#include <utility>

#include "fileinfo/file/file_object.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "winemu/files/file_api.h"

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

namespace {

// The file object of `path` and the write time of the file it stands for,
// from one status query of the path: a file or directory that is there
// needs no separate existence test, and the object's facts are kept only
// when they belong to that write time (the load looks again when they do
// not). A link, or a path the query cannot answer, takes the ordinary test
// of the cache, which follows links.
bool CurrentFileObject(const WString& path, std::shared_ptr<FileObject>& file,
                       winemu::FILETIME& write_time, bool& have_write_time) {
  bool link = false;
  have_write_time =
      !path.empty() && winemu::GetLastWriteTimeNoFollowW(path.c_str(), &write_time, &link) && !link;
  const uint32_t flags = have_write_time ? FileObjectInMemoryCache::kSkipExistenceTest : 0;
  return FileObjectInMemoryCache::GetFileObject(path, file, flags) == kStatusSuccess &&
         file != nullptr;
}

}  // namespace

bool Read(const WString& path, std::string& sha256, std::vector<SignatureNested>& signatures) {
  std::shared_ptr<FileObject> file;
  winemu::FILETIME write_time;
  bool have_write_time = false;
  if (!CurrentFileObject(path, file, write_time, have_write_time)) return false;
  FileInformation information;
  // Whatever the load could not find stays absent: the status says no more.
  (void)file->GetInformation(FileInfoKinds::Sha256 | FileInfoKinds::Signature, information, false,
                             have_write_time ? &write_time : nullptr);
  if (information.hashes && !information.hashes->sha256.empty()) {
    sha256 = information.hashes->sha256;
  }
  signatures = SignatureList(information.signature ? *information.signature : SignatureInfo());
  return true;
}

}  // namespace ApiModuleFacts
