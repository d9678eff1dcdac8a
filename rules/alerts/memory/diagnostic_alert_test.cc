// A diagnostic alert about memory of a real other process, end to end: the
// memory child holds an allocation the test filled, the alert is built with
// the process populator, the region of the address and the malware-signature
// section whose scanned bytes travel compressed, and the bytes are read back
// out of the document (base64, then zlib) and compared with what the test
// wrote into the child.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "document/buffer.h"
#include "document/text/text_conversion.h"
#include "foundation/compression/compress_lib.h"
#include "rules/alerts/alerts_test_util.h"
#include "rules/alerts/builder/alert_builder.h"
#include "rules/alerts/builder/alert_builder_test_util.h"
#include "rules/alerts/builder/populators.h"
#include "rules/alerts/memory/memory_region.h"
#include "rules/alerts/signatures/malware_signature.h"
#include "rules/alerts/testdata/memory_child_client.h"
#include "winemu/processes/processes.h"

namespace {

// 64 KiB is below both the 4 MiB limit of the bytes window and the 32 MiB read limit, so the alert
// carries the whole allocation and the test can compare it byte for byte.
constexpr uint64_t kAllocation = 64 * 1024;
// The queried address lies 4096 bytes into the allocation, so it differs from the allocation's
// base and a mix-up of the two shows in the checks.
constexpr uint64_t kPayloadOffset = 4096;
constexpr uint32_t kSeed = 5;
// One word: the child takes the text of a "put" up to the first blank.
constexpr char kPayload[] = "diagnostic-payload-the-test-wrote-91c2-5d07";

class DiagnosticAlertTest : public tktest::AlertDocumentTest {
 protected:
  // A failed ASSERT returns from here at once. TearDown still runs then, possibly with `process_`
  // null.
  void SetUp() override {
    AlertDocumentTest::SetUp();
    child_ = std::make_unique<tktest::MemoryChild>(TK_MEMORY_CHILD_PATH);
    ASSERT_TRUE(child_->ok());
    base_ = child_->Allocate(kAllocation, kSeed);
    ASSERT_NE(base_, 0u);
    ASSERT_TRUE(child_->Put(base_ + kPayloadOffset, kPayload));
    expected_.resize(kAllocation);
    // `expected_` mirrors what the child's memory should hold: the seeded pattern in each byte,
    // then the payload laid over it.
    for (uint64_t i = 0; i < kAllocation; ++i) {
      expected_[i] = static_cast<char>(tktest::MemoryChildPatternByte(i, kSeed));
    }
    // sizeof counts the terminating NUL, so 1 is taken off; as many characters go in as are
    // replaced, and the string stays 65536 bytes long.
    expected_.replace(kPayloadOffset, sizeof(kPayload) - 1, kPayload);
    // The query right serves VirtualQueryEx and the read right the memory reads; MemoryRegionInfo
    // duplicates this handle with the same access.
    process_ = winemu::OpenProcess(winemu::PROCESS_QUERY_INFORMATION | winemu::PROCESS_VM_READ,
                                   false, child_->pid());
    ASSERT_NE(process_, nullptr);
  }
  void TearDown() override {
    if (process_ != nullptr) winemu::CloseHandle(process_);
    child_.reset();
    AlertDocumentTest::TearDown();
  }

