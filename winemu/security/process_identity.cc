#include "winemu/security/process_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "winemu/security/accounts.h"
#include "winemu/security/process_trust.h"

namespace winemu {
namespace {

struct IdentityState {
  std::mutex lock;
  std::optional<ProcessIdentity> override_identity;
  uint64_t generation = 0;
};

IdentityState& State() {
  static IdentityState* state = new IdentityState;
  return *state;
}

// The effective and supplementary gids of the calling process.
std::vector<uint32_t> OwnGroups() {
  std::vector<uint32_t> gids(1, static_cast<uint32_t>(::getegid()));
  const int count = ::getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> more(static_cast<size_t>(count));
    const int got = ::getgroups(count, more.data());
    for (int i = 0; i < got; ++i) gids.push_back(static_cast<uint32_t>(more[i]));
  }
  return gids;
}

ProcessIdentity LinuxIdentity() {
  ProcessIdentity identity =
      IdentityOfLinuxCredentials(static_cast<uint32_t>(::geteuid()), OwnGroups());
  // The protection a parent started this process with (winemu/processes/launch/process_launch.h).
  if (const char* level = std::getenv("TARNVIK_PROCESS_PROTECTION")) {
    identity.protection = static_cast<BYTE>(std::strtoul(level, nullptr, 16));
  }
  return identity;
}

void Replace(std::optional<ProcessIdentity> identity) {
  IdentityState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.override_identity = std::move(identity);
  ++s.generation;
}

}  // namespace

bool ProcessIdentity::IsAdministrator() const {
  return user == LocalSystemSid() || Contains(AdministratorsSid());
}

bool ProcessIdentity::Contains(const std::vector<BYTE>& sid) const {
  return sid == user || std::find(groups.begin(), groups.end(), sid) != groups.end();
}

ProcessIdentity SystemIdentity() {
  ProcessIdentity id;
  id.user = LocalSystemSid();
  id.groups = {AdministratorsSid(), EveryoneSid(), AuthenticatedUsersSid()};
  return id;
}

ProcessIdentity AdministratorIdentity() {
  ProcessIdentity id;
  id.user = SidForLinuxUid(1);
  id.groups = {AdministratorsSid(), UsersSid(), EveryoneSid(), AuthenticatedUsersSid()};
  return id;
}

ProcessIdentity StandardUserIdentity(uint32_t uid) {
  ProcessIdentity id;
  id.user = SidForLinuxUid(uid == 0 ? 1000 : uid);
  id.groups = {UsersSid(), EveryoneSid(), AuthenticatedUsersSid()};
  return id;
}

ProcessIdentity ProtectedServiceIdentity() {
  ProcessIdentity id = SystemIdentity();
  id.protection = MakeProtection(PsProtectedTypeProtectedLight, PsProtectedSignerAntimalware);
  return id;
}

bool LinuxCredentialsAreAdministrator(uint32_t uid, const std::vector<uint32_t>& gids) {
  // Group 0 stands for the Administrators alias.
  return uid == 0 || std::find(gids.begin(), gids.end(), 0u) != gids.end();
}

ProcessIdentity IdentityOfLinuxCredentials(uint32_t uid, const std::vector<uint32_t>& gids) {
  ProcessIdentity id;
  id.user = SidForUserUid(uid);
  id.groups.push_back(EveryoneSid());
  if (LinuxCredentialsAreAdministrator(uid, gids)) id.groups.push_back(AdministratorsSid());
  id.groups.push_back(UsersSid());
  id.groups.push_back(AuthenticatedUsersSid());
  for (uint32_t gid : gids) {
    std::vector<BYTE> sid = SidForGid(gid);
    if (gid != 0 && !id.Contains(sid)) id.groups.push_back(std::move(sid));
  }
  return id;
}

ProcessIdentity CurrentProcessIdentity() {
  {
    IdentityState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.override_identity) return *s.override_identity;
  }
  return LinuxIdentity();
}

uint64_t ProcessIdentityGeneration() {
  IdentityState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.generation;
}

void SetProcessIdentity(const ProcessIdentity& identity) { Replace(identity); }

void ResetProcessIdentity() { Replace(std::nullopt); }

ScopedProcessIdentity::ScopedProcessIdentity(const ProcessIdentity& identity) {
  IdentityState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  previous_ = s.override_identity;
  s.override_identity = identity;
  ++s.generation;
}

ScopedProcessIdentity::~ScopedProcessIdentity() { Replace(std::move(previous_)); }

void SetProcessAdministratorForTesting(std::optional<bool> administrator) {
  if (!administrator) {
    ResetProcessIdentity();
    return;
  }
  ProcessIdentity identity = LinuxIdentity();
  std::erase(identity.groups, AdministratorsSid());
  if (*administrator) {
    identity.groups.insert(identity.groups.begin() + 1, AdministratorsSid());
  } else if (identity.user == LocalSystemSid()) {
    identity.user = StandardUserIdentity(0).user;
  }
  SetProcessIdentity(identity);
}

}  // namespace winemu
