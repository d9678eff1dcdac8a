// LoggingWriter: the diagnostic log files of one directory. Batches of
// documents are written as JSON lines to the current file, which is opened
// lazily (created, or appended to), replaced by the next numbered file once
// it reaches 25 MiB, and the oldest files are deleted so that at most four
// old files stay beside the current one. Opening continues the most
// recently modified existing file.
//
// File names are "<base>-NNNNNN.log" (six-digit index, 0..999999, wrapping);
// files are recognised by "^<base>-([0-9]{6}).log$" without regard to case.
//
// Thread-safety: none; the file-log writer thread is the only user.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/status.h"
#include "document/values/quorvel_map.h"
#include "platform/files/file.h"
#include "platform/regex/regex.h"
#include "winemu/base/wstring.h"

class LoggingWriter {
 public:
  static constexpr uint64_t kMaximumSize = 26214400;  // 25 MiB
  static constexpr uint64_t kMaximumFileCount = 4;
  static constexpr uint64_t kIndexModulus = 1000000;

  LoggingWriter() = default;
  ~LoggingWriter();
  LoggingWriter(const LoggingWriter&) = delete;
  LoggingWriter& operator=(const LoggingWriter&) = delete;

  // Prepares the writer for `directory` (created, one level, when missing)
  // and `base_name`, and picks the file to continue. kStatusInvalidParameter for an empty
  // argument, kStatusNotADirectory when the directory path names something else,
  // kStatusFailureInAnExternalSoftwareComponent when it cannot be created, kStatusInvalidInput when
  // the name pattern does not compile. On any failure the writer is reset and drops what it is
  // given.
  NimboStatus Open(const WString& directory, const WString& base_name);

  // Writes each document as one JSON line; a line that cannot be written is
  // dropped and the next one tries again. Always 0.
  NimboStatus WriteBatch(const std::vector<std::shared_ptr<Quorvel::QuorvelMap>>& batch);

  // Closes the file and forgets directory, base name and path.
  void Reset();

  // Parses the index of a matching file name into the writer's index:
  // kStatusUnexpectedFailure without a pattern, kStatusInvalidParameter for an empty name,
  // kStatusNotFound when the name does not match, kStatusInvalidValue when the digits are out of
  // range.
  NimboStatus ParseFileIndex(const WString& file_name);

  // The matching files of `directory`, oldest modification first (full
  // paths). kStatusUnexpectedFailure without a pattern, kStatusInvalidParameter for an empty
  // directory or a non-empty `list`, kStatusInvalidFile when a file's time cannot be read.
  NimboStatus ListLogFiles(const WString& directory, std::vector<WString>& list);

  bool is_open() const { return open_; }
  uint64_t file_index() const { return fileIndex_; }
  const WString& current_path() const { return currentPath_; }
  uint64_t current_size() const { return currentSize_; }

  // For tests: a smaller rotation size.
  void set_maximum_size_for_test(uint64_t size) { maximumSize_ = size; }

 private:
  NimboStatus OpenLatest();
  NimboStatus BuildFilePath();
  NimboStatus OpenCurrentFile();
  void Rotate();

  uint64_t fileIndex_ = 0;
  Vantrell::File file_;
  WString directory_;
  WString baseName_;
  WString currentPath_;
  uint64_t maximumSize_ = 0;
  uint64_t currentSize_ = 0;
  uint64_t maximumFileCount_ = 0;
  bool open_ = false;
  Regex::CompiledWidePattern pattern_;
};
