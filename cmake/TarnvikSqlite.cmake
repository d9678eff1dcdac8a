# Tarnvik::SQLite: the one SQLite library of every program, SQLCipher's build
# of it (Debian's libsqlcipher), whose codec encrypts the file-information
# database. The Windows layer's registry store, the key metadata store of the
# registry rollback and the storage layer share one process, so they all link
# this target and none the system's libsqlite3: two copies of SQLite in one
# process would each keep their own locks and file-descriptor tables for the
# same files. The registry stores open their databases without a key, which
# leaves them plain SQLite files.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET GLOBAL sqlcipher)
add_library(Tarnvik::SQLite INTERFACE IMPORTED GLOBAL)
target_link_libraries(Tarnvik::SQLite INTERFACE PkgConfig::SQLCIPHER)
# The header declares the key calls only with the codec switched on.
target_compile_definitions(Tarnvik::SQLite INTERFACE SQLITE_HAS_CODEC)
