// EventsCache::AddProcessImageFacts: fills a new process's event with the
// user facts of its token (unless it has its user already) and the facts
// of its image file (digests as the hash options ask, the import hash, the
// original file name from the version information, the code-signature
// fields and the signer list).
// Called by the process event source and the kernel-message builders,
// including the start-up report of running processes.
// Thread-safety: any thread; the record's own lock guards its fields.
#pragma once

#include <cstdint>
#include <memory>

#include "eventlib/process_event.h"
#include "events/state/events_plugin_state.h"
#include "events/state/image_information.h"
#include "platform/process/process_info.h"
#include "winemu/base/wstring.h"

namespace EventsCache {

// The image facts this program reads itself: the digests asked for, from the file opened for
// reading and hashed whole (the file's attribute cache is neither read nor
// written, so the host's executables stay as they are). The digests of the
// last 1024 images are kept while each file keeps its size, last-write time
// and file id, so the processes of one program read it once. An executable of
// this platform carries no code signature the program can check, nor an
// import table or version resource: those parts stay absent. 0, or the
// failure of the open or the hashing.
[[nodiscard]] NimboStatus ReadImageFileInformation(const WString& path, uint32_t kinds,
                                                   Events::ImageInformation& out);

// The image facts from the file objects (the reader the events feature
// installs): the shared file object of the path from the
// in-memory file-object cache, loaded for the kinds asked for (digests,
// import hash, version strings, code signature) and restored from or saved
// to "cache.db" while the file cache feature runs. An image of another
// format gives its digests alone: it has no import table, version strings
// or code signature to verify, so those parts stay absent. Before the object cache exists (the file
// cache feature not started) the digests come from
// ReadImageFileInformation. 0 when some asked part could be filled (or
// none was asked), otherwise the failure of the lookup or of the load.
[[nodiscard]] NimboStatus ReadImageFileObjectInformation(const WString& path, uint32_t kinds,
                                                         Events::ImageInformation& out);

// The two readers above as the plugin state's `imageFacts`: the one the
// events feature installs (file objects), and the plain file reader that
// live tests and benchmarks use where no file cache runs.
std::shared_ptr<const Events::ImageFacts> FileObjectImageFacts();
std::shared_ptr<const Events::ImageFacts> FileImageFacts();

// The user of the process's token (SID, domain, account), when it can be
// read. With `named`, the record of a process that may have ended (its
// end), the user is that of the live process at `pid` only when it is the
// process `named` names (same start key, else same creation time): a pid
// alone names no process, and one that ended may have been given to
// another. A `named` without either names none, and no user is taken.
void AddProcessUserFacts(ProcessEvent* event, uint32_t pid, PlatformProcesses::CachePtr processes,
                         const ProcessEvent* named = nullptr);

// A missing record traces kStatusUnexpectedFailure; facts that cannot be read are left unset.
// `named` as for AddProcessUserFacts.
void AddProcessImageFacts(Events::EventsPluginState& state, ProcessEvent* event,
                          const WString& image_path, uint32_t pid,
                          PlatformProcesses::CachePtr processes,
                          const ProcessEvent* named = nullptr);

// The code-signature fields of any event (ProcessSignature, its signer,
// status, thumbprint, trusted and exists) from a signature record.
void SetSignatureFields(Event* event, const SignatureInfo& signature);
// The same from the signature of the event's ProcessPath image, when the
// image facts can be read; otherwise the event is left as it was.
void SetProcessSignatureFields(Events::EventsPluginState& state, Event* event);

}  // namespace EventsCache
