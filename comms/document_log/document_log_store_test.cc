#include "comms/document_log/document_log_store.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "comms/document_log/document_log.h"
#include "comms/document_log/document_log_storage.h"
#include "comms/document_log/document_log_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/utf_codec.h"

namespace {

struct Doc {
  std::string id;
  std::string body;
  bool operator==(const Doc& o) const { return id == o.id && body == o.body; }
};

using tktest::Id;

// Text-like bodies (so LZ4 really compresses them), different per document.
std::string Body(int n, size_t length) {
  std::string body;
  while (body.size() < length) body += "field" + std::to_string(n * 31 + body.size() % 97) + ";";
  body.resize(length);
  return body;
}

NimboStatus Collect(const uint8_t* body, uint64_t length, const char* id, int*, void* user) {
  static_cast<std::vector<Doc>*>(user)->push_back(
      {std::string(id, 24), std::string(reinterpret_cast<const char*>(body), length)});
  return kStatusSuccess;
}

std::string Hex(const uint8_t* data, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", data[i]);
    out += two;
  }
  return out;
}

// The records of a decompressed stream, filler skipped.
std::vector<Doc> ParseRecords(const std::string& plain) {
  std::vector<Doc> docs;
  size_t at = 0;
  while (at + 40 <= plain.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data() + at);
    const uint32_t length =
        (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    const bool filler = length == 0 || std::memcmp(p + 4, "\xFF\xFF\xFF\xFF", 4) == 0;
    EXPECT_TRUE(filler || std::memcmp(p + 4, "\xFD\xFF\xFF\xFF", 4) == 0);
    if (!filler) docs.push_back({plain.substr(at + 16, 24), plain.substr(at + 40, length)});
    at += 40 + length;
  }
  EXPECT_EQ(at, plain.size()) << "the stream ends at a record boundary";
  return docs;
}

class DocumentLogStoreTest : public tktest::SandboxFixture {
 protected:
  void SetUp() override {
    tktest::SandboxFixture::SetUp();
    ASSERT_EQ(Utility::DeriveKey(StringLib::Unicode("11111111-2222-3333-4444-555555555555"), key_),
              kStatusSuccess);
    DocumentLogging::StoppingFlag().store(false);
  }

  std::vector<Doc> Walk(TLogStore& store, NimboStatus expected = kStatusSuccess,
                        std::string* warning = nullptr) {
    std::vector<Doc> docs;
    std::unique_ptr<LogReaderIface> reader;
    EXPECT_EQ(store.CreateReader(reader), kStatusSuccess);
    if (reader == nullptr) return docs;
    int stop = 0;
    EXPECT_EQ(reader->Execute(&stop, &Collect, &docs), expected);
    if (warning != nullptr) *warning = reader->GetWarning();
    return docs;
  }

  // Opens a stored file read-only and walks it.
  std::vector<Doc> WalkFile(const WString& path, NimboStatus expected = kStatusSuccess,
                            std::string* warning = nullptr) {
    TLogStore store;
    EXPECT_EQ(store.Open(path, key_, true), kStatusSuccess);
    return Walk(store, expected, warning);
  }

  void AppendAll(TLogStore& store, const std::vector<Doc>& docs) {
    for (const Doc& d : docs) {
      ASSERT_EQ(store.Append(reinterpret_cast<const uint8_t*>(d.body.data()),
                             static_cast<uint32_t>(d.body.size()), d.id),
                kStatusSuccess);
    }
  }

  static std::vector<Doc> MakeDocs(int first, int count, size_t length) {
    std::vector<Doc> docs;
    for (int i = first; i < first + count; ++i) docs.push_back({Id(i), Body(i, length + i % 7)});
    return docs;
  }

  int Run(const std::string& command) { return std::system(command.c_str()); }

  DocumentLogKey key_;
};

