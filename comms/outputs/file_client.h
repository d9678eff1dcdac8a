// Comms::FileClient: the output client that appends every outgoing
// document, as one line of JSON with its data stream under "@metadata", to a
// local file. A batch for it gathers for at most kBatchWaitLimitMs (not the
// configuration's flush time-out), so a document reaches the file well
// within a second on an idle host. There is no connection and no rotation: the file (created
// when missing) stays open from one batch to the next, shared for reading
// and removal, and each batch appends at its end; a file that other programs
// removed, replaced or moved away between batches is let go and the path
// opened (or created) again, so the next batch goes to what is at the path
// then, as an open per batch would find it.
//
// An existing output file is kept when a client is created (at service
// start or for a new output configuration): documents already delivered to
// it are never thrown away by a configuration change.
//
// Thread-safety: Send runs on the bulk consumer's thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "comms/client_iface.h"
#include "comms/held_file.h"
#include "policy/sections/operation/comms_settings.h"
#include "winemu/base/wstring.h"

namespace Comms {

class FileClient final : public ClientIface {
 public:
  struct FileClientSession {
    WString path;
  };

  explicit FileClient(WString path);

  bool IsAlive(int32_t& status) override;
  bool IsAlive(uint32_t& http_status) override;
  std::string Name() override { return "File"; }
  int32_t OutputType() override { return kClientFile; }
  void NextHost() override {}
  unsigned CurrentHost() override { return 0; }
  unsigned HostCount() override { return 0; }
  unsigned BulkMaxSize() override { return 0; }
  // A write to a local file costs next to nothing: a partial batch waits
  // only kBatchWaitLimitMs for more.
  static constexpr uint64_t kBatchWaitLimitMs = 200;
  uint64_t BatchWaitLimitMs() override { return kBatchWaitLimitMs; }

  // Appends the batch; see the class comment. Returns the open status when
  // the file cannot be opened (batch untouched), else 0, also after a short
  // write (the file is cut back to where it was before that document, which
  // stays in `batch` with all after it).
  NimboStatus Send(std::vector<DocumentHandle>& batch, std::vector<DocumentHandle>& sent,
                   std::string& last_document_id) override;

  const WString& path() const { return session_->path; }
  std::string Destination() override;
  // Why the last Send could not open the file or cut a write short.
  std::string FailureReason() override { return failure_; }

  // For tests: the most bytes one write may put down (0: no limit), to
  // reproduce a short write on a full disk without filling one.
  void set_write_limit_for_test(size_t limit) { writeLimit_ = limit; }

 private:
  std::shared_ptr<FileClientSession> session_;
  HeldFile file_;
  // The lines of a chunk and their ends, kept to reuse their room.
  std::string failure_;
  std::string lines_;
  std::vector<size_t> ends_;
  size_t writeLimit_ = 0;
};

// The file line of one document: the body without its closing brace, then
// `,"@metadata": { "index": "<escaped index>" }}` and a line feed. Seam only
// tests drive: they compare the file with it; the client appends the same
// line in place.
std::string FileOutputLine(const DataStreamDocument& document);

// The client creator of the file output for the output configuration.
NimboStatus CreateFileClient(const PolicyComms::CommsSettings& settings,
                             std::shared_ptr<ClientIface>& out);

}  // namespace Comms
