// Fuzz target of the document log's store reader, which reads files the
// agent wrote in earlier runs. The first byte picks how the rest becomes a
// store file after the 16-byte file header:
//   mode 0  the bytes as they are, read without a key (the LZ4 frame);
//   mode 1  the bytes as they are, read with the host key (cipher text);
//   mode 2  the bytes encrypted here with the host key (the LZ4 frame);
//   mode 3  the bytes compressed into an LZ4 frame and encrypted here (the
//           records), as the writer makes a store;
// bit 2 leaves the cipher stream without its padded last block (a store
// that was never closed), bits 3-7 say where a follower's first read
// stops. Each file is walked once whole and once by a follower in two
// reads; every document has its 24-byte identifier, and when both walks
// succeed they deliver the same documents in the same order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "comms/document_log/document_log_store.h"
#include "comms/document_log/document_log_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

using tkfuzz::Check;

using Documents = std::vector<std::pair<std::string, std::string>>;

NimboStatus Collect(const uint8_t* body, uint64_t length, const char* identifier, int*,
                    void* user) {
  Check(identifier != nullptr && (body != nullptr || length == 0));
  static_cast<Documents*>(user)->emplace_back(
      std::string(identifier, LogStore::kIdentifierSize),
      std::string(reinterpret_cast<const char*>(body), length));
  return kStatusSuccess;
}

const DocumentLogKey& HostKey() {
  static const DocumentLogKey key = [] {
    DocumentLogKey made;
    std::memcpy(made.key, "0123456789abcdef0123456789abcdef", 32);
    std::memcpy(made.iv, "fedcba9876543210", 16);
    return made;
  }();
  return key;
}

std::string Encrypt(const std::string& plain, bool finish) {
  CipherStream cipher;
  Check(cipher.InitEncrypt(HostKey()) == kStatusSuccess);
  CursorBuffer out;
  if (!plain.empty()) {
    Check(cipher.EncryptUpdate(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out) ==
          kStatusSuccess);
  }
  if (finish) Check(cipher.EncryptFinish(out) == kStatusSuccess);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

std::string Compress(const std::string& records) {
  Lz4FrameWriter writer;
  Check(writer.Init() == kStatusSuccess);
  CursorBuffer out;
  if (!records.empty()) Check(writer.Compress(records.data(), records.size(), out) == 0);
  Check(writer.Flush(out, true) == kStatusSuccess);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Size());
}

void WriteStore(const std::string& path, const std::string& stream) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const char header[LogStore::kFileHeaderSize] = {0x4F, 0x44, 0x55, 0x43, 0, 2, 0, 0};
  file.write(header, sizeof header);
  file.write(stream.data(), static_cast<std::streamsize>(stream.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = tkfuzz::ScratchSandbox();
  tkfuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  const bool closed = (mode & 4) == 0;
  const uint64_t first_end = LogStore::kFileHeaderSize + 16ull * (mode >> 3);
  std::string stream = input.Rest();
  const DocumentLogKey* key = &HostKey();
  switch (mode & 3) {
    case 0:
      key = nullptr;
      break;
    case 1:
      break;
    case 2:
      stream = Encrypt(stream, closed);
      break;
    default:
      stream = Encrypt(Compress(stream), closed);
      break;
  }
  const std::string linux_path = root + "/store.log";
  const WString path = u"C:\\store.log";

  WriteStore(linux_path, stream);
  Documents whole;
  NimboStatus walked = kStatusUnexpectedFailure;
  {
    TLogStoreReader reader;
    if (reader.Open(path, 0, key, nullptr, 0) == kStatusSuccess) {
      int stop = 0;
      walked = reader.Execute(&stop, &Collect, &whole);
      Check(reader.count() == whole.size());
    }
  }

  // The walk may delete a file it found damaged: the follower gets it anew.
  WriteStore(linux_path, stream);
  Documents followed;
  NimboStatus follow = kStatusUnexpectedFailure;
  {
    TLogStoreReader reader;
    if (reader.Open(path, 0, key, nullptr, 0) == kStatusSuccess) {
      int stop = 0;
      const uint64_t end = first_end < LogStore::kFileHeaderSize + stream.size()
                               ? first_end
                               : LogStore::kFileHeaderSize + stream.size();
      follow = reader.Follow(&stop, &Collect, &followed, end);
      if (follow == kStatusSuccess && reader.canFollow()) {
        follow = reader.Follow(&stop, &Collect, &followed, 0);
      }
      Check(reader.count() == followed.size());
    }
  }
  if (walked == kStatusSuccess && follow == kStatusSuccess) Check(whole == followed);
  std::error_code ignored;
  std::filesystem::remove(linux_path, ignored);
  return 0;
}