// The file format checked by other tools: the stream after the 16-byte
// header is decrypted by `openssl enc` and decompressed by `lz4`.
TEST_F(DocumentLogStoreTest, ClosedStoreDecodesWithOpensslAndLz4) {
  std::vector<Doc> docs = MakeDocs(0, 5, 100);
  docs.push_back({Id(90), Body(90, 70000)});   // spans LZ4 blocks
  docs.push_back({Id(91), Body(91, 300000)});  // spans read chunks
  docs.push_back({Id(92), "x"});
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
    AppendAll(store, {docs.begin(), docs.begin() + 3});
    ASSERT_EQ(store.Flush(), kStatusSuccess);  // filler records in the middle
    AppendAll(store, {docs.begin() + 3, docs.end()});
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  const std::string file = ReadLinuxFile("store.log");
  ASSERT_GT(file.size(), 16u);
  // The header: magic, version, then (a store closed whole) its document
  // count and the CRC-32 of the 12 bytes before, big-endian.
  std::string header("ODUC\x00\x02\x00\x00", 8);
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(docs.size() >> shift);
  const uLong check = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 12);
  for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(check >> shift);
  EXPECT_EQ(file.substr(0, 16), header);
  EXPECT_EQ((file.size() - 16) % 16, 0u);
  WriteLinuxFile("stream.bin", file.substr(16));
  const std::string dir = root_ + "/";
  ASSERT_EQ(Run("openssl enc -d -aes-256-cbc -K " + Hex(key_.key, 32) + " -iv " + Hex(key_.iv, 16) +
                " -in " + dir + "stream.bin -out " + dir + "frame.lz4"),
            0);
  ASSERT_EQ(Run("lz4 -q -d -f " + dir + "frame.lz4 " + dir + "plain.bin"), 0);
  EXPECT_EQ(ParseRecords(ReadLinuxFile("plain.bin")), docs);
  EXPECT_EQ(WalkFile(u"C:\\store.log"), docs);
}

// The other direction: a file made by the tools (64 KiB linked blocks,
// content checksum, standard padding) is read by our reader.
TEST_F(DocumentLogStoreTest, ReaderReadsAFileMadeByTheTools) {
  const std::vector<Doc> docs = MakeDocs(0, 40, 5000);
  std::string plain;
  for (const Doc& d : docs) {
    const uint32_t n = static_cast<uint32_t>(d.body.size());
    const char header[8] = {static_cast<char>(n >> 24),
                            static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8),
                            static_cast<char>(n),
                            '\xFD',
                            '\xFF',
                            '\xFF',
                            '\xFF'};
    plain += std::string(header, 8) + std::string(8, '\0') + d.id + d.body;
  }
  WriteLinuxFile("plain.bin", plain);
  const std::string dir = root_ + "/";
  ASSERT_EQ(Run("lz4 -q -f -B4 -BD " + dir + "plain.bin " + dir + "frame.lz4"), 0);
  ASSERT_EQ(Run("openssl enc -aes-256-cbc -K " + Hex(key_.key, 32) + " -iv " + Hex(key_.iv, 16) +
                " -in " + dir + "frame.lz4 -out " + dir + "stream.bin"),
            0);
  WriteLinuxFile("tools.log", std::string("ODUC\x00\x02\x00\x00\0\0\0\0\0\0\0\0", 16) +
                                  ReadLinuxFile("stream.bin"));
  EXPECT_EQ(WalkFile(u"C:\\tools.log"), docs);
}

// A reader of the store being written sees the documents appended before
// it was made, also while appends continue during its walk.
TEST_F(DocumentLogStoreTest, ReaderOfTheWrittenStoreSeesOnlyEarlierDocuments) {
  TLogStore store;
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
  EXPECT_EQ(Walk(store), std::vector<Doc>{}) << "an empty store";
  const std::vector<Doc> docs = MakeDocs(0, 3, 50);
  AppendAll(store, docs);

  struct Context {
    TLogStore* store;
    std::vector<Doc> seen;
  } context{&store, {}};
  std::unique_ptr<LogReaderIface> reader;
  ASSERT_EQ(store.CreateReader(reader), kStatusSuccess);
  int stop = 0;
  ASSERT_EQ(reader->Execute(
                &stop,
                [](const uint8_t* body, uint64_t length, const char* id, int* s, void* user) {
                  auto* c = static_cast<Context*>(user);
                  const std::string late = Body(77, 60);
                  EXPECT_EQ(c->store->Append(reinterpret_cast<const uint8_t*>(late.data()),
                                             static_cast<uint32_t>(late.size()), Id(77)),
                            kStatusSuccess);
                  return Collect(body, length, id, s, &c->seen);
                },
                &context),
            kStatusSuccess);
  EXPECT_EQ(context.seen, docs);
  reader.reset();
  EXPECT_EQ(Walk(store).size(), docs.size() + 3) << "the next reader sees the late ones";
  EXPECT_EQ(store.Close(true), kStatusSuccess);
}

