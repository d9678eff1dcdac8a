// The host metadata record's host-isolation-supported flag: the metadata
// thread finds out on its first pass whether this host can be isolated and
// sets the flag then (it is never cleared); the host isolation section reader
// reads no isolation settings while the flag is false.
//
// Until the metadata thread runs, the flag stays false, so isolation is
// answered as unsupported rather than pretended to work.
//
// Thread-safety: the flag is guarded by the record's reader/writer lock: the
// setter takes it exclusively, the getter shared; any thread may call either.
#pragma once

namespace MetadataThread {

// Marks host isolation as supported (the metadata thread's first pass).
void SetHostIsolationSupported();
// Whether the metadata thread found host isolation supported.
bool IsHostIsolationSupported();
// Back to the state before the first pass; for tests only.
void ResetHostIsolationSupportedForTest();

}  // namespace MetadataThread
