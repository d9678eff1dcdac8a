#include "testing/file_api_peer/file_api_peer.h"

#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/wait.h>
#include <zlib.h>

#include <fstream>
#include <utility>

#include "document/values/quorvel_map.h"

namespace tktest {
namespace {

constexpr char kUploads[] = "/api/maristo/uploads";
constexpr char kFiles[] = "/api/maristo/file/";

std::string Sha256(std::string_view data, bool hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  if (!hex) return std::string(reinterpret_cast<char*>(digest), length);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

std::string HexToRaw(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return raw;
}

ScriptedResponse Json(int status, std::string body) {
  ScriptedResponse response = ScriptedResponse::Status(status, std::move(body));
  response.content_type = "application/json";
  return response;
}

// A shell word in single quotes.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

FileApiPeer::FileApiPeer(Options options) : options_(std::move(options)) {
  HttpsTestServer::Options server_options;
  server_options.tls = options_.tls;
  server_options.record_bodies = options_.keep_chunks;
  server_ = std::make_unique<HttpsTestServer>(server_options);
  server_->SetResponder(
      kUploads, [this](const RecordedRequest& request) { return Answer(Kind::kStart, request); });
}

FileApiPeer::~FileApiPeer() { server_.reset(); }

void FileApiPeer::ScriptFault(Kind kind, size_t nth, Fault fault) {
  std::lock_guard<std::mutex> hold(mutex_);
  faults_[{kind, nth}] = std::move(fault);
}

void FileApiPeer::ServeFile(const std::string& file_id, std::string content) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    files_[file_id] = std::make_shared<const std::string>(std::move(content));
  }
  server_->SetResponder(kFiles + file_id, [this](const RecordedRequest& request) {
    return Answer(Kind::kDownload, request);
  });
}

std::vector<FileApiPeer::Upload> FileApiPeer::Uploads() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Upload> out;
  for (const std::string& id : upload_order_) out.push_back(uploads_.at(id));
  return out;
}

std::vector<std::string> FileApiPeer::Violations() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return violations_;
}

size_t FileApiPeer::Count(Kind kind) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = counts_.find(kind);
  return found == counts_.end() ? 0 : found->second;
}

ScriptedResponse FileApiPeer::Refuse(int status, std::string why) {
  violations_.push_back(why);
  return Json(status, "{\"error\":\"" + why + "\"}");
}

bool FileApiPeer::HeadersOk(const RecordedRequest& request, std::string& why) const {
  if (request.Header("Tarnvik-Api-Version").value_or("") != "2023-06-01") {
    why = "missing or wrong Tarnvik-Api-Version";
  } else if (request.Header("Authorization").value_or("") != "ApiKey " + options_.api_key) {
    why = "missing or wrong Authorization";
  } else if (!request.Header("x-tarnvik-product-origin")) {
    why = "missing x-tarnvik-product-origin";
  } else {
    return true;
  }
  return false;
}

