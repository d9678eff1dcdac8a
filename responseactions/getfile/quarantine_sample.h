// Where get-file takes the original bytes of a quarantined file from: the
// program installs the quarantine store's samples while malware protection
// runs; without them every path is read as it stands.
// Thread-safety: the samples are swapped under a lock; an acquisition under
// way keeps the ones it took.
#pragma once

#include <memory>
#include <string>

#include "core/status.h"
#include "winemu/base/wstring.h"

namespace ResponseActions::GetFile {

// The quarantine store as get-file sees it, implemented once by the program.
// Called on get-file's job threads without any lock of the feature.
class QuarantineSamples {
 public:
  virtual ~QuarantineSamples() = default;
  // Writes the original bytes of the stored file `path` to the new file
  // `destination`; 0 with the path the item came from and its SHA-256
  // (hex). kStatusExistingEndpointFileIsFromUnknownPublisher (-51) when the
  // store does not know the path; any other failure means the store knows
  // it but could not extract it.
  virtual NimboStatus Extract(const WString& path, const WString& destination, WString& entry_path,
                              std::string& sha256) = 0;
};

// Installs (or, with null, removes) the samples; returns the previous ones.
std::shared_ptr<QuarantineSamples> SetQuarantineSamples(std::shared_ptr<QuarantineSamples> samples);
// The samples installed now (null: none).
std::shared_ptr<QuarantineSamples> CurrentQuarantineSamples();

}  // namespace ResponseActions::GetFile
