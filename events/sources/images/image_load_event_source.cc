// The image-load event source.
#include "events/sources/images/image_load_event_source.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "document/utf/unicode.h"
#include "driverlink/completion_port.h"
#include "driverlink/kernel_commands.h"
#include "driverlink/translation/kernel_messages.h"
#include "driverlink/translation/network_events.h"
#include "eventlib/categoriser/event_updater.h"
#include "eventlib/image_load_event.h"
#include "eventlib/signature_nested.h"
#include "events/etw/etw_shared_caches.h"
#include "events/sources/cached_process_fields.h"
#include "events/sources/call_stack_fields.h"
#include "events/sources/images/dll_hijack.h"
#include "events/sources/message_registration.h"
#include "events/sources/process/process_event_source.h"
#include "platform/files/zone_identifier.h"
#include "platform/security/signature_info.h"
#include "winemu/files/file_api.h"

namespace Events::Sources {
namespace {

constexpr char16_t kTrusted[] = u"trusted";

MessageRegistration& Registration() {
  static MessageRegistration registration(Kernel::kEntryImageLoad, &Kernel::BuildImageLoadEntry);
  return registration;
}

// Lower case per UTF-16 unit (the letters A to Z).
WString Lower(WString text) {
  for (char16_t& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  return text;
}

bool IsInLibrarySet(const WString& name, const std::set<WString>& set) {
  return set.count(Lower(name)) != 0;
}

bool SignerTrusted(const SignatureEntry& signer) {
  return signer.hasSigner && signer.statusName == kTrusted;
}

bool Verified(const SignatureInfo& signature) {
  return signature.hasEmbeddedSignature || signature.isCatalogSigned;
}

void SetSignatureFields(ImageLoadEvent& event, const SignatureInfo& signature) {
  std::vector<SignatureNested> nested;
  if (signature.signatures.empty()) {
    event.SetDllSignatureExists(false);
    if (!signature.statusText.empty()) event.SetDllSignatureStatus(signature.statusText);
  } else {
    SignatureEntry primary;
    Authenticode::SelectPrimarySignature(signature, primary);
    const bool exists =
        Verified(signature) && primary.hasSigner && !primary.signer.subjectName.empty();
    event.SetDllSignatureSigner(primary.signer.subjectName);
    event.SetDllSignatureStatus(primary.statusName);
    event.SetDllSignatureExists(exists);
    event.SetDllSignatureTrusted(SignerTrusted(primary) && exists);
    if (!primary.signer.thumbprint.empty())
      event.SetDllSignatureThumbprint(primary.signer.thumbprint);
    for (const SignatureEntry& signer : signature.signatures) {
      SignatureNested entry;
      const bool signer_exists =
          Verified(signature) && signer.hasSigner && !signer.signer.subjectName.empty();
      entry.SetSigner(signer.signer.subjectName);
      entry.SetStatus(signer.statusName);
      entry.SetExists(signer_exists);
      entry.SetTrusted(SignerTrusted(signer) && signer_exists);
      if (!signer.signer.thumbprint.empty()) entry.SetThumbprint(signer.signer.thumbprint);
      nested.push_back(std::move(entry));
    }
  }
  event.SetDllSignature(nested);
}

// A configured signer whose trusted signature the record holds.
bool SignedByIgnoredSigner(const SignatureInfo& signature, const std::set<WString>& signers) {
  // A verified signature that is not trusted names no trusted signer.
  if (signature.isVerified && !signature.isTrusted) return false;
  for (const WString& name : signers) {
    for (const SignatureEntry& signer : signature.signatures) {
      if (SignerTrusted(signer) && signer.signer.subjectName == name) return true;
    }
  }
  return false;
}

bool EndsWithDll(const WString& path) {
  if (path.size() < 4) return false;
  return Lower(path.substr(path.size() - 4)) == u".dll";
}

}  // namespace

ImageLoadEventSource::ImageLoadEventSource() : ImageLoadEventSource(PluginState()) {}

ImageLoadEventSource::ImageLoadEventSource(EventsPluginState& state) : state_(state) {}

void ImageLoadEventSource::SetStartStepForTesting(std::function<NimboStatus()> step) {
  Registration().SetStartStepForTesting(std::move(step));
}

int32_t ImageLoadEventSource::GetExpectedLoadIndex(const WString& lower_case_path) {
  static const std::map<WString, int32_t> kTable = [] {
    std::map<WString, int32_t> table;
    for (const char16_t* path :
         {u"%SYSTEMROOT%\\system32\\kernel32.dll", u"%SYSTEMROOT%\\syswow64\\kernel32.dll",
          u"%SYSTEMROOT%\\system32\\ntdll.dll", u"%SYSTEMROOT%\\syswow64\\ntdll.dll"}) {
      // A path whose expansion fails keeps its %NAME% and matches no load.
      StringLib::Unicode text(path);
      text.ExpandEnvironmentVariables().ToLower();
      table.emplace(text.GetWide(), 2);
    }
    return table;
  }();
  const auto found = kTable.find(lower_case_path);
  return found == kTable.end() ? 1 : found->second;
}

bool ImageLoadEventSource::IsStopped() {
  return state_.context.flags[kFlagImageLoadStarted].load(std::memory_order_acquire) == 0;
}

NimboStatus ImageLoadEventSource::Start() {
  if (!IsStopped()) return kStatusSuccess;
  // A failure leaves the registration to Configure's Stop.
  TK_RETURN_IF_ERROR(Registration().Register());
  state_.context.flags[kFlagImageLoadStarted].store(1, std::memory_order_release);
  return kStatusSuccess;
}

void ImageLoadEventSource::JoinDetectorThread() {
  Thread& thread = state_.context.dllHijackInitThread;
  const ThreadState current = thread.GetState();
  if (current == ThreadState::kRunning || current == ThreadState::kFinished) {
    (void)thread.Join();  // a running build is waited for
  }
  if (thread.GetState() == ThreadState::kJoined) (void)thread.Rearm();
}

void ImageLoadEventSource::DetachDetector() {
  Mutex::SrwExclusiveGuard hold(state_.context.dllHijackLock);
  if (state_.context.dllHijack) {
    state_.context.dllHijack->Release();
    state_.context.dllHijack.reset();
  }
}

NimboStatus ImageLoadEventSource::Stop() {
  // Also after a start that registered and then failed: the registration
  // of this source goes whether or not the flag was set.
  Registration().Withdraw();
  state_.context.flags[kFlagImageLoadStarted].store(0, std::memory_order_release);
  JoinDetectorThread();
  DetachDetector();
  return kStatusSuccess;
}

NimboStatus ImageLoadEventSource::Configure(const SourceSettings& settings,
                                            SourceStateReport& state) {
  const bool started = !IsStopped();
  if ((settings.requestedWord & SourceMask(kSourceImageLoad)) == 0) {
    if (started) (void)Stop();
    return kStatusSuccess;
  }
  EventsContext& context = state_.context;
  bool lists_changed = false;
  {
    Mutex::SrwExclusiveGuard hold(context.trustedLibrariesLock);
    if (settings.librariesAlwaysInclude != context.librariesAlwaysInclude) {
      context.librariesAlwaysInclude = settings.librariesAlwaysInclude;
      lists_changed = true;
    }
    if (settings.librariesIgnoreSignedBy != context.librariesIgnoreSignedBy) {
      context.librariesIgnoreSignedBy = settings.librariesIgnoreSignedBy;
      lists_changed = true;
    }
    if (lists_changed) state.entries[kSourceImageLoad].changed = true;
    context.SetFlag(kFlagImageLoadSuppressionDisabled, settings.imageLoadSuppressionCacheDisabled);
    if (lists_changed || settings.imageLoadSuppressionCacheDisabled) {
      const NimboStatus cleared = KernelComms::SetImageLoadSuppression(u"", 0, true);
      if (cleared != kStatusSuccess) TK_TRACE_SET(cleared);
    }
    context.SetFlag(kFlagImageLoadOriginInfo, settings.imageLoadOriginInformation);
  }
  if (lists_changed && started) (void)Stop();  // the start below brings it back

  if (settings.dllHijackDetection) {
    bool attached = false;
    {
      Mutex::SrwSharedGuard hold(context.dllHijackLock);
      attached = static_cast<bool>(context.dllHijack);
    }
    Thread& thread = context.dllHijackInitThread;
    if (!attached && thread.GetState() != ThreadState::kRunning) {
      JoinDetectorThread();
      const NimboStatus launched = thread.Start(&DllHijack::InitThreadMain, &context);
      if (launched != kStatusSuccess) {
        TK_LOG(kLogError, "Failed to start DllHijack init thread: %s",
               NimboStatusToString(launched));
      }
    }
  } else {
    JoinDetectorThread();
    DetachDetector();
  }

  if (IsStopped()) {
    const NimboStatus status = Start();
    if (status != kStatusSuccess) {
      (void)Stop();
      state.message += kStartFailureText;
      state.effectiveWord &= ~SourceMask(kSourceImageLoad);
      TK_TRACE_SET(kStatusFailedToCreateAnEvent);
      return kStatusFailedToCreateAnEvent;
    }
  }
  return kStatusSuccess;
}

NimboStatus ImageLoadEventSource::EnrichEvent(EventsPluginState& state,
                                              const std::shared_ptr<Event>& record,
                                              const Cache::ProcessCachePtr& process) {
  if (!record || record->EventType != ImageLoadEvent::kEventType) {
    TK_TRACE_CLEANUP(kStatusUnexpectedFailure);
    return kStatusUnexpectedFailure;
  }
  auto& event = static_cast<ImageLoadEvent&>(*record);
  EventsContext& context = state.context;
  bool system_second_load = false;
  if (process) {
    if (process->HasTrusted() && process->GetTrusted()) {
      TK_TRACE_CLEANUP(kStatusProcessIsTrusted);
      return kStatusProcessIsTrusted;
    }
    if (event.HasImagePath()) {
      const WString lower = Lower(event.GetImagePath());
      int32_t count = 0;
      {
        Mutex::LockGuard hold(process->ImageLoadCountsLock);
        count = ++process->ImageLoadCounts[lower];
      }
      const int32_t expected = GetExpectedLoadIndex(lower);
      if (expected != count) {
        TK_TRACE_CLEANUP(kStatusAlreadyReported);
        return kStatusAlreadyReported;
      }
      event.SetLoadIndex(static_cast<uint32_t>(count));
      system_second_load = expected == 2;
    }
    EventsUtils::CopyCachedProcessFields(event, *process);
    if (process->HasProcessProtection())
      event.SetProcessProtection(process->GetProcessProtection());
    EventsUtils::SetProcessUptime(event, *process);
  }

  const WString path = event.HasImagePath() ? event.GetImagePath() : WString();
  if (!event.HasDllSize() && !path.empty()) {
    winemu::WIN32_FILE_ATTRIBUTE_DATA data;
    if (winemu::GetFileAttributesExW(path.c_str(), winemu::GetFileExInfoStandard, &data)) {
      event.SetDllSize((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
    }
  }

  std::optional<SignatureInfo> signature;
  if (event.HasDllSize() && event.GetDllSize() <= kMaxInspectedSize && !path.empty() &&
      state.imageFacts != nullptr) {
    const PublishedSettings& settings = state.settings;
    const bool md5 = settings.hashMd5.load(std::memory_order_relaxed);
    const bool sha1 = settings.hashSha1.load(std::memory_order_relaxed);
    const bool sha256 = settings.hashSha256.load(std::memory_order_relaxed);
    uint32_t kinds = kImageSignature | kImageImportHash | kImageVersionInfo;
    if (md5) kinds |= kImageMd5;
    if (sha1) kinds |= kImageSha1;
    if (sha256) kinds |= kImageSha256;
    ImageInformation facts;
    if (state.imageFacts->Read(path, kinds, facts) == kStatusSuccess) {
      if (facts.importHashPresent) event.SetImpHash(facts.importHash);
      if (facts.hashesPresent) {
        if (md5 && !facts.md5.empty()) event.SetMd5(facts.md5);
        if (sha1 && !facts.sha1.empty()) event.SetSha1(facts.sha1);
        if (sha256 && !facts.sha256.empty()) event.SetSha256(facts.sha256);
      }
      if (context.Flag(kFlagImageLoadOriginInfo)) {
        ZoneIdentifierInfo zone;
        WString stream = path;
        if (PlatformFile::ReadZoneIdentifier(ETW::AppendZoneIdentifierStream(stream), zone) ==
                kStatusSuccess &&
            zone.zoneId >= 1) {
          event.SetZoneId(zone.zoneId);
          if (!zone.referrerUrl.empty()) event.SetReferrerUrl(zone.referrerUrl);
          if (!zone.hostUrl.empty()) event.SetHostUrl(zone.hostUrl);
        }
      }
      signature = facts.signaturePresent ? facts.signature : SignatureInfo();
      SetSignatureFields(event, *signature);
      if (facts.versionInfoPresent) {
        for (const auto& [name, value] : facts.versionInfo) {
          if (name == u"FileVersion") event.SetFileVersion(value);
          if (name == u"OriginalFilename") event.SetOriginalFileName(value);
        }
      }
    }
  }

  const bool driver = event.HasIsDriver() && event.GetIsDriver();
  if (!driver && !event.HasDefenseEvasions()) {
    Mutex::SrwSharedGuard hold(context.trustedLibrariesLock);
    const bool always =
        (event.HasImageName() &&
         IsInLibrarySet(event.GetImageName(), context.librariesAlwaysInclude)) ||
        (event.HasOriginalFileName() &&
         IsInLibrarySet(event.GetOriginalFileName(), context.librariesAlwaysInclude));
    if (!always && signature &&
        SignedByIgnoredSigner(*signature, context.librariesIgnoreSignedBy)) {
      if (!context.Flag(kFlagImageLoadSuppressionDisabled) && !system_second_load &&
          event.HasNativeImagePathFromKernel() && event.HasLastWriteTime()) {
        (void)KernelComms::SetImageLoadSuppression(
            event.GetNativeImagePathFromKernel(), static_cast<uint64_t>(event.GetLastWriteTime()),
            false);  // the driver's cache only saves it the next report
      }
      TK_TRACE_CLEANUP(kStatusTheMessageIsIgnored);
      return kStatusTheMessageIsIgnored;
    }
  }

  if (!path.empty() && event.HasIsDriver() && !event.GetIsDriver() && EndsWithDll(path)) {
    std::shared_ptr<DllHijack> detector;
    {
      Mutex::SrwSharedGuard hold(context.dllHijackLock);
      detector = context.dllHijack;
    }
    if (detector && detector->IsMasquerading(path)) {
      std::vector<std::string> evasions;
      if (event.HasDefenseEvasions()) evasions = event.GetDefenseEvasions();
      evasions.emplace_back(kMasqueradingText);
      event.SetDefenseEvasions(evasions);
    }
  }

  EventUpdater::UpdateImageLoadEvent(&event);
  if (!event.HasProcessSignatureExists())
    ProcessEventSource::SetProcessSignatureFields(state, &event);
  (void)EventsUtils::DecodeEventCallStack(event);
  return kStatusSuccess;
}

}  // namespace Events::Sources
