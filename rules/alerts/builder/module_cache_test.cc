// The module list of alert process maps: gathered from a real child
// process, served from the module cache once the child has exited, the cache
// key and its refusals, the recency bound, the deep copies, and the module
// digests and signatures from a test's own image facts.
#include "rules/alerts/builder/module_cache.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/caches/lru_cache.h"
#include "document/values/quorvel_map.h"
#include "events/state/image_information.h"
#include "platform/process/process_test_util.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/feature/alerts_settings.h"

namespace {

using Quorvel::QuorvelMap;
using TemplateEvents::ModuleCacheKey;
using TemplateEvents::ModuleList;
using TemplateEvents::ModuleListCache;

// A pid no process can have (beyond every pid limit, still 32 bits), so the
// live gathering fails for it and the cache is the only source.
constexpr uint32_t kNoSuchPid = 4000000000u;

QuorvelMap ProcessMap(uint64_t pid, const char* start) {
  QuorvelMap map;
  EXPECT_EQ(map.SetU64("pid", pid), kStatusSuccess);
  if (start != nullptr) {
    EXPECT_EQ(map.SetString("start", start), kStatusSuccess);
  }
  return map;
}

std::shared_ptr<ProcessModuleInfo> Module(const WString& path, uint64_t base, uint64_t size,
                                          const std::string& sha256 = {}) {
  auto module = std::make_shared<ProcessModuleInfo>();
  module->path = path;
  module->baseAddress = base;
  module->size = size;
  module->sha256 = sha256;
  module->image = std::make_shared<ProcessModuleImage>();
  module->image->SetPath(path);
  module->image->sha256 = sha256;
  return module;
}

uint64_t DllCount(const QuorvelMap& process_map) {
  QuorvelMap ext;
  if (process_map.GetMap("Ext", ext) != kStatusSuccess) return 0;
  uint64_t count = 0;
  if (ext.GetVectorSize("dll", count) != kStatusSuccess) return 0;
  return count;
}

QuorvelMap DllAt(const QuorvelMap& process_map, uint64_t index) {
  QuorvelMap ext;
  QuorvelMap module;
  EXPECT_EQ(process_map.GetMap("Ext", ext), kStatusSuccess);
  EXPECT_EQ(ext.GetMapAt("dll", index, module), kStatusSuccess);
  return module;
}

WString Wide(const QuorvelMap& map, const char* key) {
  WString out;
  (void)map.GetWideString(key, out);
  return out;
}

// A unique start text, so that no two tests (or runs) share a key.
std::string StartText(const char* tag) {
  return std::string("2026-01-01T00:00:00.000Z/") + tag + "/" + std::to_string(::getpid());
}

TEST(ModuleCacheTest, LiveListFirstThenTheCachedListAfterTheProcessExited) {
  ModuleListCache cache(TemplateEvents::kModuleCacheCapacity);
  tktest::SleepingChild child;
  const std::string start = StartText("live");
  QuorvelMap live = ProcessMap(child.pid(), start.c_str());
  TemplateEvents::AddModules(live, cache);

  ASSERT_GE(DllCount(live), 2u) << live.ToJsonString();
  const QuorvelMap executable = DllAt(live, 0);
  EXPECT_EQ(Wide(executable, "path"), tktest::SleepImagePath());
  EXPECT_EQ(Wide(executable, "name"), u"sleep");
  uint64_t mapped = 0;
  EXPECT_EQ(executable.GetU64ByPath("Ext.mapped_address", mapped), kStatusSuccess);
  EXPECT_GT(mapped, 0u);
  EXPECT_EQ(executable.GetU64ByPath("Ext.mapped_size", mapped), kStatusSuccess);
  EXPECT_GT(mapped, 0u);
  bool libc = false;
  for (uint64_t i = 0; i < DllCount(live); ++i)
    libc |= Wide(DllAt(live, i), "name") == u"libc.so.6";
  EXPECT_TRUE(libc) << live.ToJsonString();
  EXPECT_EQ(cache.size(), 1u);

  const uint32_t pid = child.pid();
  child.Reap();
  if (::kill(static_cast<pid_t>(pid), 0) == 0) GTEST_SKIP() << "pid reused at once";

  // The same process instance: the cached list, as it was written live.
  QuorvelMap exited = ProcessMap(pid, start.c_str());
  TemplateEvents::AddModules(exited, cache);
  EXPECT_EQ(exited.ToJsonString(), live.ToJsonString());
  EXPECT_EQ(cache.hits(), 1);

  // Another process that had the pid: not its list, and nothing written.
  const std::string other = StartText("other");
  QuorvelMap reused = ProcessMap(pid, other.c_str());
  TemplateEvents::AddModules(reused, cache);
  EXPECT_FALSE(reused.HasKey("Ext")) << reused.ToJsonString();
}

TEST(ModuleCacheTest, AMapWithoutStartIsListedLiveButNeverCached) {
  ModuleListCache cache(TemplateEvents::kModuleCacheCapacity);
  tktest::SleepingChild child;
  QuorvelMap live = ProcessMap(child.pid(), nullptr);
  TemplateEvents::AddModules(live, cache);
  EXPECT_GE(DllCount(live), 2u);
  EXPECT_EQ(cache.size(), 0u);

  const uint32_t pid = child.pid();
  child.Reap();
  if (::kill(static_cast<pid_t>(pid), 0) == 0) GTEST_SKIP() << "pid reused at once";
  QuorvelMap exited = ProcessMap(pid, nullptr);
  TemplateEvents::AddModules(exited, cache);
  EXPECT_FALSE(exited.HasKey("Ext")) << exited.ToJsonString();
}

TEST(ModuleCacheTest, KeyOfAProcessMap) {
  struct Case {
    const char* name;
    bool hasPid;
    uint64_t pid;
    const char* start;
    NimboStatus expected;
  };
  const Case cases[] = {
      {"valid", true, 4321, "s", kStatusSuccess},
      {"largest 32-bit pid", true, 0xFFFFFFFFull, "s", kStatusSuccess},
      {"pid beyond 32 bits", true, 0x100000000ull, "s", kStatusInvalidType},
      {"no pid", false, 0, "s", kStatusNotFound},
      {"no start", true, 4321, nullptr, kStatusNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorvelMap map;
    if (c.hasPid) {
      ASSERT_EQ(map.SetU64("pid", c.pid), kStatusSuccess);
    }
    if (c.start != nullptr) {
      ASSERT_EQ(map.SetString("start", c.start), kStatusSuccess);
    }
    ModuleCacheKey key{7, "untouched"};
    EXPECT_EQ(TemplateEvents::ReadModuleCacheKey(map, key), c.expected);
    if (c.expected == kStatusSuccess) {
      EXPECT_EQ(key.pid, static_cast<uint32_t>(c.pid));
      EXPECT_EQ(key.start, c.start);
    } else {
      EXPECT_EQ(key, (ModuleCacheKey{7, "untouched"}));
    }

    // A key that cannot be read neither fills nor reads the cache.
    ModuleListCache cache(TemplateEvents::kModuleCacheCapacity);
    const ModuleList modules{Module(u"C:\\x\\a.dll", 0x1000, 0x2000)};
    EXPECT_EQ(TemplateEvents::PutModules(cache, map, modules), c.expected);
    ModuleList out;
    EXPECT_EQ(TemplateEvents::GetModules(cache, map, out), c.expected);
    EXPECT_EQ(out.size(), c.expected == kStatusSuccess ? 1u : 0u);
  }

  // The hash of a key is FNV-1a over "<pid>-<start>".
  const std::string text = "4321-2026-01-01T00:00:00.000Z";
  EXPECT_EQ(TemplateEvents::ModuleCacheKeyHash()(ModuleCacheKey{4321, "2026-01-01T00:00:00.000Z"}),
            static_cast<size_t>(LruCacheDetail::Fnv1a64(text.data(), text.size())));
}

TEST(ModuleCacheTest, ModuleMapsFromTheCachedList) {
  ModuleListCache cache(TemplateEvents::kModuleCacheCapacity);
  const std::string start = StartText("fields");
  QuorvelMap stored = ProcessMap(kNoSuchPid, start.c_str());
  const ModuleList modules{
      Module(u"C:\\Program Files\\App\\app.exe", 0x140000000ull, 0x5000),
      Module(u"C:\\Windows\\System32\\zero.dll", 0, 0),
      Module(u"C:\\Windows\\System32\\base.dll", 0x7ff000000000ull, 0),
      Module(u"", 0x1000, 0x1000),
      Module(u"C:\\Windows\\System32\\size.dll", 0, 0x3000),
  };
  ASSERT_EQ(TemplateEvents::PutModules(cache, stored, modules), kStatusSuccess);

  QuorvelMap map = ProcessMap(kNoSuchPid, start.c_str());
  TemplateEvents::AddModules(map, cache);
  ASSERT_EQ(DllCount(map), 4u) << map.ToJsonString();  // the module without a path is left out
  EXPECT_EQ(DllAt(map, 0).ToJsonString(),
            R"({"Ext":{"mapped_address":5368709120,"mapped_size":20480},)"
            R"("name":"app.exe","path":"C:\\Program Files\\App\\app.exe"})");
  EXPECT_EQ(DllAt(map, 1).ToJsonString(),
            R"({"name":"zero.dll","path":"C:\\Windows\\System32\\zero.dll"})");
  EXPECT_EQ(DllAt(map, 2).ToJsonString(),
            R"({"Ext":{"mapped_address":140668768878592},)"
            R"("name":"base.dll","path":"C:\\Windows\\System32\\base.dll"})");
  EXPECT_EQ(DllAt(map, 3).ToJsonString(),
            R"({"Ext":{"mapped_size":12288},)"
            R"("name":"size.dll","path":"C:\\Windows\\System32\\size.dll"})");
  // Only a live gathering fills the cache; the fallback does not store again.
  EXPECT_EQ(cache.size(), 1u);

  // Neither the process nor the cache: nothing is written.
  const std::string unknown = StartText("unknown");
  QuorvelMap missing = ProcessMap(kNoSuchPid, unknown.c_str());
  TemplateEvents::AddModules(missing, cache);
  EXPECT_EQ(missing.ToJsonString(), ProcessMap(kNoSuchPid, unknown.c_str()).ToJsonString());
}

TEST(ModuleCacheTest, TheLeastRecentlyUsedOfSixProcessesIsGone) {
  ModuleListCache cache(TemplateEvents::kModuleCacheCapacity);
  std::vector<QuorvelMap> maps;
  for (uint32_t i = 0; i < 6; ++i) maps.push_back(ProcessMap(100 + i, "same start"));
  for (uint32_t i = 0; i < 5; ++i) {
    const ModuleList list{Module(u"C:\\p" + WString(1, static_cast<char16_t>(u'0' + i)), i, 1)};
    ASSERT_EQ(TemplateEvents::PutModules(cache, maps[i], list), kStatusSuccess);
  }
  // Reading the oldest makes it the most recent; storing the second again
  // replaces it in place of a new entry.
  ModuleList out;
  ASSERT_EQ(TemplateEvents::GetModules(cache, maps[0], out), kStatusSuccess);
  ASSERT_EQ(TemplateEvents::PutModules(cache, maps[1], {Module(u"C:\\again", 9, 9)}),
            kStatusSuccess);
  EXPECT_EQ(cache.size(), 5u);
  ASSERT_EQ(TemplateEvents::PutModules(cache, maps[5], {Module(u"C:\\p5", 5, 1)}), kStatusSuccess);
  EXPECT_EQ(cache.size(), 5u);

  const int64_t misses_before = cache.misses();
  out.clear();
  EXPECT_EQ(TemplateEvents::GetModules(cache, maps[2], out), kStatusNotFound);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cache.misses(), misses_before + 1);
  for (size_t i : {0u, 1u, 3u, 4u, 5u}) {
    SCOPED_TRACE(i);
    out.clear();
    ASSERT_EQ(TemplateEvents::GetModules(cache, maps[i], out), kStatusSuccess);
    ASSERT_EQ(out.size(), 1u);
  }
  out.clear();
  ASSERT_EQ(TemplateEvents::GetModules(cache, maps[1], out), kStatusSuccess);
  EXPECT_EQ(out[0]->path, u"C:\\again");
}

TEST(ModuleCacheTest, TheCacheKeepsAndHandsOutCopiesOnly) {
  ModuleListCache cache(TemplateEvents::kModuleCacheCapacity);
  const QuorvelMap map = ProcessMap(55, "copies");
  ModuleList original{Module(u"C:\\x\\a.dll", 0x1000, 0x2000, "aa"), Module(u"C:\\x\\b.dll", 0, 0)};
  original[1]->image.reset();
  ASSERT_EQ(TemplateEvents::PutModules(cache, map, original), kStatusSuccess);

  // Changing the caller's records after the store leaves the cache alone.
  original[0]->path = u"C:\\changed";
  original[0]->image->sha256 = "changed";

  ModuleList first{Module(u"C:\\kept", 1, 1)};
  ASSERT_EQ(TemplateEvents::GetModules(cache, map, first), kStatusSuccess);
  ASSERT_EQ(first.size(), 3u);  // appended after what the list held
  EXPECT_EQ(first[0]->path, u"C:\\kept");
  EXPECT_EQ(first[1]->path, u"C:\\x\\a.dll");
  EXPECT_EQ(first[1]->baseAddress, 0x1000u);
  EXPECT_EQ(first[1]->size, 0x2000u);
  EXPECT_EQ(first[1]->sha256, "aa");
  ASSERT_NE(first[1]->image, nullptr);
  EXPECT_EQ(first[1]->image->sha256, "aa");
  EXPECT_NE(first[1]->image, original[0]->image);
  EXPECT_EQ(first[2]->image, nullptr);

  // Changing a record handed out leaves the cached one alone.
  first[1]->path = u"C:\\mine";
  first[1]->image->sha256 = "mine";
  ModuleList second;
  ASSERT_EQ(TemplateEvents::GetModules(cache, map, second), kStatusSuccess);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0], first[1]);
  EXPECT_NE(second[0]->image, first[1]->image);
  EXPECT_EQ(second[0]->path, u"C:\\x\\a.dll");
  EXPECT_EQ(second[0]->image->sha256, "aa");
}