// After Flush every document is on disk, also for a process that ends
// without Close. The body lengths move the last document byte to every
// position within a cipher block.
TEST_F(DocumentLogStoreTest, FlushedDocumentsSurviveAStoreThatWasNeverClosed) {
  for (size_t length = 1; length <= 40; length += 3) {
    SCOPED_TRACE(length);
    const std::vector<Doc> docs = MakeDocs(0, 1 + static_cast<int>(length % 4), length);
    std::filesystem::remove(root_ + "/store.log");
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
    AppendAll(store, docs);
    ASSERT_EQ(store.Flush(), kStatusSuccess);
    // What a crash right now leaves on disk.
    WriteLinuxFile("crash.log", ReadLinuxFile("store.log"));
    EXPECT_TRUE(LogStorage::ValidateFile(u"C:\\crash.log"));
    std::string warning;
    EXPECT_EQ(WalkFile(u"C:\\crash.log", kStatusSuccess, &warning), docs);
    EXPECT_EQ(warning, "");
  }
}

TEST_F(DocumentLogStoreTest, UnflushedStoreIsReadUpToItsLastWholeBlock) {
  TLogStore store;
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
  AppendAll(store, MakeDocs(0, 2, 30));
  EXPECT_EQ(ReadLinuxFile("store.log").size(), 16u) << "everything still buffered";
  EXPECT_FALSE(LogStorage::ValidateFile(u"C:\\store.log"));

  const std::vector<Doc> many = MakeDocs(10, 400, 1000);  // fills several LZ4 blocks
  AppendAll(store, many);
  WriteLinuxFile("crash.log", ReadLinuxFile("store.log"));
  const std::vector<Doc> seen = WalkFile(u"C:\\crash.log");
  ASSERT_GT(seen.size(), 2u);
  ASSERT_LT(seen.size(), many.size() + 2);
  std::vector<Doc> all = MakeDocs(0, 2, 30);
  all.insert(all.end(), many.begin(), many.end());
  EXPECT_EQ(seen, std::vector<Doc>(all.begin(), all.begin() + static_cast<long>(seen.size())));
}

