// The event categoriser: gives an event record the common-schema category,
// type and action lists, the outcome, the message and the document kind its
// output document carries, derived from the record's kind and opcode, and
// fills a few derived fields of the record's own class (file extensions,
// network type, protocol and transport, the DNS protocol, the registry
// hive, key, value and data). The enrichment step of each event source
// calls its kind's operation once, on the events queue thread, after the
// process facts have been copied in.
//
// Lists are extended at the front: a value the categoriser adds comes
// before the values the record's producer put there, so categorising a
// record twice adds every value a second time.
//
// Thread-safety: keeps no state. Each step goes through the record's own
// accessors, which take the record's field lock for that one access, so
// the sequence of steps is not atomic against other writers of the same
// record. A null record is traced ("Cleanup status") and left alone.
#pragma once

#include <cstdint>

#include "eventlib/api_event.h"
#include "eventlib/credential_access_event.h"
#include "eventlib/dns_event.h"
#include "eventlib/file_event.h"
#include "eventlib/image_load_event.h"
#include "eventlib/network_event.h"
#include "eventlib/process_event.h"
#include "eventlib/registry_event.h"
#include "eventlib/volume_device_event.h"
#include "winemu/base/wstring.h"

namespace EventUpdater {

// The unit name of the categoriser's log lines.
inline constexpr char kUnit[] = "EventUpdater";

// Document kinds the categoriser stores (the output configuration maps each
// to its data set).
inline constexpr int32_t kDocTypeFile = 2;
inline constexpr int32_t kDocTypeLibrary = 3;
inline constexpr int32_t kDocTypeNetwork = 4;
inline constexpr int32_t kDocTypeProcess = 5;
inline constexpr int32_t kDocTypeRegistry = 6;
inline constexpr int32_t kDocTypeApi = 9;
inline constexpr int32_t kDocTypeDevice = 16;

void UpdateFileEvent(FileEvent* event);
void UpdateNetworkEvent(NetworkEvent* event);
void UpdateProcessEvent(ProcessEvent* event);
void UpdateVolumeDeviceEvent(VolumeDeviceEvent* event);
void UpdateDnsEvent(DnsEvent* event);
// An API record is expected to carry "api" first in its category list
// (every builder of API records puts it there); one whose list is empty
// gets "api" from here before "intrusion_detection" is placed behind it.
void UpdateApiEvent(ApiEvent* event);
void UpdateImageLoadEvent(ImageLoadEvent* event);
void UpdateCredentialAccessEvent(CredentialAccessEvent* event);
// Also turns the driver's key path into the hive form and the raw value
// data into the type name and the data strings or Base64 bytes.
void UpdateRegistryEvent(RegistryEvent* event);

// The kernel's object-manager prefixes of the three registry hives, as the
// driver reports key paths, and the hive names that replace them.
inline const WString MachineHivePrefix = u"\\REGISTRY\\MACHINE\\";
inline const WString UserHivePrefix = u"\\REGISTRY\\USER\\";
inline const WString ApplicationHivePrefix = u"\\REGISTRY\\A\\";

// The name of a process record's opcode: "creation" (1) to "load_module"
// (17); "unknown" for a record without an opcode, and for an opcode outside
// 1..17 (logged at error level). A null record gives "unknown". The text is
// a constant.
const char* GetProcessOpcodeName(const ProcessEvent* event);

// The extension of the file-name part of a path, with its leading dot
// ("." for a name that ends in a dot, empty for none): the name is the
// text after the last "\" or "/" (or after a drive root "X:"), cut at its
// first ":" so that a stream name is ignored; "." and ".." and a name whose
// only dot leads have none.
WString PathExtension(WStringView path);

// True when text begins with prefix, comparing unit by unit after
// upper-casing both (a-z directly, units from U+0100 up by the system's
// simple case mapping, all others as they are).
bool StartsWithNoCase(const WString& text, const WString& prefix);

}  // namespace EventUpdater
