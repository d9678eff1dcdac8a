/*
 * Takes one file from its bytes to a verdict and an alert document. Loading puts the bytes, their
 * last-write time and their size into the event; classification judges those bytes against the
 * production and diagnostic models under the shared model lock and leaves one result per variant;
 * the document methods later read the results, the bytes and the process records. Loading
 * therefore comes before classification, and classification before a production or diagnostic
 * document, which would otherwise carry an empty verdict. Trust is settled before a file is read,
 * on a document that later ones start from. Limits, models and switches come from the process-wide
 * state.
 */
#include "protections/filescore/file_score_event.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/logging/logging.h"
#include "core/time/platform_time.h"
#include "document/text/text_conversion.h"
#include "fileinfo/file/file_cache.h"
#include "fileinfo/file/file_object.h"
#include "fileinfo/file/file_object_memory_cache.h"
#include "fileinfo/pe/pe_records.h"
#include "foundation/compression/compress_lib.h"
#include "platform/files/file.h"
#include "platform/files/file_system.h"
#include "platform/files/platform_file.h"
#include "platform/generic_utils.h"
#include "platform/hashing/hash.h"
#include "platform/volume/volume_device_info_cache.h"
#include "policy/lists/policy_lists.h"
#include "protections/filescore/file_classifier.h"
#include "protections/filescore/file_score.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_process_info.h"
#include "rules/alerts/signatures/malware_signature.h"
#include "rules/alerts/signatures/yara_signature_matches.h"
#include "rules/common_schema/common_schema_fields.h"
#include "rules/common_schema/event_fields.h"
#include "rules/common_schema/orx_utilities.h"
#include "winemu/base/clock.h"
#include "winemu/ipc/named_pipe.h"

