// The live source of the emulated Microsoft-Windows-Security-Auditing
// provider: this host's logons, logoffs and failed logons, read from the
// Linux login records. While the provider is enabled on any trace session,
// the process's descriptor reader follows "wtmp" (a USER_PROCESS record becomes a logon, 4624; a
// DEAD_PROCESS record the logoff, 4634, of the user who logged on at that
// line) and "btmp" (every record a failed logon, 4625) with inotify, and
// writes each event as the provider lays it out. The logon type comes from
// the line and host (a local terminal: interactive, 2; a remote host:
// remote interactive, 10); the logon id and the user are those the logon
// sessions give (0x10000 + uid, winemu/security/logon_sessions.h). An
// event is written only while its audit subcategory audits it
// (winemu/etw/audit_policy.h), as the event log does.
//
// The feed needs root; TARNVIK_LIVE_LOGINS=0 (or "off") turns it off, and
// TARNVIK_LIVE_WTMP / TARNVIK_LIVE_BTMP name other files to follow (a
// test's own, written with updwtmpx).
//
// Callers: the trace sessions (winemu/etw/etw.cc) whenever the set of
// enabled providers changes; tests drive the decoder and a follower of
// their own. Thread-safety: UpdateLoginFeed is serialised by its own lock;
// a decoder belongs to one thread; a follower's sink runs on the process's
// descriptor reader thread.
#pragma once

#include <utmpx.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "winemu/base/fd_reader.h"
#include "winemu/etw/etw.h"

namespace winemu {

inline constexpr uint16_t kLogonEvent = 4624;
inline constexpr uint16_t kFailedLogonEvent = 4625;
inline constexpr uint16_t kLogoffEvent = 4634;

// Registers the layouts of the three events (once).
void EnsureLoginEventSchemas();

enum class LoginRecords { kWtmp, kBtmp };

class LoginRecordDecoder {
 public:
  // The event one record makes into *out; false when it makes none (a boot
  // or run-level record, an unknown user, a logoff of a line nobody logged
  // on at).
  bool Decode(LoginRecords source, const utmpx& entry, EtwEmitRecord* out);

 private:
  struct Logon {
    std::string user;
    std::string host;
  };
  std::map<std::string, Logon> lines_;
};

// Whether the audit policy lets the event id be written now.
bool LoginEventAudited(uint16_t id);

// Follows one login-record file from its end: records appended later are
// decoded and handed to the sink; a file that shrinks is read again from
// its start.
class LoginFileFollower {
 public:
  using Sink = std::function<void(const EtwEmitRecord& record)>;
  LoginFileFollower(std::string path, LoginRecords source, Sink sink);
  ~LoginFileFollower();
  LoginFileFollower(const LoginFileFollower&) = delete;
  LoginFileFollower& operator=(const LoginFileFollower&) = delete;
  // Takes the file's current end as the starting point and starts
  // following it on the process's reader (winemu/base/fd_reader.h); false
  // when inotify is not available. Stop waits for a read in progress.
  bool Start();
  void Stop();

 private:
  void OnNotified(int notify);
  void ReadNew();

  std::string path_;
  LoginRecords source_;
  Sink sink_;
  LoginRecordDecoder decoder_;
  uint64_t offset_ = 0;
  int notify_fd_ = -1;                // the inotify descriptor while started
  FdReader::SourceId source_id_ = 0;  // its source in the process's reader
};

// Starts or stops the live feed to follow whether the provider is enabled.
void UpdateLoginFeed(bool provider_enabled);
bool LoginFeedRunning();
// Whether this process may run the feed (root, and the setting not off).
bool LoginFeedAllowed();

}  // namespace winemu
