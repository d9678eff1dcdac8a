// FileClassifier::ScoreFile: the score of one file with a loaded malware
// model. The features come from the file cache's feature row of the path
// when it still fits the file (same last-write time) and the model (same
// feature key, as many values as the evaluator takes); otherwise they are
// extracted from the given contents or, without contents, from the file,
// and stored as the path's row for the next time. The classification of a
// file (and so the file-score thread and the execution pre-callback) calls
// it; the threshold is the caller's to apply.
// Thread-safety: any thread; the model is shared read-only and the row
// store runs under the file cache's own lock.
#pragma once

#include <memory>

#include "core/status.h"
#include "core/time/platform_time.h"
#include "document/buffer.h"
#include "protections/filescore/model/malware_model.h"
#include "winemu/base/wstring.h"

namespace FileClassifier {

// 0 with the score and the model's identifier, version and artifacts hash in
// `out`; kStatusInvalidFile for contents that are no PE image or, without
// contents, a path that names no PE file; kStatusInvalidOrUnpermittedStateEncountered
// for a model without an evaluator; else the status of the feature
// extraction or of the scoring. A failing row store is not an error.
NimboStatus ScoreFile(const FileScore::MalwareModel& model, const std::shared_ptr<Buffer>& contents,
                      const WString& path, const FileTimeRecord& last_write_time,
                      FileScore::ScoreRecord& out);

}  // namespace FileClassifier
