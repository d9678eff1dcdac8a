#include "winemu/files/volumes/volumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "winemu/files/volumes/volume_snapshots.h"

namespace winemu {
namespace {

struct State {
  std::mutex lock;
  std::map<char, Volume> volumes;
  std::map<WString, WString> env;  // upper-case name -> value
};

// Counts the changes of the drive table (SetSandboxRoot, MountVolume).
std::atomic<uint64_t> g_generation{0};

char16_t Upper(char16_t c) { return c >= 'a' && c <= 'z' ? static_cast<char16_t>(c - 32) : c; }

WString UpperName(WStringView name) {
  WString out(name);
  for (auto& c : out) c = Upper(c);
  return out;
}

void MakeDirs(const std::string& dir) {
  std::string partial;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      partial = dir.substr(0, i);
      mkdir(partial.c_str(), 0755);
    }
  }
}

std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void SeedEnvironment(State& s) {
  const std::pair<const char16_t*, const char16_t*> defaults[] = {
      {u"SYSTEMDRIVE", u"C:"},
      {u"SYSTEMROOT", u"C:\\Windows"},
      {u"WINDIR", u"C:\\Windows"},
      {u"PROGRAMFILES", u"C:\\Program Files"},
      {u"PROGRAMFILES(X86)", u"C:\\Program Files (x86)"},
      {u"PROGRAMW6432", u"C:\\Program Files"},
      {u"COMMONPROGRAMFILES", u"C:\\Program Files\\Common Files"},
      {u"PROGRAMDATA", u"C:\\ProgramData"},
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
      {u"PUBLIC", u"C:\\Users\\Public"},
      {u"TEMP", u"C:\\Windows\\TEMP"},
      {u"TMP", u"C:\\Windows\\TEMP"},
      {u"USERPROFILE", u"C:\\Windows\\system32\\config\\systemprofile"},
      {u"COMSPEC", u"C:\\Windows\\system32\\cmd.exe"},
      {u"PROCESSOR_ARCHITECTURE", u"ARM64"},
      {u"OS", u"Windows_NT"},
  };
  for (const auto& [k, v] : defaults) s.env[k] = v;
}

State& GetState() {
  static State* state = [] {
    auto* s = new State;
    const char* root = std::getenv("TARNVIK_SANDBOX_ROOT");
    std::string sandbox = root && *root ? root : kDefaultSandboxRoot;
    s->volumes['C'] = {'C', TrimSlash(sandbox), u"\\Device\\HarddiskVolume3", {}};
    s->volumes['Z'] = {'Z', "/", u"\\Device\\HarddiskVolume26", {}};
    SeedEnvironment(*s);
    return s;
  }();
  return *state;
}

// True when `text` starts with `prefix` (upper case), ASCII letters
// compared without case.
bool StartsWithUpper(WStringView text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(text[i]) != prefix[i]) return false;
  }
  return true;
}

// Strips the \\?\ and \??\ prefixes.
WStringView StripPrefix(WStringView p) {
  if (p.size() >= 4 && (p.substr(0, 4) == u"\\\\?\\" || p.substr(0, 4) == u"\\??\\")) {
    p.remove_prefix(4);
  }
  return p;
}

}  // namespace

void SetSandboxRoot(const std::string& linux_dir) {
  MakeDirs(linux_dir);
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.volumes['C'].linux_root = TrimSlash(linux_dir);
  g_generation.fetch_add(1, std::memory_order_release);
}

uint64_t VolumeTableGeneration() { return g_generation.load(std::memory_order_acquire); }

std::string SandboxRoot() {
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.volumes['C'].linux_root;
}

void MountVolume(char letter, const std::string& linux_root, const WString& device_name) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  if (linux_root.empty()) {
    s.volumes.erase(letter);
  } else {
    s.volumes[letter] = {letter, TrimSlash(linux_root), device_name, {}};
  }
  g_generation.fetch_add(1, std::memory_order_release);
}

bool SetVolumeRawImage(char letter, const std::string& image_path) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.volumes.find(letter);
  if (it == s.volumes.end()) return false;
  it->second.raw_image = image_path;
  return true;
}

std::vector<Volume> ListVolumes() {
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<Volume> out;
  for (const auto& [k, v] : s.volumes) out.push_back(v);
  return out;
}

std::optional<Volume> FindVolume(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.volumes.find(letter);
  if (it == s.volumes.end()) return std::nullopt;
  return it->second;
}

// Replaces `out` by the Linux root of the drive ("" for "/"); false for a
// drive not in the table, `out` untouched.
bool VolumeRootInto(char letter, std::string& out) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.volumes.find(letter);
  if (it == s.volumes.end()) return false;
  const std::string& root = it->second.linux_root;
  if (root == "/") {
    out.clear();
  } else {
    out.assign(root);
  }
  return true;
}

