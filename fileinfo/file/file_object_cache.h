// FileObjectCache: the file object the in-memory file-object cache hands
// out. It loads like a plain FileObject, serialises whole loads of one
// object, and around each load restores facts from, and writes them back to,
// the file-information database (FileCache). While that is closed, both
// database steps answer kStatusShuttingDown and the object behaves as a plain
// file object: they only save work and never fail a load. Digests, the
// import hash, version strings and trusted signature results survive
// restarts; the PE object and .NET facts are always recomputed.
// Created by FileObjectInMemoryCache::GetFileObject only.
// Thread-safety: any thread; `loadMutex` orders loads of one object, the
// base object's lock guards its facts, and the two are never held around
// database access together.
#pragma once

#include <memory>

#include "core/sync/mutex.h"
#include "fileinfo/file/file_object.h"

class FileObjectCache : public FileObject {
 public:
  explicit FileObjectCache(const WString& path) : FileObject(path) {}
  ~FileObjectCache() override = default;

  NimboStatus SetHashes(const FileHashes& digests) override;
  NimboStatus Load(FileInfoKinds kinds, const winemu::FILETIME* expected_write_time,
                   std::shared_ptr<Buffer> contents,
                   const winemu::FILETIME* contents_write_time) override;

  // Drops the PE information object, so a later load for it parses again
  // (the malware-scoring feature has saved what it needed from it).
  void ForgetPeInfo();

 private:
  // The facts of the file's database row into the object, when the row is
  // fresh for the file version meant.
  NimboStatus LoadFromCache(const winemu::FILETIME* contents_write_time);
  // The object's facts into the file's database row.
  NimboStatus SaveToCache();

  Mutex::MutexLock loadMutex;
};