ScriptedResponse FileApiPeer::Answer(Kind kind, const RecordedRequest& request) {
  Fault fault;
  bool faulted = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t any = ++counts_[Kind::kAny];
    const size_t own = ++counts_[kind];
    for (const auto& key : {std::make_pair(kind, own), std::make_pair(Kind::kAny, any)}) {
      auto found = faults_.find(key);
      if (found != faults_.end()) {
        fault = found->second;
        faulted = true;
        break;
      }
    }
    std::string why;
    if (!HeadersOk(request, why)) return Refuse(401, why);
  }
  ScriptedResponse response;
  if (faulted && fault.status != 0) {
    response = Json(fault.status, fault.body);
    if (fault.status == 410 && kind != Kind::kStart) {
      // The upload is gone for good: every later request for it is refused.
      std::lock_guard<std::mutex> hold(mutex_);
      const std::string rest = request.path.substr(sizeof(kUploads));
      auto found = uploads_.find(rest.substr(0, rest.find('/')));
      if (found != uploads_.end()) found->second.expired = true;
    }
  } else if (faulted && fault.oversize != 0) {
    response = ScriptedResponse::Generated(fault.oversize);
    // Kept from the server's own compression, which would shrink it.
    response.content_type = "application/octet-stream";
  } else {
    const std::string& path = request.path;
    switch (kind) {
      case Kind::kStart:
        response = StartUpload(request);
        break;
      case Kind::kDownload:
        response =
            ServeDownload(path.substr(sizeof(kFiles) - 1), request, faulted && fault.ignore_range);
        break;
      case Kind::kChunk:
      case Kind::kFinish: {
        const std::string rest = path.substr(sizeof(kUploads));
        const size_t slash = rest.find('/');
        if (kind == Kind::kFinish) {
          response = FinishUpload(rest, request);
        } else {
          response = TakeChunk(rest.substr(0, slash), std::stoull(rest.substr(slash + 1)), request);
        }
        break;
      }
      case Kind::kAny:
        break;
    }
  }
  if (faulted) {
    response.delay_ms = fault.delay_ms;
    if (fault.hold) response.hold = HoldMode::kBeforeResponse;
  }
  return response;
}

ScriptedResponse FileApiPeer::StartUpload(const RecordedRequest& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (request.method != "POST") return Refuse(405, "upload start is not a POST");
  if (request.Header("Content-Type").value_or("") != "application/json") {
    return Refuse(400, "upload start is not JSON");
  }
  Quorvel::QuorvelMap body;
  std::string src, action_id, agent_id, host_name, file_name, mime;
  uint64_t size = 0;
  if (body.FromJson(request.body, 0) != 0 || body.GetString("src", src) != 0 ||
      body.GetString("action_id", action_id) != 0 || body.GetString("agent_id", agent_id) != 0 ||
      body.GetStringByPath("host.hostname", host_name) != 0 ||
      body.GetStringByPath("file.name", file_name) != 0 ||
      body.GetStringByPath("file.mime_type", mime) != 0 ||
      body.GetU64ByPath("file.size", size) != 0) {
    return Refuse(400, "upload start body is incomplete");
  }
  if (src != "endpoint" || file_name != "upload.zip" || mime != "application/zip" ||
      action_id.empty() || size == 0) {
    return Refuse(400, "upload start body has wrong values");
  }
  Upload upload;
  upload.id = "up-" + std::to_string(next_upload_++);
  upload.start_body = request.body;
  upload.size = size;
  upload.chunk_size = options_.chunk_size;
  upload.chunk_count = (size + options_.chunk_size - 1) / options_.chunk_size;
  const std::string base = std::string(kUploads) + "/" + upload.id;
  server_->SetResponder(base,
                        [this](const RecordedRequest& r) { return Answer(Kind::kFinish, r); });
  // One more than the chunk count, so that an index past the end is seen
  // and refused rather than answered by the fallback.
  for (uint64_t i = 0; i <= upload.chunk_count; ++i) {
    server_->SetResponder(base + "/" + std::to_string(i),
                          [this](const RecordedRequest& r) { return Answer(Kind::kChunk, r); });
  }
  const std::string answer = "{\"upload_id\":\"" + upload.id +
                             "\",\"chunk_size\":" + std::to_string(upload.chunk_size) +
                             ",\"note\":\"extra keys are ignored\"}";
  upload_order_.push_back(upload.id);
  uploads_[upload.id] = std::move(upload);
  return Json(200, answer);
}