  std::unique_ptr<tktest::MemoryChild> child_;
  uint64_t base_ = 0;
  std::string expected_;
  winemu::HANDLE process_ = nullptr;
};

TEST_F(DiagnosticAlertTest, TheRegionAndTheCompressedScanBytesCarryWhatTheChildHolds) {
  const uint64_t address = base_ + kPayloadOffset;
  // The populator below holds this and `address` by reference and runs inside
  // BuildDiagnosticAlert, so both must outlive that call.
  Alerts::SignatureBytesCache gate;
  AlertBuilder builder;
  builder.AddPopulator(Alerts::Populator::ProcessInfo{child_->pid(), tktest::kNoWait});
  builder.AddPopulator([&](std::shared_ptr<Quorvel::QuorvelMap>& document, bool production) {
    EXPECT_FALSE(production);
    Quorvel::QuorvelMap region;
    TK_RETURN_IF_ERROR(document->GetOrAddMap("memory_region", region));
    MemoryRegionInfo info(process_, address);
    TK_RETURN_IF_ERROR(info.status);
    // Without the signature part no copy of an image goes to disk; strings, PE detection and bytes
    // are still written.
    TK_RETURN_IF_ERROR(info.WriteRegionFields(region, false));
    // The scanner hands over the scanned bytes compressed; the section
    // carries them as they are.
    std::string scanned;
    if (region.GetBinary("bytes", scanned) != kStatusSuccess) return kStatusNotFound;
    Buffer plain;
    plain.Assign(scanned.data(), scanned.size());
    auto compressed = std::make_shared<Buffer>();
    TK_RETURN_IF_ERROR(CompressLib::CompressBuffer(plain, *compressed, -1));
    auto match = std::make_shared<AlertDetails::SignatureMatch>();
    match->artifactVersion = "1.0.7";
    match->sourceName = "memoryscan-diagnostic";
    match->ruleSha256 = std::string(64, 'a');
    match->ruleId = "rule-1";
    match->ruleName = "Payload_Marker";
    match->matched = {kPayload};
    return AlertDetails::AddMalwareSignature(*document, *document, {match}, compressed, gate);
  });
  std::shared_ptr<Quorvel::QuorvelMap> document;
  ASSERT_EQ(builder.BuildDiagnosticAlert(document), kStatusSuccess);

  int64_t pid = 0;
  ASSERT_EQ(document->GetS64ByPath("process.pid", pid), kStatusSuccess);
  EXPECT_EQ(pid, static_cast<int64_t>(child_->pid()));
  std::string executable;
  ASSERT_EQ(document->GetStringByPath("process.executable", executable), kStatusSuccess);
  EXPECT_NE(executable.find("alerts_memory_child"), std::string::npos) << executable;

  Quorvel::QuorvelMap region;
  ASSERT_EQ(document->GetMapByPath("memory_region", region), kStatusSuccess);
  std::string text;
  ASSERT_EQ(region.GetString("allocation_type", text), kStatusSuccess);
  EXPECT_EQ(text, "PRIVATE");
  uint64_t value = 0;
  ASSERT_EQ(region.GetU64("allocation_base", value), kStatusSuccess);
  EXPECT_EQ(value, base_);
  ASSERT_EQ(region.GetU64("allocation_size", value), kStatusSuccess);
  EXPECT_EQ(value, kAllocation);
  ASSERT_EQ(region.GetU64("bytes_allocation_offset", value), kStatusSuccess);
  // The window starts at the base and not at the payload: an allocation of at most 4 MiB is taken
  // whole, so the offset is 0 although the address lies 4096 bytes in.
  EXPECT_EQ(value, 0u);
  std::vector<std::string> strings;
  ASSERT_EQ(region.GetStringList("strings", strings), kStatusSuccess);
  // Exactly one string is expected, so the pattern must neither form a printable run that is
  // collected nor extend the payload at either end.
  EXPECT_EQ(strings, std::vector<std::string>{kPayload});
  std::string bytes;
  ASSERT_EQ(region.GetBinary("bytes", bytes), kStatusSuccess);
  // EXPECT_TRUE on the comparison keeps the 64 KiB of binary data, which EXPECT_EQ would print,
  // out of the failure message.
  EXPECT_TRUE(bytes == expected_) << "the region's bytes are not what the test wrote";

  std::string encoded;
  ASSERT_EQ(document->GetStringByPath("malware_signature.bytes_compressed", encoded),
            kStatusSuccess);
  std::string compressed;
  ASSERT_EQ(StringLib::Base64DecodeString(encoded, compressed), kStatusSuccess);
  EXPECT_TRUE(tktest::ZlibInflate(compressed, kAllocation) == expected_)
      << "the inflated scan bytes are not what the test wrote";
  ASSERT_EQ(document->GetStringByPath("malware_signature.identifier", text), kStatusSuccess);
  EXPECT_EQ(text, "diagnostic-malware-signature-v1-windows");
  ASSERT_EQ(document->GetStringByPath("rule.name", text), kStatusSuccess);
  EXPECT_EQ(text, "Payload_Marker");
}

}  // namespace
