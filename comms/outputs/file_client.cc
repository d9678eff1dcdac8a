#include "comms/outputs/file_client.h"

#include <string>
#include <string_view>
#include <utility>

#include "core/logging/logging.h"
#include "document/text/text_conversion.h"
#include "platform/files/file.h"
#include "platform/files/platform_file.h"
#include "platform/paths/handle_info.h"
#include "winemu/base/errors.h"
#include "winemu/base/utf_codec.h"
#include "winemu/files/file_api.h"

namespace Comms {

namespace {

constexpr char kMetadataOpen[] = ",\"@metadata\": { \"index\": \"";
constexpr char kMetadataClose[] = "\" }}";
static_assert(sizeof(kMetadataOpen) - 1 == 26);
static_assert(sizeof(kMetadataClose) - 1 == 4);

}  // namespace

namespace {

// Appends the document's line to out.
void AppendOutputLine(std::string& out, const DataStreamDocument& document) {
  std::string escaped;
  const size_t extra = StringLib::JsonEscapeExtra(document.index.data(), document.index.size());
  if (extra != 0 && StringLib::EscapeJson(document.index.data(), document.index.size(), extra,
                                          escaped) != kStatusSuccess) {
    escaped.clear();
  }
  const std::string_view head(document.body.data(), document.body.size() - 1);
  out.append(head);
  // An empty object ("{}") takes the metadata without the separating comma,
  // so that its line stays valid JSON.
  const size_t last = head.find_last_not_of(" \t\r\n");
  if (last != std::string_view::npos && head[last] == '{') {
    out += kMetadataOpen + 1;
  } else {
    out += kMetadataOpen;
  }
  out += extra == 0 ? std::string_view(document.index) : std::string_view(escaped);
  out += kMetadataClose;
  out += '\n';
}

// Lines are put down in writes of about this many bytes: one write for a
// batch of ordinary documents.
constexpr size_t kWriteChunk = size_t{1} << 20;

}  // namespace

std::string FileOutputLine(const DataStreamDocument& document) {
  std::string line;
  line.reserve(document.body.size() + document.index.size() + 32);
  AppendOutputLine(line, document);
  return line;
}

FileClient::FileClient(WString path) : session_(std::make_shared<FileClientSession>()) {
  session_->path = std::move(path);
}

bool FileClient::IsAlive(int32_t& status) {
  status = kStatusSuccess;
  return true;
}

bool FileClient::IsAlive(uint32_t& http_status) {
  http_status = 0;
  return true;
}

std::string FileClient::Destination() { return winemu::Utf16ToUtf8(session_->path); }

namespace {

// The system's reason of the last failed call, or `status` when it gave
// none; a directory in the file's place is said so.
std::string FailureText(const WString& path, NimboStatus status, uint32_t error) {
  const uint32_t attributes = winemu::GetFileAttributesW(path.c_str());
  if (attributes != winemu::INVALID_FILE_ATTRIBUTES &&
      (attributes & winemu::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "a directory is in the file's place";
  }
  if (error != 0) {
    return EntryOpener::GetWin32ErrorText(error) + " (error " + std::to_string(error) + ")";
  }
  return NimboStatusToString(status);
}

}  // namespace

NimboStatus FileClient::Send(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                             std::string& last_document_id) {
  const WString& path = session_->path;
  failure_.clear();
  bool reopened = false;
  winemu::SetLastError(0);
  const NimboStatus status =
      file_.Open(path, winemu::FILE_SHARE_READ | winemu::FILE_SHARE_DELETE, reopened);
  if (status != kStatusSuccess) {
    failure_ = FailureText(path, status, winemu::GetLastError());
    return status;
  }
  Vantrell::File& file = file_.file();
  // Where the next line goes: the end (which another program may have moved
  // since the last batch), then moved on by each whole write.
  int64_t offset = 0;
  if (file.Seek(0, 2, &offset) != kStatusSuccess) {
    TK_TRACE_SET(kStatusIOError);
    offset = 0;
  }
  // The lines of consecutive documents are written together; a short
  // write keeps the documents whose lines were put down whole and cuts the
  // file back to the end of the last of them.
  size_t taken = 0;
  std::string& lines = lines_;
  std::vector<size_t>& ends = ends_;  // per document of the chunk: its line's end in lines
  bool failed = false;
  while (taken < batch.size() && !failed) {
    size_t next = taken;
    lines.clear();
    ends.clear();
    for (; next < batch.size() && lines.size() < kWriteChunk; ++next) {
      const DocumentHandle& document = batch[next];
      if (document && !document->body.empty() && document->body.back() == '}') {
        AppendOutputLine(lines, *document);
      }
      ends.push_back(lines.size());
    }
    const size_t length =
        writeLimit_ != 0 && writeLimit_ < lines.size() ? writeLimit_ : lines.size();
    winemu::SetLastError(0);
    const int64_t written = lines.empty() ? 0 : file.Write(lines.data(), length);
    const uint32_t write_error = winemu::GetLastError();
    const size_t whole = written < 0 ? 0 : static_cast<size_t>(written);
    size_t begin = 0;
    for (size_t i = 0; taken < next; ++i, ++taken) {
      const DocumentHandle& document = batch[taken];
      if (ends[i] == begin) {
        if (document) {
          TK_LOG(kLogError, "Dropping malformed document (id=%s, size=%zu): %s",
                 document->id.c_str(), document->body.size(), document->body.c_str());
        }
        continue;
      }
      if (ends[i] > whole) {
        TK_LOG(kLogError,
               "FileClient: short write for document id=%s \xE2\x80\x94 expected %zu bytes, "
               "rolling back to offset %llu (path=%ws)",
               document->id.c_str(), ends[i] - begin, static_cast<unsigned long long>(offset),
               path.c_str());
        if (file.Seek(offset, 0, nullptr) != kStatusSuccess) {
          TK_TRACE_SET(kStatusIOError);
        } else if (!winemu::SetEndOfFile(file.handle)) {
          TK_TRACE_SET(kStatusFailureToTruncateFile);
        }
        failure_ = FailureText(path, kStatusFileWriteFailed, write_error);
        failed = true;
        break;
      }
      offset += static_cast<int64_t>(ends[i] - begin);
      begin = ends[i];
      last_document_id = document->id;
      sent.push_back(document);
    }
  }
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(taken));
  TK_LOG(kLogInfo, "FileClient wrote %zu documents to %ws", sent.size(), path.c_str());
  return kStatusSuccess;
}

NimboStatus CreateFileClient(const PolicyComms::CommsSettings& settings,
                             std::shared_ptr<ClientIface>& out) {
  if (settings.filePath.empty()) return kStatusInvalidConfiguration;
  out = std::make_shared<FileClient>(settings.filePath);
  return kStatusSuccess;
}

}  // namespace Comms
