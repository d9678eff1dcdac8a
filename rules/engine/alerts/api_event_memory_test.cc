// The API-event memory populator against the memory of real other
// processes (the memory child): the acting and target regions of an API
// event with their hashes, the compressed content sent once per content in
// diagnostic alerts only, raw bytes never left in an alert, and a process
// whose start key no longer matches the event's never read.
#include "rules/engine/alerts/api_event_memory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logging/log_capture_test_util.h"
#include "document/text/text_conversion.h"
#include "eventlib/api_event.h"
#include "eventlib/file_event.h"
#include "platform/api_utils.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "rules/alerts/testdata/memory_child_client.h"
#include "winemu/processes/processes.h"

namespace RulesEngine {
namespace {

using tktest::TextAt;

// The two sizes differ as well as the seeds, so acting and target content have different hashes
// and a mix-up of the two sides shows.
constexpr uint64_t kActingSize = 16 * 1024;
constexpr uint64_t kTargetSize = 24 * 1024;

// The digest by the library itself, not through the agent's wrapper.
std::string Sha256Hex(const std::string& bytes) {
  // The buffer has room for the longest digest the library knows; EVP_Digest sets `length` to the
  // 32 bytes SHA-256 uses, which gives 64 hex characters.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, as the alert's hex has it: byte 0xab gives 0xab >> 4 = 10, 'a', then 0xab &
    // 15 = 11, 'b'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Recomputes what the child puts in an allocation of this seed, so the expected bytes do not come
// from reading the child's memory.
std::string Pattern(uint64_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (uint64_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(tktest::MemoryChildPatternByte(i, seed));
  }
  return bytes;
}

// One memory child with an allocation of known bytes and its start key.
struct Child {
  // Failures do not throw: a return on the way leaves `base` or `startKey` at 0, which ok()
  // reports. Check ok() before using either.
  explicit Child(uint32_t seed, uint64_t size)
      : process(TK_MEMORY_CHILD_PATH), bytes(Pattern(size, seed)) {
    if (!process.ok()) return;
    base = process.Allocate(size, seed);
    // This handle serves the start key query alone and is closed below; the populator has to open
    // its own from the pid in the event.
    winemu::HANDLE handle = winemu::OpenProcess(
        winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, process.pid());
    if (handle == nullptr) return;
    uint64_t key = 0;
    if (WinApi::QueryProcessStartKey(handle, 0, &key) == kStatusSuccess) {
      startKey = static_cast<int64_t>(key);
    }
    winemu::CloseHandle(handle);
  }
  bool ok() const { return base != 0 && startKey != 0; }

  tktest::MemoryChild process;
  std::string bytes;
  uint64_t base = 0;
  int64_t startKey = 0;
};

// The fixture hands its own `cache_` to the populator, so the size checks count the contents of
// one test and not what the program's cache holds.
class ApiEventMemoryTest : public tktest::AlertDocumentTest {
 protected:
  void SetUp() override {
    AlertDocumentTest::SetUp();
    // Contents differ from run to run of one process (repeats), so that
    // nothing depends on what the program's cache saw before.
    static uint32_t run = 0;
    // Runs are 4 apart, which leaves room for the target's seed + 1: with pid 1000 the first run
    // uses 16004 and 16005, the second 16008 and 16009. Remainders 2 and 3 by 4 stay free for
    // further children of a test.
    const uint32_t seed = static_cast<uint32_t>(getpid()) * 16 + (++run) * 4;
    acting_ = std::make_unique<Child>(seed, kActingSize);
    ASSERT_TRUE(acting_->ok());
    // A second allocation of the same child for the target side.
    targetBase_ = acting_->process.Allocate(kTargetSize, seed + 1);
    // A fatal failure here skips the test body, but TearDown still runs and ends the child.
    ASSERT_NE(targetBase_, 0u);
    targetBytes_ = Pattern(kTargetSize, seed + 1);
  }
  void TearDown() override {
    acting_.reset();
    AlertDocumentTest::TearDown();
  }

  // An API event of the acting child naming both allocations of it.
  std::shared_ptr<ApiEvent> SelfEvent() const {
    // Both addresses lie inside their allocations (100 and 200 bytes in), so the region has to be
    // found from an address within it. No target start key is set: the target pid is the event's
    // own, and the acting key covers it.
    auto event = std::make_shared<ApiEvent>();
    event->SetPid(acting_->process.pid());
    event->SetProcessStartKey(acting_->startKey);
    event->SetActingAddress(acting_->base + 100);
    event->SetTargetAddress(targetBase_ + 200);
    event->SetTargetProcessId(acting_->process.pid());
    return event;
  }

  // Runs the populator the way an alert gets it, through the builder. The result can be null after
  // a failed build, so callers assert on it before use.
  std::shared_ptr<Quorvel::QuorvelMap> Build(const std::shared_ptr<Event>& event, bool production) {
    AlertBuilder builder;
    builder.AddPopulator(ApiEventMemoryContentPopulator{event, &cache_});
    std::shared_ptr<Quorvel::QuorvelMap> alert;
    EXPECT_EQ(
        production ? builder.BuildProductionAlert(alert) : builder.BuildDiagnosticAlert(alert),
        kStatusSuccess);
    return alert;
  }

  MemoryContentCache cache_;
  std::unique_ptr<Child> acting_;
  uint64_t targetBase_ = 0;
  std::string targetBytes_;
};

// The region under `path`; empty when there is none.
Quorvel::QuorvelMap Region(const Quorvel::QuorvelMap& alert, const char* path) {
  Quorvel::QuorvelMap region;
  (void)alert.GetMapByPath(path, region);
  return region;
}

// The inflated compressed bytes of a region, or "<none>".
std::string Compressed(const Quorvel::QuorvelMap& region, size_t expected) {
  // Undoes the writer's steps in reverse: base64 first, then zlib. `expected` is the inflated
  // size, the size of the child's allocation.
  std::string encoded;
  if (region.GetString("bytes_compressed", encoded) != kStatusSuccess) return "<none>";
  std::string compressed;
  EXPECT_EQ(StringLib::Base64DecodeString(encoded, compressed), kStatusSuccess);
  return tktest::ZlibInflate(compressed, expected);
}

// Builds three alerts from one event with one cache; the order carries the test. Had the
// production alert entered the digests, the first diagnostic one would lack its compressed bytes.
TEST_F(ApiEventMemoryTest, DiagnosticAlertsCarryEachContentCompressedOnceAndAlwaysItsHash) {
  const std::shared_ptr<ApiEvent> event = SelfEvent();
  // Has to exist before the first build: the count at the end covers 3 alerts with 2 regions, 6
  // lines.
  tktest::LogCapture log(kLogDebug);
  struct Side {
    const char* path;
    uint64_t base;
    const std::string* bytes;
  };
  const Side sides[] = {{"process.Ext.memory_region", acting_->base, &acting_->bytes},
                        {"Target.process.Ext.memory_region", targetBase_, &targetBytes_}};

  // A production alert first: the hash only, and the content is not taken
  // as sent.
  for (const char* kind : {"production", "first diagnostic", "second diagnostic"}) {
    SCOPED_TRACE(kind);
    const bool production = std::string(kind) == "production";
    const bool first = std::string(kind) == "first diagnostic";
    const std::shared_ptr<Quorvel::QuorvelMap> alert = Build(event, production);
    ASSERT_NE(alert, nullptr);
    for (const Side& side : sides) {
      SCOPED_TRACE(side.path);
      const Quorvel::QuorvelMap region = Region(*alert, side.path);
      uint64_t base = 0;
      ASSERT_EQ(region.GetU64("allocation_base", base), kStatusSuccess);
      EXPECT_EQ(base, side.base);
      EXPECT_EQ(TextAt(region, "allocation_type"), "PRIVATE");
      EXPECT_EQ(TextAt(region, "hash.sha256"), Sha256Hex(*side.bytes));
      EXPECT_FALSE(region.HasKey("bytes"));
      bool present = false;
      // Outside the first diagnostic alert the key must be missing altogether, not merely false.
      // `present` keeps its false when the read fails, so the next check holds in both cases.
      EXPECT_EQ(region.GetBool("bytes_compressed_present", present) == kStatusSuccess, first);
      EXPECT_EQ(present, first);
      if (first) {
        // Compared as a bool so that a mismatch prints the short message and not kilobytes of
        // binary data.
        EXPECT_TRUE(Compressed(region, side.bytes->size()) == *side.bytes)
            << "the inflated bytes are not the child's";
      } else {
        EXPECT_EQ(Compressed(region, side.bytes->size()), "<none>");
      }
    }
  }
  // One digest per region, both entered by the first diagnostic alert; the production alert adds
  // none and the second diagnostic one finds them held.
  EXPECT_EQ(cache_.size(), 2u);
  // No signature scanner: every region's scan is skipped with the debug
  // line.
  EXPECT_EQ(
      log.Count(kLogDebug, "PopulateYaraInfo() failed with ffffff1a (Object is not initialized)"),
      6u);
}

TEST_F(ApiEventMemoryTest, AProcessWhoseStartKeyChangedIsNotRead) {
  // Remainder 3 by 4 is a seed that no run of the fixture takes, so this child's content differs
  // from both allocations of the acting child.
  Child other(static_cast<uint32_t>(getpid()) * 16 + 3, kActingSize);
  ASSERT_TRUE(other.ok());
  struct Case {
    const char* name;
    bool actingKeyMatches;
    int targetProcess;  // 0: none named, 1: the acting child, 2: the other child
    int targetKey;      // 0: none, 1: matching, 2: another
    bool acting;
    bool target;
  };
  // Two rules decide the target side. Without a target key, a target in the event's own process
  // stands or falls with the acting key: in the third case both sides go unread. With a target
  // key, that key decides: in the fourth case the acting side is refused while the target side of
  // the same process is read. A different process needs a matching target key, and having none
  // counts as a mismatch.
  const Case cases[] = {
      {"one handle for both sides", true, 0, 0, true, true},
      {"the same pid named as target", true, 1, 0, true, true},
      {"acting key changed, target is the same process", false, 0, 0, false, false},
      {"acting key changed, target checked by its own key", false, 1, 1, false, true},
      {"another target process with its key", true, 2, 1, true, true},
      {"another target process whose key changed", true, 2, 2, true, false},
      {"another target process without a key", true, 2, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<ApiEvent>();
    event->SetPid(acting_->process.pid());
    // One off the real key stands for a pid that has since passed to another process.
    event->SetProcessStartKey(acting_->startKey + (c.actingKeyMatches ? 0 : 1));
    event->SetActingAddress(acting_->base);
    const Child& target = c.targetProcess == 2 ? other : *acting_;
    // Unless the other child is the target, the address is the second allocation of the acting
    // child.
    const uint64_t target_address = c.targetProcess == 2 ? other.base : targetBase_;
    event->SetTargetAddress(target_address);
    if (c.targetProcess != 0) event->SetTargetProcessId(target.process.pid());
    if (c.targetKey != 0) {
      event->SetTargetProcessStartKey(target.startKey + (c.targetKey == 1 ? 0 : 1));
    }
    // Production alerts leave the cache alone, so the cases can repeat the same contents without
    // affecting one another. The hash shows whether the bytes were read.
    const std::shared_ptr<Quorvel::QuorvelMap> alert = Build(event, true);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(TextAt(*alert, "process.Ext.memory_region.hash.sha256"),
              c.acting ? Sha256Hex(acting_->bytes) : "<none>");
    const std::string& target_bytes = c.targetProcess == 2 ? other.bytes : targetBytes_;
    EXPECT_EQ(TextAt(*alert, "Target.process.Ext.memory_region.hash.sha256"),
              c.target ? Sha256Hex(target_bytes) : "<none>");
  }
}

TEST_F(ApiEventMemoryTest, RawBytesAreRemovedWhateverTheEvent) {
  // A populator before this one left region bytes on both sides.
  AlertPopulator leaky = [](std::shared_ptr<Quorvel::QuorvelMap>& alert, bool) {
    // The alert starts empty, so these two calls also create the maps around "bytes".
    TK_RETURN_IF_ERROR(alert->SetStringByPath("process.Ext.memory_region.bytes", true, "AAAA"));
    return alert->SetStringByPath("Target.process.Ext.memory_region.bytes", true, "AAAA");
  };
  // Has a pid like an API event but is of another type, so no region is read and just the removal
  // runs.
  auto file = std::make_shared<FileEvent>();
  file->SetPid(acting_->process.pid());
  struct Case {
    const char* name;
    std::shared_ptr<Event> event;
    NimboStatus status;
  };
  const Case cases[] = {
      {"not an API event", file, kStatusSuccess},
      {"no event", nullptr, kStatusObjectIsNotInitialized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto alert = std::make_shared<Quorvel::QuorvelMap>();
    ASSERT_EQ(leaky(alert, false), kStatusSuccess);
    // Called directly and not through a builder, so that the populator's own status can be
    // checked.
    const ApiEventMemoryContentPopulator populator{c.event, &cache_};
    EXPECT_EQ(populator.Populate(alert, false), c.status);
    EXPECT_EQ(TextAt(*alert, "process.Ext.memory_region.bytes"), "<none>");
    EXPECT_EQ(TextAt(*alert, "Target.process.Ext.memory_region.bytes"), "<none>");
    // The removal takes "bytes" and leaves the maps that held it.
    EXPECT_TRUE(alert->HasKey("Target"));
  }
  std::shared_ptr<Quorvel::QuorvelMap> none;
  const ApiEventMemoryContentPopulator populator{SelfEvent(), &cache_};
  EXPECT_EQ(populator.Populate(none, false), kStatusInvalidParameter);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(ApiEventMemoryTest, ARegionThatCannotBeReadIsStillNamedEmpty) {
  // Query and read access are both granted, so the empty region below is due to the address and
  // not to the handle.
  winemu::HANDLE handle = winemu::OpenProcess(
      winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ, false, acting_->process.pid());
  ASSERT_NE(handle, nullptr);
  const std::shared_ptr<ApiEvent> event = SelfEvent();
  Quorvel::QuorvelMap target;
  // Address 0 names no region.
  EXPECT_EQ(AddMemoryRegionContent(event, handle, 0, target, false, cache_), kStatusSuccess);
  Quorvel::QuorvelMap region;
  // Unreadable facts count as success: the region is present but empty, which differs from the
  // refused calls below, where nothing is added.
  ASSERT_EQ(target.GetMapByPath("process.Ext.memory_region", region), kStatusSuccess);
  EXPECT_TRUE(region.IsEmpty());

  // Shared by the three refused calls: a null handle, the invalid handle value, and a null event
  // with a good handle. It must still be empty after all of them.
  Quorvel::QuorvelMap untouched;
  EXPECT_EQ(AddMemoryRegionContent(event, nullptr, acting_->base, untouched, false, cache_),
            kStatusUnexpectedFailure);
  EXPECT_EQ(AddMemoryRegionContent(event, winemu::INVALID_HANDLE_VALUE, acting_->base, untouched,
                                   false, cache_),
            kStatusUnexpectedFailure);
  EXPECT_EQ(AddMemoryRegionContent(nullptr, handle, acting_->base, untouched, false, cache_),
            kStatusUnexpectedFailure);
  EXPECT_TRUE(untouched.IsEmpty());
  winemu::CloseHandle(handle);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST(MemoryContentCacheTest, ALookupDoesNotRefreshAndTheOldestIsForgotten) {
  MemoryContentCache cache(2);
  // Sets the first byte and leaves the other 31 zero, so the three keys differ in one byte.
  const ContentDigest a{1};
  const ContentDigest b{2};
  const ContentDigest c{3};
  ASSERT_EQ(cache.Put(a, true), kStatusSuccess);
  ASSERT_EQ(cache.Put(b, true), kStatusSuccess);
  // Looking a up leaves it the oldest: c pushes it out.
  EXPECT_TRUE(cache.Contains(a));
  // With room for 2, the third entry forces one out. Had Contains refreshed a, b would be the
  // oldest and go instead.
  ASSERT_EQ(cache.Put(c, true), kStatusSuccess);
  EXPECT_FALSE(cache.Contains(a));
  EXPECT_TRUE(cache.Contains(b));
  EXPECT_TRUE(cache.Contains(c));
  EXPECT_EQ(MemoryContentCache::Instance().capacity(), 16384u);
  EXPECT_EQ(&MemoryContentCache::Instance(), &MemoryContentCache::Instance());
}

}  // namespace
}  // namespace RulesEngine