ScriptedResponse FileApiPeer::TakeChunk(const std::string& id, uint64_t index,
                                        const RecordedRequest& request) {
  // Hash outside the lock: the chunk threads send at the same time.
  const std::string hash = Sha256(request.body, true);
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = uploads_.find(id);
  if (found == uploads_.end()) return Refuse(404, "no such upload");
  Upload& upload = found->second;
  upload.chunk_requests.push_back(index);
  if (upload.expired) return Json(410, "{\"error\":\"upload expired\"}");
  if (request.method != "PUT") return Refuse(405, "chunk is not a PUT");
  if (upload.finished) return Refuse(400, "chunk after finish");
  if (index >= upload.chunk_count) return Refuse(400, "chunk index past the end");
  const uint64_t expected =
      index + 1 < upload.chunk_count ? upload.chunk_size : upload.size - index * upload.chunk_size;
  if (request.body.size() != expected) return Refuse(400, "chunk has the wrong length");
  if (request.Header("x-chunk-sha2").value_or("") != hash) {
    return Refuse(400, "chunk does not match x-chunk-sha2");
  }
  if (options_.keep_chunks) {
    upload.chunks[index] = request.body;
  } else {
    upload.chunks[index] = hash;
  }
  ++upload.accepted_chunks;
  return Json(200, "{}");
}

ScriptedResponse FileApiPeer::FinishUpload(const std::string& id, const RecordedRequest& request) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto found = uploads_.find(id);
  if (found == uploads_.end()) return Refuse(404, "no such upload");
  Upload& upload = found->second;
  if (upload.expired) return Json(410, "{\"error\":\"upload expired\"}");
  if (request.method != "POST") return Refuse(405, "finish is not a POST");
  Quorvel::QuorvelMap body;
  std::string transit;
  if (body.FromJson(request.body, 0) != 0 ||
      body.GetStringByPath("transithash.sha256", transit) != 0) {
    return Refuse(400, "finish body has no transithash.sha256");
  }
  if (upload.chunks.size() != upload.chunk_count) return Refuse(400, "chunks are missing");
  std::string digests;
  for (const auto& entry : upload.chunks) {
    // Without kept chunks the entry holds the chunk's hex digest.
    digests += options_.keep_chunks ? Sha256(entry.second, false) : HexToRaw(entry.second);
  }
  if (Sha256(digests, true) != transit) return Refuse(400, "transit hash does not match");
  upload.finished = true;
  if (options_.keep_chunks && !options_.store_dir.empty()) {
    upload.archive_path = options_.store_dir + "/" + upload.id + ".zip";
    std::ofstream out(upload.archive_path, std::ios::binary | std::ios::trunc);
    for (const auto& [index, chunk] : upload.chunks) out << chunk;
  }
  return Json(200, "{}");
}

ScriptedResponse FileApiPeer::ServeDownload(const std::string& file_id,
                                            const RecordedRequest& request, bool ignore_range) {
  std::shared_ptr<const std::string> content;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto found = files_.find(file_id);
    if (found == files_.end()) return Json(404, "{\"error\":\"no such file\"}");
    content = found->second;
  }
  // Served without a copy: a range request reads only its bytes.
  ScriptedResponse response = ScriptedResponse::Status(200);
  response.shared_body = content;
  response.content_type = "application/octet-stream";
  const std::optional<std::string> range = request.Header("Range");
  if (!range) return response;
  if (ignore_range) {
    // The server library streams a shared body by the range but keeps the
    // whole length: this answer goes as a copy.
    response.shared_body.reset();
    response.body = *content;
    return response;
  }
  unsigned long long first = 0;
  unsigned long long last = 0;
  if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first ||
      first >= content->size()) {
    return ScriptedResponse::Status(416, "");
  }
  // The server library cuts the range out of the whole body itself (and
  // writes Content-Range) for every 2xx answer to a range request; a range
  // past the end goes as a copy, which the library cuts short.
  response.status = 206;
  if (last >= content->size()) {
    response.shared_body.reset();
    response.body = *content;
  }
  return response;
}