// Damage loses only what it hits: the documents before it are delivered
// and the walk reports the file as partially corrupted; a file in which
// nothing whole is left is deleted.
TEST_F(DocumentLogStoreTest, DamagedFileLosesOnlyTheDamagedPart) {
  const std::vector<Doc> first = MakeDocs(0, 30, 200);
  const std::vector<Doc> second = MakeDocs(100, 300, 400);
  size_t flushed_size = 0;
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
    AppendAll(store, first);
    ASSERT_EQ(store.Flush(), kStatusSuccess);
    flushed_size = ReadLinuxFile("store.log").size();
    AppendAll(store, second);
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  const std::string good = ReadLinuxFile("store.log");
  ASSERT_GT(good.size(), flushed_size + 1000);

  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut inside a block", good.substr(0, good.size() - 5)},
      {"flipped byte",
       [&] {
         std::string b = good;
         b[flushed_size + 200] = static_cast<char>(b[flushed_size + 200] ^ 0x5A);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLinuxFile("damaged.log", c.bytes);
    std::string warning;
    const std::vector<Doc> seen = WalkFile(u"C:\\damaged.log", kStatusSuccess, &warning);
    ASSERT_GE(seen.size(), first.size());
    EXPECT_EQ(std::vector<Doc>(seen.begin(), seen.begin() + static_cast<long>(first.size())),
              first);
    EXPECT_NE(warning.find("appears to be partially corrupted"), std::string::npos) << warning;
    EXPECT_TRUE(std::filesystem::exists(root_ + "/damaged.log"));
  }

  // A store whose documents all lie in the block the damage hits.
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\small.log", key_, false), kStatusSuccess);
    AppendAll(store, first);
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  std::string broken = ReadLinuxFile("small.log");
  broken[20] = static_cast<char>(broken[20] ^ 0x01);  // the frame header's block
  WriteLinuxFile("damaged.log", broken);
  EXPECT_EQ(WalkFile(u"C:\\damaged.log", kStatusInvalidFile), std::vector<Doc>{});
  EXPECT_FALSE(std::filesystem::exists(root_ + "/damaged.log")) << "nothing readable: deleted";
}

TEST_F(DocumentLogStoreTest, AppendRefusesBadArgumentsWithoutWriting) {
  TLogStore store;
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
  const std::string body = "body";
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  const struct {
    const uint8_t* body;
    uint32_t length;
    std::string id;
    NimboStatus expected;
  } cases[] = {
      {bytes, 4, std::string(23, 'a'), kStatusInvalidParameter},
      {bytes, 4, std::string(25, 'a'), kStatusInvalidParameter},
      {nullptr, 4, Id(1), kStatusInvalidParameter},
      {bytes, 0, Id(1), kStatusSuccess},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    EXPECT_EQ(store.Append(c.body, c.length, c.id), c.expected);
  }
  EXPECT_EQ(Walk(store), std::vector<Doc>{});
  ASSERT_EQ(store.Close(true), kStatusSuccess);

  TLogStore reading;
  ASSERT_EQ(reading.Open(u"C:\\store.log", key_, true), kStatusSuccess);
  EXPECT_EQ(reading.Append(bytes, 4, Id(1)), kStatusInvalidOperation);
  EXPECT_EQ(reading.Open(u"C:\\store.log", key_, true),
            kStatusInvalidOrUnpermittedStateEncountered);
}

TEST_F(DocumentLogStoreTest, WalkEndsWhenTheCallbackOrTheFeatureStops) {
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
    AppendAll(store, MakeDocs(0, 10, 20));
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  TLogStore store;
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, true), kStatusSuccess);
  int calls = 0;
  EXPECT_EQ(Utility::ForEachDocumentInStore(
                store,
                [](const uint8_t*, uint64_t, const char*, int* stop, void* user) {
                  ++*static_cast<int*>(user);
                  *stop = 1;
                  return kStatusSuccess;
                },
                &calls),
            kStatusCompleted);
  EXPECT_EQ(calls, 1);

  DocumentLogging::StoppingFlag().store(true);
  std::vector<Doc> docs;
  EXPECT_EQ(Utility::ForEachDocumentInStore(store, &Collect, &docs), kStatusCompleted);
  EXPECT_TRUE(docs.empty());
  DocumentLogging::StoppingFlag().store(false);
}

