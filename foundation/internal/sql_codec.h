// SqlCodec: the database encryption of the SQLite layer, on the codec of
// SQLCipher (the SQLite library every program links, see
// cmake/TarnvikSqlite.cmake). A keyed database is encrypted page by page
// (the whole file, its header included, so that nothing of it reads as
// SQLite); a database opened without a key is a plain SQLite file.
// SimpleSql::Open hands the key to KeyDatabase (the default key call of
// SqlSettings) and encrypts a plain file that an earlier start left behind
// with EncryptPlainDatabase.
// Keys are never logged, traced or put into the text of a statement.
// Log lines and traces are written under the unit name "SimpleSql".
// Thread-safety: no state of their own; a connection is used by one thread
// at a time (its SimpleSql's lock sees to that).
#pragma once

#include <string>

#include "core/status.h"

struct sqlite3;

namespace SqlCodec {

// Keys the attached database `database_name` of an open connection with the
// `key_length` bytes at `key` and reads its schema, so that a key that
// does not open the file is found here and not at the first statement
// (SQLCipher itself reads nothing when it is given the key). An empty key
// keys nothing and gives 0. kStatusDecryptionFailed when the file cannot be
// read with the key: another key, a plain database or no database at all
// (the three look alike to the codec);
// kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted when the key opens
// the file but its schema is damaged; kStatusInvalidParameter for a null
// handle, name or key; the mapped status of another SQLite failure.
NimboStatus KeyDatabase(sqlite3* db, const char* database_name, const void* key, int key_length);

// Whether the file at the Linux path begins with the header of a plain
// SQLite database ("SQLite format 3" and a zero byte). False for a missing
// or shorter file.
bool IsPlainDatabase(const std::string& linux_path);

// Encrypts the plain database at the Linux path in place with `key`: its
// contents are exported into a new keyed file beside it ("-encrypting"),
// which is read back with the key and then renamed over the plain file.
// Either the file is the encrypted copy afterwards or it is left as it was.
// kStatusSQLiteDatabaseCallReturnedSQLITENOTADBCorrupted when the plain file
// fails its integrity check (a damaged file, not a key matter);
// kStatusSQLiteDatabaseIsBusy when another connection keeps its
// write-ahead log; kStatusExternalFailure when a file cannot be made,
// removed or renamed; the mapped status of a failed statement.
NimboStatus EncryptPlainDatabase(const std::string& linux_path, const std::string& key);

}  // namespace SqlCodec