namespace {

// Traditional PKWARE decryption, written here from the published format so
// that the check does not share code with the writer (Debian's minizip
// reads no encrypted entries).
class ZipCrypto {
 public:
  explicit ZipCrypto(const std::string& password) {
    for (char c : password) Update(static_cast<uint8_t>(c));
  }
  uint8_t Decrypt(uint8_t c) {
    const uint32_t t = static_cast<uint16_t>(keys_[2] | 2);
    const uint8_t plain = c ^ static_cast<uint8_t>((t * (t ^ 1u)) >> 8);
    Update(plain);
    return plain;
  }

 private:
  static uint32_t Crc(uint32_t crc, uint8_t byte) {
    return static_cast<uint32_t>(get_crc_table()[(crc ^ byte) & 0xff]) ^ (crc >> 8);
  }
  void Update(uint8_t c) {
    keys_[0] = Crc(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813 + 1;
    keys_[2] = Crc(keys_[2], static_cast<uint8_t>(keys_[1] >> 24));
  }
  uint32_t keys_[3] = {0x12345678, 0x23456789, 0x34567890};
};

bool Inflate(const std::string& in, uint64_t size, std::string& out) {
  out.assign(size, '\0');
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  const bool whole =
      (result == Z_STREAM_END || (result == Z_BUF_ERROR && size == 0)) && stream.total_out == size;
  inflateEnd(&stream);
  return whole;
}

}  // namespace

bool FileApiPeer::ReadArchive(const std::string& path,
                              std::vector<std::pair<std::string, std::string>>& entries,
                              std::string& error) const {
  entries.clear();
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) {
    error = "not an archive";
    return false;
  }
  bool ok = true;
  for (int at = unzGoToFirstFile(zip); at == UNZ_OK && ok; at = unzGoToNextFile(zip)) {
    char name[1024];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
      error = "unreadable entry";
      ok = false;
      break;
    }
    if ((info.flag & 1) == 0) {
      error = std::string("entry is not encrypted: ") + name;
      ok = false;
      break;
    }
    int method = 0;
    int level = 0;
    if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) {
      error = std::string("entry does not open: ") + name;
      ok = false;
      break;
    }
    std::string raw;
    char block[65536];
    int got = 0;
    while ((got = unzReadCurrentFile(zip, block, sizeof(block))) > 0) raw.append(block, got);
    unzCloseCurrentFile(zip);
    if (got < 0 || raw.size() < 12) {
      error = std::string("entry does not read: ") + name;
      ok = false;
      break;
    }
    ZipCrypto crypto(options_.archive_password);
    for (char& c : raw) c = static_cast<char>(crypto.Decrypt(static_cast<uint8_t>(c)));
    // The last header byte is the check byte: the CRC's (or, with a data
    // descriptor, the time's) high byte. A wrong password fails here or at
    // the CRC below.
    const uint8_t check = static_cast<uint8_t>(raw[11]);
    const uint8_t by_crc = static_cast<uint8_t>(info.crc >> 24);
    const uint8_t by_time = static_cast<uint8_t>(info.dosDate >> 8);
    std::string content;
    const std::string data = raw.substr(12);
    const bool unpacked = method == 0 ? (content = data, data.size() == info.uncompressed_size)
                                      : Inflate(data, info.uncompressed_size, content);
    if ((check != by_crc && check != by_time) || !unpacked ||
        crc32(0, reinterpret_cast<const Bytef*>(content.data()),
              static_cast<uInt>(content.size())) != info.crc) {
      error = std::string("entry does not decrypt with the password: ") + name;
      ok = false;
      break;
    }
    entries.emplace_back(name, std::move(content));
  }
  unzClose(zip);
  return ok;
}

bool FileApiPeer::UnzipEntry(const std::string& path, const std::string& entry,
                             std::string& content) const {
  const std::string command = "unzip -P " + Quote(options_.archive_password) + " -p " +
                              Quote(path) + " " + Quote(entry) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  content.clear();
  char block[65536];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof(block), pipe)) > 0) content.append(block, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace tktest