TEST_F(DocumentLogStoreTest, VersionDecidesValidationAndReading) {
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
    AppendAll(store, MakeDocs(0, 1, 20));
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  std::string file = ReadLinuxFile("store.log");
  file[5] = 0x03;
  WriteLinuxFile("newer.log", file);
  EXPECT_FALSE(LogStorage::ValidateFile(u"C:\\newer.log"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/newer.log")) << "a newer version is deleted";

  file[5] = 0x01;
  WriteLinuxFile("older.log", file);
  EXPECT_TRUE(LogStorage::ValidateFile(u"C:\\older.log"));
  TLogStore older;
  ASSERT_EQ(older.Open(u"C:\\older.log", key_, true), kStatusSuccess);
  std::unique_ptr<LogReaderIface> reader;
  EXPECT_EQ(older.CreateReader(reader), kStatusInvalidFile);

  WriteLinuxFile("short.log", file.substr(0, 16));
  EXPECT_FALSE(LogStorage::ValidateFile(u"C:\\short.log"));
  EXPECT_FALSE(LogStorage::ValidateFile(u"C:\\missing.log"));
}

}  // namespace

namespace {

// A follower that walks `store` once more: every document complete in the
// file so far that it has not delivered yet.
std::vector<Doc> FollowOnce(TLogStore& store, TLogStoreReader& follower,
                            NimboStatus expected = kStatusSuccess) {
  uint64_t end = 0;
  EXPECT_EQ(store.PrepareFollow(end), kStatusSuccess);
  std::vector<Doc> docs;
  int stop = 0;
  EXPECT_EQ(follower.Follow(&stop, &Collect, &docs, end), expected);
  return docs;
}

NimboStatus StopAfterFirst(const uint8_t* body, uint64_t length, const char* id, int* stop,
                           void* user) {
  *stop = 1;
  return Collect(body, length, id, stop, user);
}

// ---- Damage at every kind of place ---------------------------------------

// One LZ4 block of a store's frame: where it lies in the frame (size word
// to checksum) and where its content lies in the decompressed records.
struct FrameBlock {
  size_t frameStart, frameEnd;
  size_t contentStart, contentEnd;
};

// The blocks of a closed store's frame, read from its decrypted bytes (the
// writer's frames: 7-byte header, independent blocks with checksums), and
// into `content` (when given) the records they hold.
std::vector<FrameBlock> BlocksOf(const std::string& frame, std::string* content_out = nullptr) {
  std::vector<FrameBlock> blocks;
  size_t at = 7;
  size_t content = 0;
  std::vector<char> out(65536);
  while (at + 4 <= frame.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data() + at);
    const uint32_t word =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    if (word == 0) break;
    const size_t size = word & 0x7FFFFFFFu;
    int produced = static_cast<int>(size);
    if ((word & 0x80000000u) == 0) {
      produced = LZ4_decompress_safe(frame.data() + at + 4, out.data(), static_cast<int>(size),
                                     static_cast<int>(out.size()));
    }
    EXPECT_GT(produced, 0);
    if (produced <= 0) break;
    if (content_out != nullptr) {
      content_out->append((word & 0x80000000u) == 0 ? out.data() : frame.data() + at + 4,
                          static_cast<size_t>(produced));
    }
    blocks.push_back({at, at + 4 + size + 4, content, content + static_cast<size_t>(produced)});
    content += static_cast<size_t>(produced);
    at += 4 + size + 4;
  }
  return blocks;
}

// Every record of a store carries in bytes 8-11 (most significant first)
// zlib's CRC-32 of its header with those bytes zero followed by its body,
// for bodies shorter and longer than the header and across block ends.
TEST_F(DocumentLogStoreTest, RecordsCarryTheCrcOfTheirHeaderAndBody) {
  std::vector<Doc> docs;
  const size_t lengths[] = {1, 15, 23, 24, 25, 63, 64, 100, 4099, 70000};
  int n = 0;
  for (const size_t length : lengths) docs.push_back(MakeDocs(n++, 1, length).front());
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\crc.log", key_, false), kStatusSuccess);
    AppendAll(store, docs);
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  WriteLinuxFile("crc-stream.bin", ReadLinuxFile("crc.log").substr(16));
  const std::string dir = root_ + "/";
  ASSERT_EQ(Run("openssl enc -d -aes-256-cbc -K " + Hex(key_.key, 32) + " -iv " + Hex(key_.iv, 16) +
                " -in " + dir + "crc-stream.bin -out " + dir + "crc-frame.lz4"),
            0);
  std::string content;
  (void)BlocksOf(ReadLinuxFile("crc-frame.lz4"), &content);
  size_t at = 0;
  for (const Doc& d : docs) {
    SCOPED_TRACE("body of " + std::to_string(d.body.size()) + " bytes");
    ASSERT_LE(at + 40 + d.body.size(), content.size());
    std::string header = content.substr(at, 40);
    const auto* p = reinterpret_cast<const uint8_t*>(header.data());
    const uint32_t stored =
        (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | uint32_t{p[11]};
    std::memset(header.data() + 8, 0, 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), 40);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(content.data() + at + 40),
                static_cast<uInt>(d.body.size()));
    EXPECT_EQ(stored, static_cast<uint32_t>(crc));
    EXPECT_EQ(content.substr(at + 40, d.body.size()), d.body);
    at += 40 + d.body.size();
  }
  EXPECT_EQ(at, content.size());
}

