// A real NTFS file system in a regular file, made and filled by the
// ntfs-3g command-line tools without mounting it (mkntfs, ntfscp,
// ntfsinfo), for the tests of the MFT reader. The tools come with the
// Debian package ntfs-3g (scripts/setup.sh installs it); when they are
// missing every call says so. Each image lives where its test puts it (the
// test's own temporary directory). Thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tktest {

class NtfsImage {
 public:
  // Each call returns "" on success, else what went wrong (the tool's
  // output included), for the test's assertion message.

  // Makes a fresh image of `size_bytes` at `path` (mkntfs -F -Q).
  std::string Make(const std::string& path, uint64_t size_bytes);
  // Copies a Linux file into the image (ntfscp): as the file at
  // `ntfs_path` ("/name"; the directory must exist), or, with
  // `attribute_type`, into that attribute of the existing file (named
  // `attribute_name` when not empty; a missing one is added). Writing the
  // unnamed $FILE_NAME (0x30) or $STANDARD_INFORMATION (0x10) replaces its
  // value.
  std::string Copy(const std::string& source, const std::string& ntfs_path,
                   uint32_t attribute_type = 0, const std::string& attribute_name = "");
  // The MFT record number and sequence number of a file (ntfsinfo -F).
  std::string Lookup(const std::string& ntfs_path, uint64_t* record, uint16_t* sequence);
  // The sequence number of record `record`, and the offset of its first
  // attribute (ntfsinfo -i).
  std::string LookupRecord(uint64_t record, uint16_t* sequence, uint32_t* first_attribute);
  // What ntfsinfo prints about a record.
  std::string DumpRecord(uint64_t record, std::string* output);
  // Overwrites `length` bytes at `offset` of MFT record `record` in the
  // image, as a damaged disk or a hand edit would. The bytes must lie
  // outside the update sequence positions (the last two bytes of each 512).
  // The $MFT of an image this class made is one run from its start.
  std::string PatchRecord(uint64_t record, uint32_t offset, const void* bytes, uint32_t length);

  // Replaces record `record` with `bytes` (the record's size, as a reader
  // sees it after the fixups), protecting it with a fresh update sequence
  // number the way NTFS writes records: the header's update sequence
  // array (offset and count taken from `bytes`) gets the last two bytes of
  // each 512, which then hold the number.
  std::string WriteRecord(uint64_t record, std::string bytes);
  // The offset in record `record` of its attribute of `type` named
  // `name` (UTF-16 code units as ASCII; empty: unnamed), by a walk of the
  // record as it lies in the image.
  std::string FindAttribute(uint64_t record, uint32_t type, const std::string& name,
                            uint32_t* offset);

  const std::string& path() const { return path_; }

 private:
  // The byte offset of record `record` in the image and the record size.
  std::string Locate(uint64_t record, uint64_t* at, uint64_t* size);

  std::string path_;
};

// Runs a program of the ntfs-3g package with `args`, its output (standard
// output and error) into *output. "" when it ran and exited with 0. A tool
// that could not lock its image because another program holds a lock on it
// (the share-mode locks of a handle an agent on this host opened to read
// the file just written) runs again once that lock is gone, within 30 s.
std::string RunNtfsTool(const std::string& program, const std::vector<std::string>& args,
                        std::string* output);
// The tools run so far by this process (each attempt counted).
uint64_t NtfsToolRunsForTesting();

}  // namespace tktest
