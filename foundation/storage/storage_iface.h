// StorageIface: the interface of a small key/value store. Byte strings are
// addressed by a plugin (feature) name and a key, each entry carries an
// integer data type chosen by the caller, and the store limits the total of
// the bytes it holds. SQLiteStorage implements it over a SQLite table; the
// file-information cache reaches its key/value data only through it.
// Thread-safety: an implementation makes each operation one step for every
// user of the store (SQLiteStorage holds its connection's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/status.h"

// One entry as StorageIface::List reports it.
struct StorageEntry {
  std::string plugin;
  std::string key;
  int32_t dataType = 0;
};

class StorageIface {
 public:
  virtual ~StorageIface() = default;

  // Stores or replaces the entry of plugin and key with `length` bytes from
  // `data`. kStatusInvalidParameter for a null data pointer or an empty plugin or key;
  // kStatusTooBig "Too big" when the store's limit would be exceeded.
  [[nodiscard]] virtual NimboStatus Store(const std::string& plugin, const std::string& key,
                                          int32_t data_type, const void* data, size_t length) = 0;
  [[nodiscard]] virtual NimboStatus Store(const std::string& plugin, const std::string& key,
                                          int32_t data_type, const std::string& data) = 0;
  // Copies the entry's bytes into the caller's buffer; *length holds the
  // buffer's size on entry and the number of bytes copied on success. A
  // buffer that is too small gives kStatusTooBig with *length set to the size needed.
  // kStatusNotFound when there is no entry of that data type.
  [[nodiscard]] virtual NimboStatus Load(const std::string& plugin, const std::string& key,
                                         int32_t data_type, void* buffer, size_t* length) = 0;
  // The entry's bytes; kStatusNotFound when there is no entry of that data type.
  [[nodiscard]] virtual NimboStatus Load(const std::string& plugin, const std::string& key,
                                         int32_t data_type, std::string* data) = 0;
  // Removes the entry; kStatusNotFound when there is none.
  [[nodiscard]] virtual NimboStatus Delete(const std::string& plugin, const std::string& key) = 0;
  // True with the entry's data type in *type (when not null) when the entry
  // exists; false on any failure, *type untouched.
  virtual bool GetDataType(const std::string& plugin, const std::string& key, int32_t* type) = 0;
  // Every entry's plugin, key and data type.
  [[nodiscard]] virtual NimboStatus List(std::vector<StorageEntry>* entries) = 0;
  // The byte length of the entry's data; kStatusNotFound when there is no entry.
  [[nodiscard]] virtual NimboStatus GetDataSize(const std::string& plugin, const std::string& key,
                                                uint64_t* size) = 0;
  // The bytes in use; 0 on failure.
  virtual uint64_t GetUsedSize() = 0;
  // The limit of the bytes in use.
  virtual uint64_t GetMaxSize() = 0;
};