// A store is damaged at each kind of place: its first bytes (the frame
// header and the start of the first block), inside a block, across the
// boundary of two blocks, and 4 KiB of random bytes in its middle. Every
// document whose record no damaged block touches still arrives, in order,
// and the walk counts exactly the documents it lost.
TEST_F(DocumentLogStoreTest, DamageAnywhereLosesOnlyTheDocumentsItHits) {
  const std::vector<Doc> docs = MakeDocs(0, 2000, 300);
  {
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
    AppendAll(store, docs);
    ASSERT_EQ(store.Close(true), kStatusSuccess);
  }
  const std::string good = ReadLinuxFile("store.log");
  WriteLinuxFile("stream.bin", good.substr(16));
  const std::string dir = root_ + "/";
  ASSERT_EQ(Run("openssl enc -d -aes-256-cbc -K " + Hex(key_.key, 32) + " -iv " + Hex(key_.iv, 16) +
                " -in " + dir + "stream.bin -out " + dir + "frame.lz4"),
            0);
  const std::vector<FrameBlock> blocks = BlocksOf(ReadLinuxFile("frame.lz4"));
  ASSERT_GE(blocks.size(), 6u);
  // Where each document's record lies in the decompressed content.
  std::vector<std::pair<size_t, size_t>> records;
  size_t content = 0;
  for (const Doc& d : docs) {
    records.push_back({content, content + 40 + d.body.size()});
    content += 40 + d.body.size();
  }
  ASSERT_EQ(content, blocks.back().contentEnd);

  const FrameBlock& middle = blocks[blocks.size() / 2];
  const FrameBlock& next = blocks[blocks.size() / 2 + 1];
  const struct {
    const char* name;
    size_t from;  // file offsets of the damaged bytes
    size_t to;
  } cases[] = {
      {"the frame header and the first block's start", 16, 16 + 48},
      {"inside a block", 16 + middle.frameStart + 1000, 16 + middle.frameStart + 1040},
      {"across a block boundary", 16 + next.frameStart - 20, 16 + next.frameStart + 20},
      {"4 KiB of random bytes in the middle", good.size() / 2, good.size() / 2 + 4096},
  };
  std::srand(83);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    for (size_t i = c.from; i < c.to; ++i) bytes[i] = static_cast<char>(std::rand() & 0xFF);
    // The decrypted bytes the damage spoils: its cipher blocks and the one
    // after each (CBC), as frame offsets.
    const size_t spoiled_from = (c.from - 16) / 16 * 16;
    const size_t spoiled_to = (c.to - 16 + 15) / 16 * 16 + 16;
    std::vector<Doc> expected;
    for (size_t i = 0; i < docs.size(); ++i) {
      bool hit = false;
      for (const FrameBlock& b : blocks) {
        const bool block_spoiled = b.frameStart < spoiled_to && spoiled_from < b.frameEnd;
        hit = hit || (block_spoiled && b.contentStart < records[i].second &&
                      records[i].first < b.contentEnd);
      }
      if (!hit) expected.push_back(docs[i]);
    }
    ASSERT_LT(expected.size(), docs.size());
    ASSERT_GT(expected.size(), docs.size() / 2);

    // A file of its own per case (and per run of the test in this
    // process): the count is kept once per file.
    static int files = 0;
    const std::string name = "damaged-" + std::to_string(++files) + ".log";
    WriteLinuxFile(name, bytes);
    TLogStore store;
    ASSERT_EQ(store.Open(u"C:\\" + winemu::Utf8ToUtf16(name), key_, true), kStatusSuccess);
    std::unique_ptr<LogReaderIface> reader;
    ASSERT_EQ(store.CreateReader(reader), kStatusSuccess);
    std::vector<Doc> seen;
    int stop = 0;
    const uint64_t lost_before = DocumentLogging::DamagedDocumentsLost.load();
    ASSERT_EQ(reader->Execute(&stop, &Collect, &seen), kStatusSuccess);
    EXPECT_TRUE(seen == expected) << seen.size() << " of " << expected.size() << " delivered";
    auto* walk = static_cast<TLogStoreReader*>(reader.get());
    EXPECT_EQ(walk->lostDocuments(), docs.size() - expected.size());
    EXPECT_GE(walk->damagedStretches(), 1u);
    EXPECT_NE(reader->GetWarning().find("appears to be partially corrupted"), std::string::npos);
    EXPECT_EQ(DocumentLogging::DamagedDocumentsLost.load() - lost_before,
              docs.size() - expected.size())
        << "counted for the status";
  }
}

}  // namespace

