// Whether a set of decoded artifacts may be taken into use: the validators
// that features register with the policy manager accept the set (a
// feature's required artifacts are in it, its validator sees the whole set,
// a one-artifact validator accepts each artifact), and
// the kind's exception list (required) and trust list (optional) compile as
// filter lists. The full artifact hash tells consumers whether the
// artifacts they use changed; the install and upgrade commands ask whether
// the installed global artifacts stay.
// Thread-safety: no state of its own; any thread.
#pragma once

#include <string>
#include <vector>

#include "artifacts/artifact_identifiers.h"
#include "core/status.h"
#include "policy/interfaces/artifacts.h"

namespace Artifacts {

[[nodiscard]] NimboStatus ValidateArtifacts(const ArtifactContents& contents, uint32_t kind);
[[nodiscard]] NimboStatus ValidateFilterListArtifact(const ArtifactContents& contents,
                                                     const std::string& identifier, bool optional);
// The installed stable global artifacts verify with the built-in key,
// load and validate.
bool ShouldPreserveInstalledArtifacts();

}  // namespace Artifacts
