// The access time of what this program reads. Its reads of a file (a scan,
// the file's digests, an image's parse, a copy) are not an access by the
// file's user, so they leave the file's access time as they found it: a
// file the agent quarantines and restores, or only scans, keeps the time its
// user last read it. Every open of an existing object in the file layer
// asks that of the kernel (O_NOATIME, which holds for reads and maps
// through the new description); code of this layer that opens a host file
// itself opens it through OpenKeepingAccessTime, or OpenAtKeepingAccessTime
// for a name in an open directory (the snapshot copy's walk, which reads
// every file and directory of a volume). Linux grants the flag
// only to the file's owner or to a holder of CAP_FOWNER (the service, as
// root); anyone else's open is made as asked, and its reads move the
// access time as the file system's mount options say.
// Thread-safety: no state.
#pragma once

namespace winemu {

// open(2) of the existing object at `linux_path` with `flags` (which must
// not create), asking for O_NOATIME where the caller may and without it
// where the kernel refuses that (EPERM); repeated when a signal interrupts
// it. The descriptor, or -1 with errno.
int OpenKeepingAccessTime(const char* linux_path, int flags);
// The same for `name` in the open directory `directory` (openat(2); AT_FDCWD
// for the working directory).
int OpenAtKeepingAccessTime(int directory, const char* name, int flags);

}  // namespace winemu