// The kinds each image lookup of `host` asked for, in order.
std::vector<uint32_t> Kinds(tktest::TestAlertHost& host) {
  std::vector<uint32_t> kinds;
  for (const auto& request : host.ImageRequests()) kinds.push_back(request.second);
  return kinds;
}

Events::ImageInformation SignedFacts() {
  Events::ImageInformation facts;
  facts.hashesPresent = true;
  facts.md5 = "0123456789abcdef0123456789abcdef";
  facts.sha1 = "0123456789abcdef0123456789abcdef01234567";
  facts.sha256 = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90";
  facts.signaturePresent = true;
  facts.signature.statusText.clear();
  SignatureEntry signer;
  signer.signer.subjectName = u"Tarnvik Test Signer";
  signer.hasSigner = true;
  signer.statusName = u"trusted";
  facts.signature.signatures.push_back(signer);
  return facts;
}

// Puts the process-wide alerts settings back after a test changed them.
class SettingsScope {
 public:
  SettingsScope() : saved_(Alerts::Settings().Get()) {}
  ~SettingsScope() { Alerts::Settings().Publish(saved_); }

 private:
  const Alerts::PublishedSettings saved_;
};

TEST(ModuleCacheTest, SignaturesOfTheListedModules) {
  SettingsScope settings;
  Alerts::PublishedSettings published = Alerts::Settings().Get();
  published.hashMd5 = false;
  published.hashSha1 = false;
  Alerts::Settings().Publish(published);

  // Image facts from the test host's table, with the kinds each lookup
  // asked for.
  auto table = std::make_shared<tktest::TestAlertHost>();
  table->AddImage(u"C:\\x\\signed.dll", SignedFacts());
  Events::ImageInformation unsigned_facts;
  unsigned_facts.hashesPresent = true;
  unsigned_facts.sha256 = "ffff";
  table->AddImage(u"C:\\x\\plain.dll", unsigned_facts);
  const tktest::AlertHostScope scope(table);

  // No "dll" list, or no "pid": nothing is written, nothing looked up.
  for (const char* json : {R"({"pid":12})", R"({"pid":12,"Ext":{"ancestry":[]}})",
                           R"({"Ext":{"dll":[{"path":"C:\\x\\signed.dll"}]}})"}) {
    SCOPED_TRACE(json);
    QuorvelMap map;
    ASSERT_EQ(map.FromJson(json, 0), kStatusSuccess);
    const std::string before = map.ToJsonString();
    TemplateEvents::AddModuleSignatures(map);
    EXPECT_EQ(map.ToJsonString(), before);
  }
  EXPECT_TRUE(table->ImageRequests().empty());

  QuorvelMap map;
  ASSERT_EQ(map.FromJson(R"({"pid":12,"Ext":{"dll":[)"
                         R"({"path":"C:\\x\\signed.dll","name":"signed.dll"},)"
                         R"({"path":"C:\\x\\unknown.dll","name":"unknown.dll"},)"
                         R"("not a map",)"
                         R"({"name":"no path"},)"
                         R"({"path":"C:\\x\\plain.dll","name":"plain.dll"}]}})",
                         0),
            kStatusSuccess);
  TemplateEvents::AddModuleSignatures(map);
  const std::string once = map.ToJsonString();

  const QuorvelMap signed_module = DllAt(map, 0);
  std::string text;
  EXPECT_EQ(signed_module.GetStringByPath("hash.sha256", text), kStatusSuccess);
  EXPECT_EQ(text, SignedFacts().sha256);
  EXPECT_NE(signed_module.GetStringByPath("hash.md5", text), kStatusSuccess) << "md5 is off";
  EXPECT_NE(signed_module.GetStringByPath("hash.sha1", text), kStatusSuccess) << "sha1 is off";
  QuorvelMap ext;
  ASSERT_EQ(signed_module.GetMap("Ext", ext), kStatusSuccess);
  uint64_t signatures = 0;
  ASSERT_EQ(ext.GetVectorSize("code_signature", signatures), kStatusSuccess);
  EXPECT_EQ(signatures, 1u);
  EXPECT_EQ(signed_module.GetStringByPath("code_signature.subject_name", text), kStatusSuccess)
      << once;
  EXPECT_EQ(text, "Tarnvik Test Signer");
  QuorvelMap first;
  ASSERT_EQ(ext.GetMapAt("code_signature", 0, first), kStatusSuccess);
  QuorvelMap own;
  ASSERT_EQ(signed_module.GetMap("code_signature", own), kStatusSuccess);
  EXPECT_EQ(own.ToJsonString(), first.ToJsonString());

  // A file that cannot be described keeps only what it had.
  const QuorvelMap unknown = DllAt(map, 1);
  EXPECT_FALSE(unknown.HasKey("hash"));
  EXPECT_FALSE(unknown.HasKey("code_signature"));
  QuorvelMap unknown_ext;
  if (unknown.GetMap("Ext", unknown_ext) == kStatusSuccess) {
    EXPECT_FALSE(unknown_ext.HasKey("code_signature"));
  }

  // Facts without signature data: the default record, one entry.
  const QuorvelMap plain = DllAt(map, 4);
  EXPECT_EQ(plain.GetStringByPath("hash.sha256", text), kStatusSuccess);
  EXPECT_EQ(text, "ffff");
  EXPECT_TRUE(plain.HasKey("code_signature")) << once;

  // SHA-256 and the signature, for the three modules with a path.
  EXPECT_EQ(Kinds(*table), (std::vector<uint32_t>{0x14, 0x14, 0x14}));

  // Every enrichment attempt refreshes: the fields are replaced, not added.
  TemplateEvents::AddModuleSignatures(map);
  EXPECT_EQ(map.ToJsonString(), once);

  // The settings add MD5 and SHA-1.
  published.hashMd5 = true;
  published.hashSha1 = true;
  Alerts::Settings().Publish(published);
  TemplateEvents::AddModuleSignatures(map);
  EXPECT_EQ(Kinds(*table).back(), 0x17u);
  EXPECT_EQ(DllAt(map, 0).GetStringByPath("hash.md5", text), kStatusSuccess);
  EXPECT_EQ(text, SignedFacts().md5);
  EXPECT_EQ(DllAt(map, 0).GetStringByPath("hash.sha1", text), kStatusSuccess);
  EXPECT_EQ(text, SignedFacts().sha1);
}

}  // namespace