namespace FileScore {
namespace {

// Shared by the events of every thread; the atomic increment gives each new event its own number,
// from 0 upwards in the order of construction.
std::atomic<uint64_t> g_sequence{0};

// A failed conversion gives an empty string, so a half-converted path can't reach the description.
std::string Utf8(const WString& text) {
  std::string out;
  if (StringLib::WideToUtf8(text, out) != kStatusSuccess) out.clear();
  return out;
}

// The start time of a process record as a FILETIME.
uint64_t FileTimeOf(const timespec& time) {
  // A FILETIME counts 100 ns steps from 1601, a timespec counts from 1970, and 11644473600 is the
  // number of seconds between the two. One second and 250 ns after 1970 becomes
  // 116444736010000002: the last 50 ns are cut off. The result is compared for equality with the
  // start times the event carries, so the unit and the rounding must stay as they are.
  return (static_cast<uint64_t>(time.tv_sec) + 11644473600ull) * 10000000ull +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

// The size is tested first, so a buffer of one byte or none is not indexed. ClassifyWithModel uses
// the answer to leave out the user blocklist, the model's score and the signature scan for such
// contents.
bool StartsWithX5(const Buffer& contents) {
  return contents.Size() >= 2 && contents.Data()[0] == 'X' && contents.Data()[1] == '5';
}

// The trust answer of a classification, asked once.
bool AskTrusted(const Quorvel::QuorvelMap& document) {
  // Without trust lists the document is not matched and the answer is no.
  return Trust::HasTrustLists() && Trust::IsTrusted(document);
}

}  // namespace

// Two bounds keep the reads inside the buffer. At least 0x40 bytes are required, so the four-byte
// offset at 0x3c (ending at 0x40) can be read and `size - 4` can't wrap below zero. The offset
// comes from the file and may be anything up to 4294967295; comparing it with `size - 4`, not
// adding 4 to it, can't overflow. In a file of 0x200 bytes, 0x1fc is the last offset accepted.
bool LooksLikePeImage(const Buffer& contents) {
  const size_t size = contents.Size();
  const uint8_t* data = contents.Data();
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return false;
  uint32_t offset = 0;
  std::memcpy(&offset, data + 0x3c, sizeof(offset));
  return offset <= size - 4 && std::memcmp(data + offset, "PE\0\0", 4) == 0;
}

FileScoreEvent::FileScoreEvent(WString event_path, std::string event_action)
    : path(std::move(event_path)),
      sequence(g_sequence.fetch_add(1)),
      action(std::move(event_action)) {}

// A non-empty `savedPath_` is the only sign that `path` names a temporary copy. The deletion must
// stay behind that test, since otherwise `path` is the scanned file itself. A copy that can't be
// deleted is logged and left behind, and `path` gets the original name back either way.
FileScoreEvent::~FileScoreEvent() {
  if (measurement != nullptr) measurement->Finish();
  if (!savedPath_.empty()) {
    TK_LOG(kLogDebug, "Removing temp file [%ws] for [%ws]", path.c_str(), savedPath_.c_str());
    if (Vantrell::File::DeleteFile(path) != kStatusSuccess) {
      TK_LOG(kLogDebug, "Failed to delete temporary file %ws", path.c_str());
    }
    path = savedPath_;
    savedPath_.clear();
  }
}

// Runs before the base destructor, which finishes the measurement, so the pointer still tells
// whether one was ever attached. Nothing is released here.
FileScoreExeEvent::~FileScoreExeEvent() {
  if (measurement == nullptr) {
    TK_LOG(kLogDebug, "No performance entry attached to this event [%ws]",
           GetReportedPath().c_str());
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
  }
}

std::string FileScoreEvent::Describe() const { return "File path: " + Utf8(GetReportedPath()); }

// Has two roads. Bytes handed over replace what the event holds, need a last-write time, and are
// taken without asking for trust; an empty buffer counts as none. Without them the file at `path`
// is read, once per event: a second read answers kStatusAlreadyExists. Every call raises
// `loadCount`, also one that fails.
NimboStatus FileScoreEvent::LoadContents(const std::shared_ptr<Buffer>& given,
                                         const uint64_t* last_write_time) {
  ++loadCount;
  // Read once, so that the size test and the read below use the same limit even if the state's
  // value changes in between.
  const uint64_t largest = GetState().largestScoredSize.load();
  if (given != nullptr && !given->Empty()) {
    if (given->Size() > largest) return TK_FAIL(kStatusTooBig);
    if (last_write_time == nullptr) return TK_FAIL(kStatusInvalidParameter);
    contents = given;
    modifiedTime = *last_write_time;
    // These bytes were not read through a handle here. An identity left from an earlier read would
    // let the signature scan key its result to a file version they don't belong to.
    contentsIdentity.reset();
    size_ = given->Size();
    return kStatusSuccess;
  }
  if (contents != nullptr) return TK_FAIL(kStatusAlreadyExists);
  // Asked before the file is opened, so a trusted file costs no read. The event has no contents
  // yet, so the document built for the question can carry the path, the owner field and the
  // process, but no hashes, size or signature.
  if (IsTrusted()) return TK_FAIL(kStatusProcessIsTrusted);
  FileSystem::FileAttributes attributes;
  // The attributes give both the size, which turns away a file over the limit before it is opened,
  // and the last-write time stored with the bytes. The limit is still passed to the read, as the
  // file may have grown by then.
  TK_RETURN_IF_ERROR(FileSystem::GetFileAttributes(path, attributes, true));
  if (attributes.size > largest) return TK_FAIL(kStatusTooBig);
  TK_LOG(kLogDebug, "FileScore attempting to open %ws", path.c_str());
  Vantrell::File file;
  TK_RETURN_IF_ERROR(refuseLinks ? PlatformFile::OpenForScanWithoutLinks(file, path, true)
                                 : PlatformFile::OpenForScan(file, path, true));
  return ReadContents(file, largest,
                      (static_cast<uint64_t>(attributes.lastWriteTime.dwHighDateTime) << 32) |
                          attributes.lastWriteTime.dwLowDateTime,
                      true);
}

// Loads from a handle the caller already has open. Size and last-write time are taken from the
// handle, not from `path`, which may name another file by now. Trust is still asked by way of the
// event's path and process.
NimboStatus FileScoreEvent::LoadContentsFromFile(Vantrell::File& file) {
  ++loadCount;
  if (contents != nullptr) return TK_FAIL(kStatusAlreadyExists);
  if (IsTrusted()) return TK_FAIL(kStatusProcessIsTrusted);
  winemu::BY_HANDLE_FILE_INFORMATION info;
  if (!winemu::GetFileInformationByHandle(file.handle, &info)) {
    return TK_FAIL(kStatusExternalFailure);
  }
  const uint64_t largest = GetState().largestScoredSize.load();
  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > largest) return TK_FAIL(kStatusTooBig);
  // The caller may have read from the handle before, so its position is put back to the start;
  // otherwise the contents could begin in the middle of the file.
  TK_RETURN_IF_ERROR(file.Seek(0, 0, nullptr));
  // Not what `path` holds: no result cached under the path.
  return ReadContents(file, largest,
                      (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                          info.ftLastWriteTime.dwLowDateTime,
                      false);
}

// The members that describe the contents are set only after a complete, non-empty read. A failed
// read thus leaves `contents` null, and loading can be tried again. An empty file counts as a
// failed read, and an owner that can't be found is no error.
NimboStatus FileScoreEvent::ReadContents(Vantrell::File& file, uint64_t largest,
                                         uint64_t write_time, bool from_path) {
  // What the file is as its contents are read: the hash cache then answers
  // for these contents only while the file is still that.
  Hash::FileIdentity identity;
  // With `from_path` false no identity is taken, and the signature scan is then given none to key
  // a cached result on.
  const bool identified = from_path && Hash::ReadFileIdentity(file.handle, &identity);
  auto bytes = std::make_shared<Buffer>();
  TK_RETURN_IF_ERROR(PlatformFile::ReadAll(file, *bytes, false, largest));
  if (bytes->Empty()) return TK_FAIL(kStatusFailedToReadFile);
  WString account;
  if (file.GetOwnerName(account) == kStatusSuccess) owner = std::move(account);
  contents = std::move(bytes);
  modifiedTime = write_time;
  if (identified) {
    contentsIdentity = identity;
  } else {
    contentsIdentity.reset();
  }
  // The size of the bytes really read, not the one the attributes gave earlier. The cached
  // verdict's version text is built from it.
  size_ = contents->Size();
  return kStatusSuccess;
}

// Keeps its answer in `trustState`: 1 for not trusted, 2 for trusted, so a later call returns at
// once. With no trust lists it settles on 1 without building a document.
bool FileScoreEvent::IsTrusted() {
  if (trustState == 1) return false;
  if (trustState == 2) return true;
  if (!Trust::HasTrustLists()) {
    trustState = 1;
    return false;
  }
  std::shared_ptr<Quorvel::QuorvelMap> document;
  const NimboStatus built = PopulateAlert(document, kSectionsFileAndProcess, true, kKindBase);
  // A document that could not be built counts as not trusted, so the file goes on to be scored and
  // is not waved through.
  trustState = (built == kStatusSuccess && AskTrusted(*document)) ? 2 : 1;
  if (built == kStatusSuccess) {
    // Kept together with the arguments it was built with, so that PopulateAlert can tell which
    // parts a later document still needs.
    cachedDocument_ = {kSectionsFileAndProcess, true, kKindBase, document};
  }
  return trustState == 2;
}

// Each pair is the benign flag followed by whether there is a verdict at all. A valid production
// conviction with no diagnostic result gives {false, true} and an empty pair. A trusted file
// answers with a status and two empty pairs, so callers must look at the status before the pairs.
NimboStatus FileScoreEvent::GetVerdicts(VerdictPair& production, VerdictPair& diagnostic) const {
  production = {};
  diagnostic = {};
  if (trustState == 2) return kStatusProcessIsTrusted;
  // State 3 lets the file pass in spite of a model's conviction, but not in spite of the user's
  // own blocklist. In that case the production verdict is still reported and the diagnostic one is
  // held back below.
  if (trustState == 3 && !(productionResult.valid && productionResult.userBlocklisted)) {
    return kStatusFileAllowedAfterCloudLookup;
  }
  // No verdict is an error only if classification didn't finish. Classify also succeeds with
  // detection switched off; `classified` is then set and the caller gets success with two empty
  // pairs.
  if (!classified && !productionResult.valid && !diagnosticResult.valid) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (productionResult.valid) production = {productionResult.Benign(), true};
  if (diagnosticResult.valid && trustState != 3) diagnostic = {diagnosticResult.Benign(), true};
  return kStatusSuccess;
}

// Writes the loaded bytes to a new file in the temporary directory and makes `path` name it,
// keeping the original name in `savedPath_`. Only one copy can exist per event, because a second
// call would overwrite the saved name with that of the first copy.
NimboStatus FileScoreEvent::CreateTempCopy() {
  if (contents == nullptr) return TK_FAIL(kStatusUnexpectedFailure);
  if (contents->Empty()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  if (!savedPath_.empty()) return TK_FAIL(kStatusAlreadyExists);
  WString directory;
  TK_RETURN_IF_ERROR(GenericUtils::GetTempDirectory(directory));
  winemu::UUID uuid;
  std::string text;
  // The usual text form of a UUID has 32 hexadecimal digits and 4 hyphens, 36 characters in all.
  // Anything else is refused before it becomes part of a file name.
  if (winemu::UuidCreate(&uuid) != winemu::RPC_S_OK || winemu::UuidToStringA(&uuid, &text) != 0 ||
      text.size() != 36) {
    return TK_FAIL(kStatusFailureInAnExternalSoftwareComponent);
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  WString name;
  TK_RETURN_IF_ERROR(StringLib::Utf8ToWide(text, name));
  if (!directory.empty() && directory.back() != u'\\') directory.push_back(u'\\');
  const WString copy = directory + name;
  // Created exclusively: nothing planted at the name is ever written.
  Vantrell::File file;
  TK_RETURN_IF_ERROR(PlatformFile::CreateNew(file, copy, FileAccessKind::WriteTemporary,
                                             PlatformFile::DefaultShareMode));
  // A short write counts as a failure, since a scan of a cut-off copy would judge other contents.
  // The handle is closed first because Windows can refuse to delete a file that is still open.
  if (file.Write(contents->Data(), contents->Size()) != static_cast<int64_t>(contents->Size())) {
    file.Close();
    (void)Vantrell::File::DeleteFile(copy);
    return TK_FAIL(kStatusFileWriteFailed);
  }
  file.Close();
  // Swapped only now that the copy is complete and closed. Up to this point a failure returns with
  // `path` untouched and `savedPath_` empty, which keeps the destructor from deleting the original
  // file.
  savedPath_ = path;
  path = copy;
  TK_LOG(kLogDebug, "Created temp file [%ws] for [%ws]", path.c_str(), savedPath_.c_str());
  return kStatusSuccess;
}

// Only missing contents are an error here. If the copy can't be made, that is logged and the
// answer is still success, with `path` naming the original file. Success therefore doesn't mean
// that a copy exists. A repeated call keeps the first copy.
NimboStatus FileScoreEvent::PrepareForScan() {
  if (contents == nullptr || contents->Empty()) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  if (HasTempCopy()) return kStatusSuccess;
  const NimboStatus copied = CreateTempCopy();
  if (copied != kStatusSuccess) {
    TK_LOG(kLogDebug, "Failed to create temp file for [%ws]: %s", path.c_str(),
           NimboStatusToString(copied));
  }
  return kStatusSuccess;
}

// ---- Documents ------------------------------------------------------------

NimboStatus FileScoreEvent::PopulateAlert(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                          uint32_t sections, bool prevented, uint32_t kind) {
  if (path.empty()) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  // Both parts are written unless the cached document proves to have them already. After IsTrusted
  // has cached a base document for file and process with `prevented` true, the same request needs
  // only the merge; with `prevented` false it needs the event fields again; a production request
  // needs both parts.
  bool write_fields = true;
  bool need_sections = true;
  if (cachedDocument_.document != nullptr) {
    if (document == nullptr) document = std::make_shared<Quorvel::QuorvelMap>();
    // The cached document is merged into the caller's, which may already hold fields. Parts are
    // skipped only if the merge succeeded and the kind is equal, because a production or
    // diagnostic document also needs its own verdict and message.
    if (document->Merge(*cachedDocument_.document) == kStatusSuccess &&
        cachedDocument_.kind == kind) {
      write_fields = cachedDocument_.prevented != prevented;
      need_sections = cachedDocument_.sections != sections;
    }
  } else {
    AlertBuilder builder;
    // A base document takes the diagnostic branch too, as only kKindProduction is singled out;
    // PopulateDocument then goes on to treat it as base.
    const NimboStatus built = kind == kKindProduction ? builder.BuildProductionAlert(document)
                                                      : builder.BuildDiagnosticAlert(document);
    if (built != kStatusSuccess) {
      TK_TRACE_CLEANUP(built);
      return built;
    }
  }
  if (need_sections) {
    const NimboStatus status = PopulateDocument(document, kind, sections);
    if (status != kStatusSuccess) {
      TK_TRACE_CLEANUP(status);
      return status;
    }
  }
  if (write_fields) (void)SetEventFields(*document, prevented, kind);
  return kStatusSuccess;
}

NimboStatus FileScoreEvent::PopulateDocument(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                             uint32_t kind, uint32_t sections) {
  if (document == nullptr) document = std::make_shared<Quorvel::QuorvelMap>();
  if (kind == kKindBase) {
    Quorvel::QuorvelMap rule;
    if (document->GetMap("rule", rule) == kStatusSuccess) (void)rule.Remove("ruleset");
  } else if (kind == kKindProduction || kind == kKindDiagnostic) {
    (void)Orx::InitDocument(*document,
                            kind == kKindProduction ? Orx::kDocAlert : Orx::kDocDiagnosticAlert);
  } else {
    return TK_FAIL(kStatusUnexpectedFailure);
  }
  // The process-only request leaves here, before any file field is written. Other values must lie
  // between kSectionsAll and kSectionsFileAndProcess.
  if (sections == kSectionsProcess) return AddProcessFields(*document);
  if (sections < kSectionsAll || sections > kSectionsFileAndProcess) {
    return TK_FAIL(kStatusInvalidParameter);
  }
  // Whether hashes, size and signatures are added depends on the numeric order of the section
  // constants: values up to kSectionsFile ask for them. A constant added or renumbered changes
  // this test as well as the range check above.
  TK_RETURN_IF_ERROR(AddFileFields(*document, kind, sections <= kSectionsFile));
  if (sections == kSectionsAll || sections == kSectionsFileAndProcess) {
    TK_RETURN_IF_ERROR(AddProcessFields(*document));
  }
  return kStatusSuccess;
}

namespace {

// The section or stream entries of a .NET assembly: one map per entry with
// its name and digests.
void AppendNamedHashes(Quorvel::QuorvelMap& map, const char* key,
                       const std::vector<NamedHashes>& entries) {
  // An empty list adds no key at all, so readers of the document must allow for its absence.
  for (const NamedHashes& entry : entries) {
    Quorvel::QuorvelMap item;
    (void)item.SetString("name", entry.name);
    (void)OrxFile::AddHashes(item, entry.hashes, true, true);
    (void)map.AppendMap(key, item);
  }
}

// The time as the alerts write it; a zero time adds nothing.
constexpr uint32_t kBusTypeUsb = 7;
// These are the values Windows gives in STORAGE_BUS_TYPE to USB devices and to file-backed virtual
// disks, such as a mounted image. Only volumes on these two get a "device" entry in the document.
constexpr uint32_t kBusTypeFileBacked = 15;

void AddFileTime(Quorvel::QuorvelMap& file, const char* key, const winemu::FILETIME& time) {
  const uint64_t value = time.Value();
  if (value == 0) return;
  const std::string text = OrxUtilities::FormatFileTimeValue(value);
  if (!text.empty()) (void)file.SetString(key, text);
}

}  // namespace

// Returns null for a value it doesn't know, and the caller then leaves the architecture out
// instead of writing a placeholder.
const char* MachineKindName(uint32_t kind) {
  switch (kind) {
    case PeArchitectureI386:
      return "x86";
    case PeArchitectureIa64:
      return "ia64";
    case PeArchitectureAmd64:
      return "x64";
    case PeArchitectureArm64:
      return "arm64";
    case PeArchitectureArm64Ec:
      return "arm64ec";
    case PeArchitectureArm64X:
      return "arm64x";
    case PeArchitectureChpeI386:
      return "x86chpe";
    default:
      return nullptr;
  }
}

// Adds what is known of the file beyond its bytes: signatures, storage device, times, architecture
// and .NET facts. Nothing here fails the document; a fact that can't be found is left out.
void FileScoreEvent::AddFileObjectFacts(Quorvel::QuorvelMap& file, Quorvel::QuorvelMap& ext) {
  // The facts of the bytes already in memory (their version's last-write
  // time): the file is not read again for them.
  std::shared_ptr<FileObject> object;
  // The file's own object, also while the scan works on a temporary copy.
  const WString& reported = GetReportedPath();
  // A miss in the memory cache is no failure: a fresh object for the same path takes the bytes and
  // the time passed below.
  if (FileObjectInMemoryCache::GetFileObject(
          reported, object, FileObjectInMemoryCache::kSkipExistenceTest) != kStatusSuccess ||
      object == nullptr) {
    TK_LOG(kLogDebug, "Failed to retrieve file object for %ws, one was created manually",
           reported.c_str());
    object = std::make_shared<FileObject>(reported);
  }
  // A `modifiedTime` of 0 means that the time is not known, and null is then passed in its place,
  // not a date in 1601.
  const winemu::FILETIME read_at = winemu::FILETIME::From(static_cast<int64_t>(modifiedTime));
  FileInformation info;
  const NimboStatus loaded = object->GetInformation(
      FileInfoKinds::Signature | FileInfoKinds::PeInfo | FileInfoKinds::DotNet, info, true,
      modifiedTime != 0 ? &read_at : nullptr, contents, modifiedTime != 0 ? &read_at : nullptr);
  // A failure is only traced. The fields below are still written from what `info` holds, which is
  // why each of them tests for its part first.
  if (loaded != kStatusSuccess) TK_TRACE_CLEANUP(loaded);
  (void)OrxFile::AddCodeSignatures(ext, info.signature ? &*info.signature : nullptr);
  // The first signature also appears directly under "file". It is duplicated before being moved
  // there, so that the list in `ext` keeps its entry.
  Quorvel::QuorvelMap first;
  if (ext.GetMapAt("code_signature", 0, first) == kStatusSuccess) {
    Quorvel::QuorvelMap copy;
    if (copy.CopyFrom(first) == kStatusSuccess)
      (void)file.SetMapMoved("code_signature", std::move(copy));
  }
  // The storage device of a removable or file-backed volume.
  const std::shared_ptr<VolumeDeviceInfoCache> volumes = VolumeDeviceInfoCache::Instance();
  // Asked with the reported path: `path` may name a copy in the temporary directory, and the
  // volume of that directory says nothing about where the file came from.
  const std::shared_ptr<const VolumeDeviceInfo> volume =
      volumes != nullptr ? volumes->LookupVolume(GetReportedPath()) : nullptr;
  if (volume != nullptr &&
      (volume->BusType == kBusTypeUsb || volume->BusType == kBusTypeFileBacked)) {
    Quorvel::QuorvelMap device;
    const std::pair<const char*, const WString*> texts[] = {
        {"bus_type", &volume->BusTypeText},
        {"dos_name", &volume->DosName},
        {"nt_name", &volume->NtDeviceName},
        {"vendor_id", &volume->VendorId},
        {"product_id", &volume->ProductId},
        {"serial_number", &volume->SerialNumber},
        {"file_system_type", &volume->FileSystemTypeText},
        {"volume_device_type", &volume->DeviceTypeText}};
    for (const auto& [key, text] : texts) {
      if (!text->empty()) (void)device.SetWideString(key, *text);
    }
    (void)ext.SetMapMoved("device", std::move(device));
  }
  AddFileTime(file, "accessed", info.lastAccessTime);
  AddFileTime(file, "created", info.creationTime);
  // The architecture as the PE facts tell it: a hybrid image (ARM64X,
  // ARM64EC, CHPE) is known by its load configuration, not by its machine.
  if (info.peInfo != nullptr) {
    if (const char* name = MachineKindName(info.peInfo->Architecture); name != nullptr) {
      Quorvel::QuorvelMap pe;
      if (file.GetOrAddMap("pe", pe) == kStatusSuccess) (void)pe.SetString("architecture", name);
    }
  }
  // The "pe" and "Ext" maps are created only if there is something to put in them, so a file
  // without these facts gets no empty maps.
  if (info.isDotNet || (info.sectionHashes && !info.sectionHashes->empty()) ||
      (info.streamHashes && !info.streamHashes->empty())) {
    Quorvel::QuorvelMap pe;
    Quorvel::QuorvelMap pe_ext;
    if (file.GetOrAddMap("pe", pe) == kStatusSuccess &&
        pe.GetOrAddMap("Ext", pe_ext) == kStatusSuccess) {
      if (info.isDotNet) (void)pe_ext.SetBool("dotnet", true);
      if (info.sectionHashes) AppendNamedHashes(pe_ext, "sections", *info.sectionHashes);
      if (info.streamHashes) AppendNamedHashes(pe_ext, "streams", *info.streamHashes);
    }
  }
}

// Builds the "file" map from the inside out: the details go into `file` and `ext`, the verdict
// into `ext`, then `ext` into `file` and `file` into the document. Without `details`, or before
// contents are loaded, only the owner, the names, the temporary path and the verdict remain.
NimboStatus FileScoreEvent::AddFileFields(Quorvel::QuorvelMap& document, uint32_t kind,
                                          bool details) {
  State& state = GetState();
  Quorvel::QuorvelMap file;
  Quorvel::QuorvelMap ext;
  if (details && contents != nullptr && !contents->Empty()) {
    const bool md5 = state.alertMd5.load();
    const bool sha1 = state.alertSha1.load();
    FileHashes hashes;
    // The SHA-256 digest is always asked for; MD5 and SHA-1 are calculated and written only if the
    // alert switches ask for them. The same two flags go to both calls, so a digest that was not
    // calculated isn't written.
    if (Hash::HashBuffer(contents->Data(), static_cast<int32_t>(contents->Size()), &hashes, md5,
                         sha1, true) == kStatusSuccess) {
      (void)OrxFile::AddHashes(file, hashes, md5, sha1);
    }
    (void)file.SetU64("size", size_ != 0 ? size_ : contents->Size());
    if (modifiedTime != 0) {
      const std::string mtime = OrxUtilities::FormatFileTimeValue(modifiedTime);
      if (!mtime.empty()) (void)file.SetString("mtime", mtime);
    }
    AddFileObjectFacts(file, ext);
  }
  (void)file.SetWideString("owner", owner);
  const WString& reported = GetReportedPath();
  (void)file.SetWideString("path", reported);
  // Takes what follows the last separator of either kind: "C:\a\b.exe" gives "b.exe", and a path
  // with no separator is used whole. A path that ends in a separator gives an empty name, and the
  // field is then left out.
  const size_t slash = reported.find_last_of(u"\\/");
  const WString name = slash == WString::npos ? reported : reported.substr(slash + 1);
  if (!name.empty()) (void)file.SetWideString("name", name);
  WString extension;
  // The extension is written even when there is none, as an empty string, unlike the name and the
  // directory, whose keys are then missing.
  if (GenericUtils::GetFileExtensionLower(name, extension) == kStatusSuccess) {
    (void)file.SetWideString("extension", extension);
  } else {
    (void)file.SetString("extension", "");
  }
  WString directory;
  if (GenericUtils::GetParentDirectory(reported, directory) == kStatusSuccess) {
    (void)file.SetWideString("directory", directory);
  }
  (void)ext.SetWideString("temp_file_path", savedPath_.empty() ? WString() : path);
  // A base document has no verdict. It gets this empty one, which AddMalwareClassification doesn't
  // write, as it returns early for that kind.
  const ClassificationResult empty;
  const ClassificationResult& verdict = kind == kKindProduction   ? productionResult
                                        : kind == kKindDiagnostic ? diagnosticResult
                                                                  : empty;
  AddMalwareClassification(document, ext, verdict, kind);
  (void)file.SetMap("Ext", ext);
  return document.SetMap("file", file);
}

// First removes the signature section an earlier round may have left, because the document can
// start as a merged copy of another. Then it adds, in this order, a sample of the bytes if one is
// due, the classification, and the matched signatures.
void FileScoreEvent::AddMalwareClassification(Quorvel::QuorvelMap& document,
                                              Quorvel::QuorvelMap& ext,
                                              const ClassificationResult& verdict, uint32_t kind) {
  (void)AlertDetails::RemoveMalwareSignature(document, ext);
  if (kind == kKindBase) return;
  State& state = GetState();
  bool capture = false;
  {
    // The lock is held just long enough to copy the switch, so that hashing and compressing a
    // sample don't hold up the installation of new models.
    Mutex::SrwSharedGuard hold(state.modelLock);
    capture = state.diagnosticSwitches.sampleCapture;
  }
  // A sample is taken only for a diagnostic alert whose file is on the diagnostic model's own
  // blocklist, and only while capture is on. A conviction by score or signature alone doesn't lead
  // to one.
  if (kind == kKindDiagnostic && contents != nullptr && !contents->Empty() &&
      verdict.modelBlocklisted && capture) {
    const uint64_t now = winemu::GetTickCount64();
    Mutex::LockGuard hold(state.sampleLimiterLock);
    // `sampleLimiter` holds the tick up to which no further sample is taken, whatever the file. A
    // sample at tick 5000000 sets it to 8600000, so the next one is possible from 8600001 on. The
    // lock stays held until the sample is attached, so two alerts can't both pass this test.
    if (state.sampleLimiter < now) {
      const size_t length = std::min<size_t>(contents->Size(), kSignatureWindowBytes);
      FileHashes hashes;
      // Starts as true, so that a file whose window can't be hashed is treated as already sampled
      // and nothing is attached.
      bool seen = true;
      if (Hash::HashBuffer(contents->Data(), static_cast<int32_t>(length), &hashes, false, false,
                           true) == kStatusSuccess) {
        bool present = false;
        // The key is the digest of the window at the start of the file, not of the whole file. Two
        // files that are equal over that window count as one sample.
        seen = state.sampledFiles.Get(hashes.sha256, present) == kStatusSuccess;
      }
      Buffer window;
      Buffer compressed;
      if (!seen) {
        window.Assign(contents->Data(), length);
        if (CompressLib::CompressBuffer(window, compressed, 6) == kStatusSuccess) {
          std::string text;
          if (StringLib::Base64Encode(compressed.Data(), compressed.Size(), text) ==
              kStatusSuccess) {
            (void)ext.SetStringMoved("bytes_compressed", std::move(text));
            (void)ext.SetBool("bytes_compressed_present", true);
            // The hour of 3600000 ms begins, and the digest is remembered, only once the sample is
            // in the document. A failed compression or encoding uses up neither.
            state.sampleLimiter = now + 3600000;
            (void)state.sampledFiles.Put(hashes.sha256, true);
          }
        }
      }
    }
  }
  Quorvel::QuorvelMap classification;
  (void)classification.SetString("identifier", verdict.identifier);
  (void)classification.SetDouble("score", static_cast<double>(verdict.score));
  (void)classification.SetDouble("threshold", verdict.threshold);
  (void)classification.SetString("version", verdict.version);
  (void)ext.SetMap("malware_classification", classification);
  if (verdict.signatureMatches.empty()) return;
  // Stays null if no window can be cut out or compressed; the signature section is added all the
  // same, without bytes. The window is taken around the first string of the first match only.
  std::shared_ptr<const Buffer> bytes;
  const YaraLib::RuleMatch& first = *verdict.signatureMatches.front();
  if (contents != nullptr && !contents->Empty() && !first.m_matches.empty() &&
      first.m_matches.front() != nullptr) {
    const YaraLib::StringMatch& match = *first.m_matches.front();
    const uint8_t* start = nullptr;
    uint64_t window_length = 0;
    const std::shared_ptr<const Buffer> whole = contents;
    // The signs are tested before the casts, since an offset of -1 would turn into a huge unsigned
    // number.
    if (match.m_matchLength > 0 && match.m_fixedOffset >= 0 &&
        Buffer::GetMatchWindow(whole, static_cast<uint64_t>(match.m_matchLength),
                               static_cast<uint64_t>(match.m_fixedOffset), &start,
                               &window_length) == kStatusSuccess) {
      // `bound` is used both ways: it goes into compress2 as the room available and comes back as
      // the length really written. `out` must therefore be filled after the call, with the new
      // value.
      uLongf bound = compressBound(static_cast<uLong>(window_length));
      auto out = std::make_shared<Buffer>();
      std::string scratch(bound, '\0');
      if (compress2(reinterpret_cast<Bytef*>(scratch.data()), &bound, start,
                    static_cast<uLong>(window_length), 6) == Z_OK) {
        out->Assign(scratch.data(), bound);
        bytes = out;
      } else {
        TK_TRACE_CLEANUP(kStatusFailureCompressingPayload);
      }
    }
  }
  const NimboStatus status = AlertDetails::AddMalwareSignature(
      document, ext, AlertDetails::ToSignatureMatches(verdict.signatureMatches), bytes);
  if (status != kStatusSuccess) TK_TRACE_SET(status);
}

NimboStatus FileScoreEvent::SetEventFields(Quorvel::QuorvelMap& document, bool prevented,
                                           uint32_t kind) {
  (void)OrxEvent::SetAction(document, action);
  (void)Orx::SetEventCode(document, "malicious_file");
  (void)OrxEvent::SetOutcome(document, preventionFailed ? "failure" : "success");
  // An action that none of the branches names keeps "file" and "change". "execution" gives
  // "process" and "start"; "load" gives "library" and "start", or for a driver "driver" and no
  // type; "creation" and "deletion" keep "file" and use their own name as the type.
  std::string category = "file";
  std::string type = "change";
  if (action == "execution") {
    category = "process";
    type = "start";
  } else if (action == "load") {
    category = isDriver ? "driver" : "library";
    type = isDriver ? "" : "start";
  } else if (action == "creation" || action == "deletion") {
    type = action;
  } else if (action == "demand") {
    type = "info";
  }
  (void)Orx::AddEventCategory(document, category);
  if (!type.empty()) (void)OrxEvent::AddType(document, std::move(type));
  (void)SetAlertMessage(document, prevented, kind);
  return kStatusSuccess;
}

// Sets the allowed or denied type, the risk figures and the message. The opposite type is removed
// before the right one is added, because the document may have been filled earlier with another
// value of `prevented`. A base document gets none of this.
NimboStatus FileScoreEvent::SetAlertMessage(Quorvel::QuorvelMap& document, bool prevented,
                                            uint32_t kind) {
  if (kind == kKindBase) return kStatusSuccess;
  if (kind != kKindProduction && kind != kKindDiagnostic) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  const ClassificationResult& verdict =
      kind == kKindProduction ? productionResult : diagnosticResult;
  // Diagnostic alerts are always written as detections, whatever the caller passes.
  if (kind == kKindDiagnostic) prevented = false;
  std::string present;
  (void)document.GetString("message", present);
  std::string text;
  if (prevented) {
    (void)OrxEvent::RemoveType(document, "allowed");
    (void)OrxEvent::AddType(document, "denied");
    // A prevention that failed is rated 99, the same as a detection below; one that succeeded is
    // rated 73.
    const uint32_t figure = preventionFailed ? 99 : 73;
    (void)OrxEvent::SetRiskScore(document, figure);
    (void)OrxEvent::SetSeverity(document, figure);
    // `malicious` is set by the model's blocklist, the score or a signature. A file caught by the
    // user's blocklist alone has it false and gets the blocklist wording.
    text = verdict.malicious ? "Malware Prevention Alert" : "Blocklist Prevention Alert";
  } else {
    (void)OrxEvent::RemoveType(document, "denied");
    (void)OrxEvent::AddType(document, "allowed");
    (void)OrxEvent::SetRiskScore(document, 99);
    (void)OrxEvent::SetSeverity(document, 99);
    text = verdict.malicious ? "Malware Detection Alert" : "Blocklist Detection Alert";
  }
  Quorvel::QuorvelMap rule;
  std::string rule_name;
  // A named rule is appended, as in "Malware Prevention Alert: name". Otherwise a present message
  // that already begins with the chosen text is kept, so a longer one isn't cut back when the
  // fields are written again.
  if (document.GetMap("rule", rule) == kStatusSuccess &&
      rule.GetString("name", rule_name) == kStatusSuccess && !rule_name.empty()) {
    (void)Orx::SetMessage(document, text + ": " + rule_name);
  } else if (present.rfind(text, 0) != 0) {
    (void)Orx::SetMessage(document, std::move(text));
  }
  return kStatusSuccess;
}

// Safe to call twice: a wait already begun is left running and answers success. The flag changes
// only after the measurement accepted the call, so a failed call can be repeated. The lock keeps
// the flag and the measurement's own state in step.
NimboStatus FileScoreEvent::BeginQueueWait() {
  std::lock_guard<std::mutex> hold(measurementLock_);
  if (measurement == nullptr) return TK_FAIL(kStatusNotFound);
  if (queueWaiting_) return kStatusSuccess;
  const NimboStatus status = measurement->BeginQueueWait();
  if (status != kStatusSuccess) return TK_FAIL(status);
  queueWaiting_ = true;
  return kStatusSuccess;
}

// The counterpart of BeginQueueWait, under the same lock. Ending a wait that was never begun, or
// was already ended, is a success without effect.
NimboStatus FileScoreEvent::EndQueueWait() {
  std::lock_guard<std::mutex> hold(measurementLock_);
  if (measurement == nullptr) return TK_FAIL(kStatusNotFound);
  if (!queueWaiting_) return kStatusSuccess;
  const NimboStatus status = measurement->EndQueueWait();
  if (status != kStatusSuccess) return TK_FAIL(status);
  queueWaiting_ = false;
  return kStatusSuccess;
}

// A record without an executable name is an ordinary case here, such as the bare record
// AddProcessFields makes for a reused pid, and it is answered without a trace.
NimboStatus FileScoreEvent::SetMeasurementProcess(const AlertProcessInfo& record) {
  if (!record.executable.Has() || record.executable.Get().empty()) return kStatusNotFound;
  if (measurement == nullptr) return kStatusInvalidOrUnpermittedStateEncountered;
  const NimboStatus status = measurement->SetProcessName(record.executable.Get());
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

NimboStatus FileScoreEvent::AddProcessFields(Quorvel::QuorvelMap& document) {
  Quorvel::QuorvelMap process;
  TK_RETURN_IF_ERROR(document.GetOrAddMap("process", process));
  // 11 is 15 without the bit of value 4, so `skipProcessWait` takes that one bit out of the
  // lookup. The same mask serves the process, its parent and the effective process.
  const uint32_t mask = skipProcessWait ? 11 : 15;
  AlertProcessInfo info;
  // The record an earlier document of this event found spares the lookup
  // its wait.
  if (processObject != nullptr) info.processObject.Set(processObject);
  (void)AlertDetails::FindProcessObject(pid, info, mask);
  // Windows gives the pid of an ended process to a new one, so the start time decides whether the
  // record is the right process. With no start time in the event the pid alone is enough; with
  // one, a record that lacks a start time or differs from it is rejected.
  const bool matches =
      processStartTime == 0 ||
      (info.startTime.Has() && FileTimeOf(info.startTime.Get()) == processStartTime);
  if (matches) {
    (void)AlertDetails::AddProcessFields(process, info, 0);
  } else {
    TK_LOG(kLogDebug,
           "Skipping process enrichment for pid %lld due to creation time mismatch (expected %llu)",
           static_cast<long long>(pid), static_cast<unsigned long long>(processStartTime));
    // The rejected record is replaced by one that holds only the pid, and the entity id is made
    // from the event's own start time. As the bare record has no executable, parent or user, the
    // steps below add none of these from the stranger.
    AlertProcessInfo bare;
    bare.pid.Set(pid);
    (void)AlertDetails::AddProcessFields(process, bare, 0);
    std::string entity;
    if (OrxUtilities::MakeEntityId(pid, 0, processStartTime, entity) == kStatusSuccess) {
      (void)process.SetString("entity_id", entity);
    }
    info = std::move(bare);
  }
  // Kept for the event's next document; a process that reused the pid is
  // never kept (the record is then the bare one).
  processObject = info.processObject.Has() ? info.processObject.Get() : nullptr;
  (void)SetMeasurementProcess(info);
  if (info.ppid.Has()) {
    Quorvel::QuorvelMap parent;
    if (process.GetOrAddMap("parent", parent) == kStatusSuccess) {
      // The parent's record is kept for the next document only if its fields could be written. A
      // failed lookup leaves the child's part of the document as it is.
      parentPid = info.ppid.Get();
      AlertProcessInfo parent_info;
      if (parentProcessObject != nullptr) parent_info.processObject.Set(parentProcessObject);
      (void)AlertDetails::FindParentProcessObject(parentPid, parent_info, mask);
      if (AlertDetails::AddProcessFields(parent, parent_info, 1) == kStatusSuccess) {
        parentProcessObject =
            parent_info.processObject.Has() ? parent_info.processObject.Get() : nullptr;
      }
    }
  }
  if (info.userName.Has()) {
    (void)User::AddUserFields(document, info.userName.Get(),
                              info.userDomain.Has() ? info.userDomain.Get() : WString());
  }
  (void)process.SetS64("pid", static_cast<int64_t>(pid));
  // This comes last and its status is the method's result, so a failure here fails the whole
  // process section, although the fields before it are already in the document.
  const NimboStatus status = AddEffectiveProcessFields(document, mask);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

// Adds the process on whose behalf the acting one worked, if the event names one; pid 0 means
// none. The pid and the entity id come from the event itself, and only the executable and the name
// come from the record that was looked up.
NimboStatus FileScoreEvent::AddEffectiveProcessFields(Quorvel::QuorvelMap& document,
                                                      uint32_t mask) {
  if (effectivePid == 0) return kStatusSuccess;
  AlertProcessInfo info;
  (void)AlertDetails::FindProcessObject(effectivePid, info, mask);
  // More lenient than the test in AddProcessFields: a record is rejected only if both start times
  // are known and differ. A record without a start time is used. A rejected one costs the
  // executable and the name, while pid and entity id are still written.
  bool skip = false;
  if (effectiveProcessStartTime != 0 && info.startTime.Has()) {
    const uint64_t found = FileTimeOf(info.startTime.Get());
    if (found != effectiveProcessStartTime) {
      TK_LOG(kLogDebug,
             "Skipping effective process enrichment for pid %lld due to creation time mismatch "
             "(expected %llu, found %llu)",
             static_cast<long long>(effectivePid),
             static_cast<unsigned long long>(effectiveProcessStartTime),
             static_cast<unsigned long long>(found));
      skip = true;
    }
  }
  Quorvel::QuorvelMap effective;
  TK_RETURN_IF_ERROR(document.GetOrAddMap("Effective_process", effective));
  (void)effective.SetS64("pid", static_cast<int64_t>(effectivePid));
  if (effectiveProcessStartTime != 0) {
    std::string entity;
    if (OrxUtilities::MakeEntityId(effectivePid, 0, effectiveProcessStartTime, entity) ==
        kStatusSuccess) {
      (void)effective.SetString("entity_id", entity);
    }
  }
  if (!skip) {
    if (info.executable.Has()) (void)effective.SetWideString("executable", info.executable.Get());
    if (info.name.Has()) (void)effective.SetWideString("name", info.name.Get());
  }
  return kStatusSuccess;
}

// ---- FileScoreExeEvent ------------------------------------------------------

NimboStatus FileScoreExeEvent::Create(const WString& path, uint64_t pid, const std::string& action,
                                      std::shared_ptr<FileScoreEvent>& out,
                                      const std::shared_ptr<Buffer>& contents,
                                      const uint64_t* last_write_time) {
  // `out` must be empty, so an event the caller already holds is not replaced. It is set only
  // after loading succeeded; a trusted, oversized or unsuitable file leaves it empty and returns
  // the reason.
  if (out != nullptr) return TK_FAIL(kStatusInvalidInput);
  if (pid == 0) return TK_FAIL(kStatusInvalidParameter);
  auto event = std::make_shared<FileScoreExeEvent>(path, action);
  event->pid = pid;
  const NimboStatus status = event->LoadContents(contents, last_write_time);
  if (status != kStatusSuccess) {
    TK_TRACE_CLEANUP(status);
    return status;
  }
  out = std::move(event);
  return kStatusSuccess;
}

// Adds only a log line to the base method; status and document are passed on unchanged.
NimboStatus FileScoreExeEvent::PopulateAlert(std::shared_ptr<Quorvel::QuorvelMap>& document,
                                             uint32_t sections, bool prevented, uint32_t kind) {
  const NimboStatus status = FileScoreEvent::PopulateAlert(document, sections, prevented, kind);
  if (status != kStatusSuccess) {
    TK_LOG(kLogDebug, "Failed to populate alert for %ws: %s", GetReportedPath().c_str(),
           NimboStatusToString(status));
  }
  return status;
}

NimboStatus FileScoreExeEvent::LoadContents(const std::shared_ptr<Buffer>& given,
                                            const uint64_t* last_write_time) {
  // Covers handed-over bytes too, for which the base method doesn't ask about trust. It only looks
  // at an answer already settled and starts no lookup of its own. If bytes read here turn out not
  // to be an image, kStatusNotSupported is returned but they stay loaded, so another read would
  // answer kStatusAlreadyExists.
  if (trustState == 2) return TK_FAIL(kStatusProcessIsTrusted);
  const bool read = given == nullptr || given->Empty();
  TK_RETURN_IF_ERROR(FileScoreEvent::LoadContents(given, last_write_time));
  // Bytes the event read itself must be an executable image; bytes a
  // caller hands over were judged by that caller.
  if (read && !acceptAnyImage && !LooksLikePeImage(*contents)) return kStatusNotSupported;
  return kStatusSuccess;
}

// The models, switches and thresholds are used under the shared model lock, so they can't be
// exchanged between the two variants. The result is the production status alone: a diagnostic
// failure is logged and shows only in `diagnosticResult.valid`.
NimboStatus FileScoreExeEvent::Classify(std::shared_ptr<Quorvel::QuorvelMap>& document) {
  State& state = GetState();
  NimboStatus production_status = kStatusSuccess;
  bool production_enabled = false;
  bool diagnostic_enabled = false;
  bool production_computed = false;
  bool diagnostic_computed = false;
  bool user_blocklist_on = false;
  {
    Mutex::SrwSharedGuard hold(state.modelLock);
    if (contents == nullptr) return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
    if (document == nullptr) return TK_FAIL(kStatusAnInvalidOrCorruptedEventWasFound);
    // Both variants use one policy document; the diagnostic model supplies it only if there is no
    // production model. It is merged into a copy, and that copy goes into the alert document.
    const std::shared_ptr<MalwareModel>& source =
        state.productionModel != nullptr ? state.productionModel : state.diagnosticModel;
    if (source != nullptr) {
      const std::shared_ptr<Quorvel::QuorvelMap> policy = source->GetPolicyDocument();
      if (policy != nullptr) {
        Quorvel::QuorvelMap copy;
        if (copy.Merge(*policy) == kStatusSuccess) (void)document->SetMap("Vodazere", copy);
      }
    }
    production_enabled = state.productionSwitches.detect && state.productionModel != nullptr;
    diagnostic_enabled = state.diagnosticSwitches.detect && state.diagnosticModel != nullptr;
    user_blocklist_on = state.productionSwitches.userBlocklist;
    // Cleared first, so that a verdict from an earlier call can't pass for this one's if a variant
    // is now switched off or fails.
    productionResult.valid = false;
    diagnosticResult.valid = false;
    bool production_cached = false;
    bool diagnostic_cached = false;
    if (production_enabled || diagnostic_enabled) {
      (void)LookupCachedResults(state, production_cached, diagnostic_cached);
    }
    // Carries the trust answer, the exception answer and the signature matches from the production
    // run to the diagnostic one. Both judge the same bytes and document, so a second round would
    // repeat the costly work for the same answers.
    Once once;
    if (production_enabled) {
      // A result taken from the cache leaves `production_status` at success and is not marked as
      // computed, which matters for the caching decision at the end.
      if (!production_cached) {
        production_status = ClassifyWithModel(state, *document, state.productionModel.get(),
                                              kProductionLabel, once, productionResult);
        production_computed = production_status == kStatusSuccess;
      }
      if (production_status == kStatusSuccess) {
        productionResult.valid = true;
        TK_LOG(kLogDebug, "Classified (%s) [%ws] Score: [%8.6f] Threshold: [%8.6f]",
               production_cached ? "cached" : "calculated", GetReportedPath().c_str(),
               static_cast<double>(productionResult.score), productionResult.threshold);
      } else {
        TK_LOG(kLogDebug, "Failed to classify [%ws]", GetReportedPath().c_str());
        TK_TRACE_SET(production_status);
      }
    }
    if (diagnostic_enabled) {
      // Trust doesn't depend on the model, so the production run's answer also settles the
      // diagnostic one, which then has no valid result.
      if (production_status == kStatusProcessIsTrusted) {
        TK_LOG(kLogDebug, "File is trusted [%ws]", GetReportedPath().c_str());
      } else if (diagnostic_cached) {
        TK_LOG(kLogDebug, "Classified diagnostic (cached) [%ws] Score: [%8.6f] Threshold: [%8.6f]",
               GetReportedPath().c_str(), static_cast<double>(diagnosticResult.score),
               diagnosticResult.threshold);
      } else {
        const NimboStatus status = ClassifyWithModel(state, *document, state.diagnosticModel.get(),
                                                     kDiagnosticLabel, once, diagnosticResult);
        if (status == kStatusSuccess) {
          diagnosticResult.valid = true;
          diagnostic_computed = true;
          TK_LOG(kLogDebug,
                 "Classified diagnostic (calculated) [%ws] Score: [%8.6f] Threshold: [%8.6f]",
                 GetReportedPath().c_str(), static_cast<double>(diagnosticResult.score),
                 diagnosticResult.threshold);
        } else {
          TK_LOG(kLogDebug, "Failed to diagnostic classify [%ws]", GetReportedPath().c_str());
        }
      }
    }
  }
  const bool production_clean =
      !production_enabled || (productionResult.valid && productionResult.Benign());
  const bool diagnostic_clean =
      !diagnostic_enabled || (diagnosticResult.valid && diagnosticResult.Benign());
  // A result is saved only if every enabled variant is valid and benign and at least one was
  // calculated now. Production from the cache and a fresh benign diagnostic saves a row for both;
  // both from the cache saves nothing new; one conviction saves nothing, so convicted files are
  // judged again each time. The model lock is already released here.
  if ((production_enabled || diagnostic_enabled) && production_clean && diagnostic_clean &&
      (production_computed || diagnostic_computed)) {
    TK_LOG(kLogDebug, "Caching result for %ws", GetReportedPath().c_str());
    (void)StoreCachedResults(user_blocklist_on);
  } else {
    TK_LOG(kLogDebug, "Not caching result for %ws", GetReportedPath().c_str());
  }
  // Also set when no variant is enabled, since the status is then still success. GetVerdicts
  // relies on this to tell "nothing to report" from "not classified yet".
  if (production_status == kStatusSuccess) classified = true;
  state.classified.fetch_add(1);
  return production_status;
}

// Judges the contents against one model, with the caller holding the model lock. The order of the
// steps sets which rule wins: trust, the first kind of exception, the user blocklist, the second
// kind of exception, the allowlist, the model's blocklist, the score, the signatures.
NimboStatus FileScoreExeEvent::ClassifyWithModel(State& state, Quorvel::QuorvelMap& document,
                                                 const MalwareModel* model,
                                                 const std::string& identifier, Once& once,
                                                 ClassificationResult& result) {
  if (contents == nullptr || model == nullptr) {
    return TK_FAIL(kStatusInvalidOrUnpermittedStateEncountered);
  }
  // Filled in before the first return, so that a file let through early still names the model that
  // was in force and carries no verdict from an earlier run.
  result.identifier = model->identifier;
  result.version = model->version;
  result.artifactsHash = model->artifactsHash;
  result.threshold = model->threshold;
  result.malicious = false;
  result.modelBlocklisted = false;
  result.userBlocklisted = false;
  result.score = 0;
  if (!once.trustAnswered) {
    once.trusted = AskTrusted(document);
    once.trustAnswered = true;
  }
  // Not a success, so the caller leaves the result invalid: a trusted file gets no verdict and is
  // not cached.
  if (once.trusted) return kStatusProcessIsTrusted;
  if (!once.exceptionAnswered) {
    once.exception = Exceptionlist::IsException(document, &once.exceptionKind);
    once.exceptionAnswered = true;
  }
  // The user's exception list wins over every blocklist.
  if (once.exception && once.exceptionKind == 1) return kStatusSuccess;
  // Such contents can be convicted only by the model's own blocklist: the user blocklist is left
  // out here, and the method returns before the score and the signatures.
  const bool x5 = StartsWithX5(*contents);
  if (!x5 && state.productionSwitches.userBlocklist) {
    // The list belongs to the model being run, but the production switch governs it for the
    // diagnostic model too.
    result.userBlocklisted = model->userBlocklist.Match(document);
  }
  // An exception of the second kind gives way to the user's blocklist, unlike the first kind,
  // which returned before that list was asked.
  if (once.exception && once.exceptionKind == 2 && !result.userBlocklisted) return kStatusSuccess;
  // Overrides the model's blocklist, score and signatures, but not the user's blocklist:
  // `userBlocklisted` is already set and stays set on this return.
  if (model->allowlist.Match(document)) return kStatusSuccess;
  if (model->blocklist.Match(document)) {
    // A blocklist hit counts as the score 1 and spares the model run. The signature scan below
    // still takes place, so that the alert can name the matches.
    result.score = 1.0f;
    result.malicious = true;
    result.modelBlocklisted = true;
  }
  if (x5) return kStatusSuccess;
  if (!result.malicious) {
    ScoreRecord record;
    if (FileClassifier::ScoreFile(*model, contents, GetReportedPath(),
                                  FileTimeRecordFromValue(modifiedTime),
                                  record) == kStatusSuccess) {
      result.score = record.score;
      // Reaching the threshold is enough: with a threshold of 0.5, a score of 0.5 convicts. A file
      // the model can't score keeps 0 and goes on to the signatures.
      if (static_cast<double>(result.score) >= result.threshold) result.malicious = true;
    }
  }
  if (state.yaraEngine == nullptr) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  uint64_t elapsed_ms = 0;
  // Marked before the scan, so the bytes are scanned at most once per classification. The second
  // model reuses the matches, and its log line shows 0 ms.
  if (!once.scanned) {
    once.scanned = true;
    const uint64_t start = winemu::GetTickCount64();
    YaraLib::RuleMatches matches;
    // Contents read here from the file: its hash cache keys the result
    // while the file is still the version they were read from.
    const bool known = contentsIdentity.has_value();
    const NimboStatus scanned = state.yaraEngine->ScanBuffer(
        contents->Data(), contents->Size(), GetReportedPath(), state.signatureSetId,
        kSignatureScanTimeoutMs, false, true, matches, known ? &*contentsIdentity : nullptr);
    if (scanned == kStatusSuccess) {
      once.matches = std::move(matches);
    } else {
      TK_TRACE_SET(scanned);
    }
    elapsed_ms = winemu::GetTickCount64() - start;
  }
  // One scan covers the signatures of both variants; only those that belong to this run's label
  // count for its verdict.
  result.signatureMatches = YaraLib::SelectMatchesByIdentifier(once.matches, identifier);
  TK_LOG(kLogDebug, "Matched %zu signatures against %ws in %llums", result.signatureMatches.size(),
         GetReportedPath().c_str(), static_cast<unsigned long long>(elapsed_ms));
  if (!result.signatureMatches.empty()) result.malicious = true;
  return kStatusSuccess;
}

// Called with the model lock held. Each variant is answered on its own, so one can come from the
// cache while the other is calculated. If the row can't be read, both flags are false and both
// variants are calculated.
NimboStatus FileScoreExeEvent::LookupCachedResults(State& state, bool& production_cached,
                                                   bool& diagnostic_cached) {
  production_cached = false;
  diagnostic_cached = false;
  const WString& reported = GetReportedPath();
  if (reported.empty()) return TK_FAIL(kStatusInvalidFile);
  FileCache::FileVerdictRow row;
  // The file cache answers only while the file still has the version (last
  // write to 100 ns and size) the row was saved for.
  TK_RETURN_IF_ERROR(FileCache::GetFileVerdict(reported, row));
  const MalwareModel* production = state.productionModel.get();
  const MalwareModel* diagnostic = state.diagnosticModel.get();
  // Only a benign result made with the same artifacts counts, so a new model or list set makes old
  // rows useless. A row saved with the user blocklist off is refused once the list is on, as that
  // list was never asked; a row saved with it on is still good after the list is switched off.
  production_cached = production != nullptr && state.productionSwitches.detect &&
                      production->artifactsHash == row.productionArtifactsHash &&
                      row.productionResultIsValid && row.productionKnownBenign &&
                      (row.productionUserBlocklistWasOn || !state.productionSwitches.userBlocklist);
  diagnostic_cached = diagnostic != nullptr && state.diagnosticSwitches.detect &&
                      diagnostic->artifactsHash == row.diagnosticArtifactsHash &&
                      row.diagnosticResultIsValid && row.diagnosticKnownBenign;
  if (!production_cached && !diagnostic_cached) return kStatusNotFound;
  if (production_cached) {
    productionResult.userBlocklisted = false;
    productionResult.malicious = false;
    productionResult.artifactsHash = row.productionArtifactsHash;
    productionResult.threshold = production->threshold;
    productionResult.identifier = production->identifier;
    productionResult.version = production->version;
    productionResult.valid = true;
  }
  if (diagnostic_cached) {
    diagnosticResult.userBlocklisted = false;
    diagnosticResult.malicious = false;
    diagnosticResult.artifactsHash = row.diagnosticArtifactsHash;
    diagnosticResult.threshold = diagnostic->threshold;
    diagnosticResult.identifier = diagnostic->identifier;
    diagnosticResult.version = diagnostic->version;
    diagnosticResult.valid = true;
  }
  return kStatusSuccess;
}

// Runs after the model lock was released. That is why the blocklist setting comes as an argument:
// it is the one read under the lock for this verdict, not what the switch says by now.
NimboStatus FileScoreExeEvent::StoreCachedResults(bool user_blocklist_on) {
  FileCache::FileVerdictRow row;
  row.path = GetReportedPath();
  // The version of the bytes that were judged: the last write to 100 ns and
  // the size, so a rewrite within the same second is a new version.
  const winemu::FILETIME written = winemu::FILETIME::From(static_cast<int64_t>(modifiedTime));
  TK_RETURN_IF_ERROR(FileCache::VersionText(written, &size_, row.modifiedTs));
  row.productionResultIsValid = productionResult.valid;
  // Also true when the variant gave no result, so this flag means nothing without the valid flag
  // beside it. With the diagnostic variant off, the row has valid false and benign true, and
  // LookupCachedResults, which requires both, answers from it for production only.
  row.productionKnownBenign = !(productionResult.valid && !productionResult.Benign());
  row.productionUserBlocklistWasOn = user_blocklist_on;
  row.productionArtifactsHash = productionResult.artifactsHash;
  row.diagnosticResultIsValid = diagnosticResult.valid;
  row.diagnosticKnownBenign = !(diagnosticResult.valid && !diagnosticResult.Benign());
  row.diagnosticArtifactsHash = diagnosticResult.artifactsHash;
  const NimboStatus status = FileCache::SaveFileVerdict(row);
  if (status != kStatusSuccess) TK_TRACE_CLEANUP(status);
  return status;
}

}  // namespace FileScore