bool DosPathToLinux(WStringView dos_path, std::string* linux_path) {
  WString dos;
  // "\\?\GLOBALROOT\Device\..." names a device path in the object namespace.
  constexpr size_t kGlobalRoot = 15;  // "\\?\GLOBALROOT\"
  if (StartsWithUpper(dos_path, u"\\\\?\\GLOBALROOT\\") ||
      StartsWithUpper(dos_path, u"\\??\\GLOBALROOT\\")) {
    dos_path.remove_prefix(kGlobalRoot - 1);
  }
  if (StartsWithUpper(dos_path, u"\\DEVICE\\")) {
    // A shadow copy's device: its frozen copy.
    const size_t end = dos_path.find(u'\\', 8);
    std::string snapshot_root;
    if (ShadowCopyDeviceRoot(dos_path.substr(0, end), &snapshot_root)) {
      std::string tail =
          end == WStringView::npos ? std::string() : Utf16ToUtf8(dos_path.substr(end));
      std::replace(tail.begin(), tail.end(), '\\', '/');
      while (tail.size() > 1 && tail.back() == '/') tail.pop_back();
      if (tail == "/") tail.clear();
      *linux_path = snapshot_root + tail;
      return true;
    }
    if (!DevicePathToDosPath(dos_path, &dos)) return false;
    dos_path = dos;
  }
  WStringView p = StripPrefix(dos_path);
  if (p.size() < 2 || p[1] != ':') return false;
  WStringView rest = p.substr(2);
  if (!rest.empty() && rest[0] != '\\' && rest[0] != '/') return false;  // drive-relative
  // Every file access of the program comes through here: the output is
  // built in place (the caller's string keeps its room), ASCII text without
  // a conversion of its own.
  std::string& out = *linux_path;
  if (!VolumeRootInto(static_cast<char>(p[0] < 128 ? p[0] : 0), out)) return false;
  const size_t tail_start = out.size();
  // Separators become '/', repeated ones fold into one.
  auto append = [&out, tail_start](char c) {
    if (c == '\\') c = '/';
    if (c == '/' && out.size() > tail_start && out.back() == '/') return;
    out.push_back(c);
  };
  size_t i = 0;
  for (; i < rest.size() && rest[i] < 0x80; ++i) append(static_cast<char>(rest[i]));
  if (i < rest.size()) {
    for (char c : Utf16ToUtf8(rest.substr(i))) append(c);
  }
  if (out.empty()) out = "/";
  return true;
}

bool LinuxPathToDos(std::string_view linux_path, WString* dos_path) {
  if (linux_path.empty() || linux_path[0] != '/') return false;
  const Volume* best = nullptr;
  auto volumes = ListVolumes();
  for (const auto& v : volumes) {
    const std::string& r = v.linux_root;
    bool match = r == "/" || (linux_path.substr(0, r.size()) == r &&
                              (linux_path.size() == r.size() || linux_path[r.size()] == '/'));
    if (match && (!best || r.size() > best->linux_root.size())) best = &v;
  }
  if (!best) return false;
  std::string rest(best->linux_root == "/" ? linux_path
                                           : linux_path.substr(best->linux_root.size()));
  std::replace(rest.begin(), rest.end(), '/', '\\');
  if (rest.empty()) rest = "\\";
  WString out;
  out.push_back(static_cast<char16_t>(best->letter));
  out.push_back(u':');
  out += Utf8ToUtf16(rest);
  *dos_path = out;
  return true;
}

WString DrivePathOfLinuxPath(std::string_view linux_path) {
  WString dos;
  if (LinuxPathToDos(linux_path, &dos)) return dos;
  return Utf8ToUtf16(linux_path);
}

bool DosPathToDevicePath(WStringView dos_path, WString* device_path) {
  WStringView p = StripPrefix(dos_path);
  if (p.size() < 2 || p[1] != ':') return false;
  auto vol = FindVolume(static_cast<char>(p[0] < 128 ? p[0] : 0));
  if (!vol) return false;
  *device_path = vol->device_name + WString(p.substr(2));
  return true;
}

bool DevicePathToDosPath(WStringView device_path, WString* dos_path) {
  WString upper = UpperName(device_path);
  for (const auto& v : ListVolumes()) {
    WString dev = UpperName(v.device_name);
    if (upper.compare(0, dev.size(), dev) == 0 &&
        (upper.size() == dev.size() || upper[dev.size()] == u'\\')) {
      WString out;
      out.push_back(static_cast<char16_t>(v.letter));
      out.push_back(u':');
      out += WString(device_path.substr(dev.size()));
      if (out.size() == 2) out.push_back(u'\\');
      *dos_path = out;
      return true;
    }
  }
  return false;
}

bool GetEnvironmentVariableW(WStringView name, WString* value) {
  State& s = GetState();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.env.find(UpperName(name));
    if (it != s.env.end()) {
      *value = it->second;
      return true;
    }
  }
  const char* v = std::getenv(Utf16ToUtf8(name).c_str());
  if (!v) return false;
  *value = Utf8ToUtf16(v);
  return true;
}

void SetEnvironmentVariableW(WStringView name, const WString* value) {
  State& s = GetState();
  std::lock_guard<std::mutex> guard(s.lock);
  if (value) {
    s.env[UpperName(name)] = *value;
  } else {
    s.env.erase(UpperName(name));
  }
}

WString ExpandEnvironmentStringsW(WStringView text) {
  WString out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == u'%') {
      size_t end = text.find(u'%', i + 1);
      if (end != WStringView::npos && end > i + 1) {
        WString value;
        if (GetEnvironmentVariableW(text.substr(i + 1, end - i - 1), &value)) {
          out += value;
          i = end + 1;
          continue;
        }
        // Unknown: keep "%NAME" and go on from the closing '%'.
        out += WString(text.substr(i, end - i));
        i = end;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace winemu