// A follower delivers each document once across appends of every size, a
// close and the end of the stream.
TEST_F(DocumentLogStoreTest, FollowerGoesOnWhereItEndedAndFinishesAtTheClose) {
  TLogStore store;
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
  std::unique_ptr<TLogStoreReader> follower;
  ASSERT_EQ(store.CreateFollower(follower), kStatusSuccess);
  EXPECT_TRUE(FollowOnce(store, *follower).empty());

  std::vector<Doc> seen;
  std::vector<Doc> all;
  // Single short documents (the last byte at every place in a cipher
  // block), then runs that fill several LZ4 blocks.
  for (int round = 0; round < 40; ++round) {
    const std::vector<Doc> docs =
        round < 30 ? MakeDocs(round, 1, 1 + round) : MakeDocs(round * 1000, 150, 900);
    AppendAll(store, docs);
    all.insert(all.end(), docs.begin(), docs.end());
    const std::vector<Doc> more = FollowOnce(store, *follower);
    EXPECT_EQ(more, docs) << "round " << round;
    seen.insert(seen.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(FollowOnce(store, *follower).empty()) << "nothing new, nothing delivered";

  // Closed and reopened read-only, as a rollover leaves it: the follower
  // reads what came last and completes the stream.
  const std::vector<Doc> last = MakeDocs(90000, 3, 50);
  AppendAll(store, last);
  ASSERT_EQ(store.Close(false), kStatusSuccess);
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, true), kStatusSuccess);
  EXPECT_EQ(FollowOnce(store, *follower), last);
  EXPECT_TRUE(follower->finished());
  all.insert(all.end(), last.begin(), last.end());
  seen.insert(seen.end(), last.begin(), last.end());
  EXPECT_EQ(seen, all);
  EXPECT_EQ(WalkFile(u"C:\\store.log"), all) << "the flushes left the file well formed";
  std::vector<Doc> none;
  int stop = 0;
  EXPECT_EQ(follower->Follow(&stop, &Collect, &none, 0),
            kStatusInvalidOrUnpermittedStateEncountered);
}

// A stop drops bytes the next call would need, so the follower refuses to
// go on; a fresh one reads everything.
TEST_F(DocumentLogStoreTest, StoppedFollowerRefusesToGoOn) {
  TLogStore store;
  ASSERT_EQ(store.Open(u"C:\\store.log", key_, false), kStatusSuccess);
  const std::vector<Doc> docs = MakeDocs(0, 20, 300);
  AppendAll(store, docs);
  std::unique_ptr<TLogStoreReader> follower;
  ASSERT_EQ(store.CreateFollower(follower), kStatusSuccess);
  uint64_t end = 0;
  ASSERT_EQ(store.PrepareFollow(end), kStatusSuccess);
  std::vector<Doc> first;
  int stop = 0;
  ASSERT_EQ(follower->Follow(&stop, &StopAfterFirst, &first, end), kStatusSuccess);
  EXPECT_EQ(first.size(), 1u);
  EXPECT_FALSE(follower->canFollow());
  FollowOnce(store, *follower, kStatusInvalidOrUnpermittedStateEncountered);

  std::unique_ptr<TLogStoreReader> fresh;
  ASSERT_EQ(store.CreateFollower(fresh), kStatusSuccess);
  EXPECT_EQ(FollowOnce(store, *fresh), docs);
}
