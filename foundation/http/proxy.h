// Proxy: which HTTP or SOCKS5 proxy an outgoing connection of the service
// goes through. One process-wide object (Proxy::Instance) holds up to five
// proxy sources (the management-server and output sections of the policy,
// the global and user artifact-manifest overrides, and the proxy
// environment variables of the process), a lookup table giving per
// connection kind the order in which sources are tried, and the current
// choice per kind.
//
// A transport (the HTTP transport, the log-pipeline socket) asks for the
// current proxy of its kind (GetCurrentProxy; empty means connect
// directly), connects, and after a failure moves on with SelectNext while it
// returns true (in test mode it stops instead); afterwards it calls Reset
// (outside test mode) so the next connection starts at the head of the row.
// The policy readers set the sources (SetSource); the output test of the
// command line copies the service's state (Serialize/Deserialize) into its
// own process and walks the sources itself under a Proxy::TestOverride.
//
// Proxy addresses may carry "user:password@": they are never logged or
// described with the credentials (MaskCredentials).
//
// Thread-safety: all threads share the object; one recursive lock guards
// entries, table, choices and the test mode, and every member takes it for
// its own run only (not across a caller's connection attempt). Instance's
// one-time construction is thread-safe. The static helpers have no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "core/sync/mutex.h"

// What a connection is for; the row of the lookup table it uses.
enum ProxyConnectionKind : uint64_t {
  kProxyKindNone = 0,             // no proxy
  kProxyKindMaristo = 1,          // "maristo": management-server connections
  kProxyKindOutput = 2,           // "output": outputs and the output test
  kProxyKindGlobalArtifacts = 3,  // "global_artifacts": global manifests, health telemetry
  kProxyKindUserArtifacts = 4,    // "user_artifacts": user manifests and downloads
  kProxyKindQuillmark = 5,        // "quillmark": malware-score lookups
  kProxyKindReputation = 6,       // "reputation": reputation lookups
};
inline constexpr size_t kProxyKindCount = 7;

// One proxy source.
struct ProxyEntry {
  ProxyEntry() = default;
  // valid = disabled or a non-empty url.
  ProxyEntry(std::string url_text, bool is_disabled)
      : url(std::move(url_text)), disabled(is_disabled), valid(is_disabled || !url.empty()) {}

  // The address as configured, after Proxy::AddDefaultPort.
  std::string url;
  // The proxy was explicitly switched off.
  bool disabled = false;
  // The source is set.
  bool valid = false;
};

class Proxy {
 public:
  // The sources of SetSource.
  enum Source : int {
    kSourceMaristo = 1,
    kSourceOutput = 2,
    kSourceGlobalOverride = 3,
    kSourceUserOverride = 4,
  };
  // The entries, in the order of the object (and of DescribeSources).
  enum EntryId : int8_t {
    kEntryNone = -1,           // an empty table position / no choice
    kEntryGlobalOverride = 0,  // "adv_global"
    kEntryUserOverride = 1,    // "adv_user"
    kEntryMaristo = 2,         // "maristo"
    kEntryOutput = 3,          // "output"
    kEntryEnvironment = 4,     // "system"
    kEntryNoProxy = 5,         // "none": empty url, valid
  };
  static constexpr size_t kEntryCount = 6;
  // Positions of a lookup row; a kind whose row is used up sits at 7.
  static constexpr size_t kRowLength = 7;

  // The process-wide object, built on first use and destroyed at exit.
  static Proxy& Instance();

  // A new object: the four configured sources empty, the environment source
  // from ReadEnvironmentProxy, the default lookup table, no choices. The
  // service uses Instance; tests may build their own.
  Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The proxy of the process environment: the first of HTTPS_PROXY,
  // https_proxy, HTTP_PROXY, http_proxy that exists, empty when it names the
  // local host, then completed by AddDefaultPort. Empty when none is set.
  static std::string ReadEnvironmentProxy();
  // out = in with a scheme ("http://" put in front unless it begins with
  // "http://", "https://", "socks5://" or "socks5h://") and a port (":80",
  // ":443" or ":1080" by scheme, unless it already ends in ':' and digits).
  // An empty text stays empty.
  static void AddDefaultPort(const std::string& in, std::string& out);
  // The address with any "user:password@" part replaced by "***@", for log
  // lines and descriptions.
  static std::string MaskCredentials(std::string_view url);

  // The proxy to use now for the kind; empty means a direct connection (also
  // for a disabled source, and for a kind of 7 or more, traced kStatusOutOfRange). Makes a
  // choice when the kind has none.
  std::string GetCurrentProxy(uint64_t kind);
  // Moves the kind (7 or more counts as 0) to its next usable source. False
  // when there is none (the kind then keeps the row's first valid entry, or
  // the no-proxy entry) and always false once the head of the row (position
  // 0) was chosen.
  bool SelectNext(uint64_t kind);
  // Forgets the kind's choice; outside test mode chooses the first usable
  // source again. A kind of 7 or more is traced (kStatusOutOfRange) and ignored.
  void Reset(uint64_t kind);
  // Forgets the choices of all kinds.
  void ClearSelections();
  // Replaces source 1 (management server), 2 (output), 3 (global manifest
  // override) or 4 (user manifest override) and forgets all choices. Another
  // number changes nothing (traced kStatusUnexpectedFailure).
  void SetSource(int source, std::string url, bool disabled);
  // Restores the default lookup table and forgets all choices.
  void ResetLookupTable();
  // Replaces the row of kind (below 7) by the named entries in order, at
  // most 7: "maristo", "system", "none", "output", "adv_global",
  // "adv_user"; an unknown name leaves its position empty (logged). Forgets
  // all choices. A kind of 7 or more is logged and ignored.
  void SetLookupTableOverride(uint64_t kind, const std::vector<std::string>& names);

  // Five lines "<label padded to 24>: <state>" for the global and user
  // manifest overrides, the management server, the output and the
  // environment; the state is "proxy disabled", the address (credentials
  // masked) or "proxy not set".
  std::vector<std::string> DescribeSources();

  // The transferable state of the five sources: Base64 of a JSON object
  // whose members "adv_global", "adv_user", "maristo", "output", "system"
  // each hold the Base64 of {"url": ..., "disabled": ..., "valid": ...}.
  std::string Serialize();
  // Loads a state made by Serialize. kStatusInvalidInput when the text is not Base64 of a
  // JSON object (nothing changed); a member or field that is missing or
  // unreadable is traced and leaves what it would have set as it was.
  NimboStatus Deserialize(const std::string& text);

  // While set, transports neither advance on a failed connection nor reset
  // afterwards.
  bool IsTestMode();

  // The output test's scope: the constructor loads the given state into the
  // process-wide object, forgets all choices and sets test mode; the
  // destructor clears test mode and all choices.
  class TestOverride {
   public:
    explicit TestOverride(const std::string& serialized_state);
    ~TestOverride();
    TestOverride(const TestOverride&) = delete;
    TestOverride& operator=(const TestOverride&) = delete;
  };

  // Read access for tests and diagnostics (under the lock).
  ProxyEntry GetEntry(EntryId id);

 private:
  using Row = std::array<EntryId, kRowLength>;

  void ClearSelectionsLocked();
  void SetDefaultTableLocked();
  bool SelectNextLocked(size_t kind);

  Mutex::CriticalSectionLock lock_;
  bool test_mode_ = false;
  std::array<ProxyEntry, kEntryCount> entries_;
  std::array<Row, kProxyKindCount> table_{};
  std::array<EntryId, kProxyKindCount> current_{};
  std::array<size_t, kProxyKindCount> position_{};
};
