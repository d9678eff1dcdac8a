/*
 * Plays a document store that accepts bulk "create" requests and answers each document with a
 * scripted status. AnswerBulk splits the body into action and document lines, refuses the whole
 * request if the framing is off, and otherwise draws one queued status per document and builds the
 * reply. The setters, getters and responders share options, queue, counters and records under one
 * mutex. Request and document copies are kept only when the options ask for them, while the
 * counters run regardless.
 */
#include "testing/document_store_peer.h"

#include <string_view>
#include <utility>

namespace tktest {
namespace {

// Action lines are compared byte for byte with this form, so extra spaces or further fields make a
// request malformed.
constexpr std::string_view kActionPrefix = "{\"create\":{\"_index\":\"";
constexpr std::string_view kActionSuffix = "\"}}";

// The text of a JSON string body (without quotes), with its escapes
// resolved as far as the tests need (\" \\ \/ and the one-letter controls;
// \u escapes are kept as written).
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u':
        out += "\\u";
        break;
      default:
        out += next;
        break;
    }
  }
  return out;
}

// Reads one action line; the escaped index text on success.
bool ParseAction(std::string_view line, std::string_view& escaped_index) {
  // The length test comes first: it keeps prefix and suffix from overlapping and the subtraction
  // below from wrapping. {"create":{"_index":"logs-a"}} gives logs-a.
  if (line.size() < kActionPrefix.size() + kActionSuffix.size() ||
      line.substr(0, kActionPrefix.size()) != kActionPrefix ||
      line.substr(line.size() - kActionSuffix.size()) != kActionSuffix) {
    return false;
  }
  escaped_index =
      line.substr(kActionPrefix.size(), line.size() - kActionPrefix.size() - kActionSuffix.size());
  // An unescaped quote inside would end the string early.
  for (size_t i = 0; i < escaped_index.size(); ++i) {
    if (escaped_index[i] == '\\') {
      // Steps over the escaped character, so \" inside the name does not count as its end.
      ++i;
    } else if (escaped_index[i] == '"') {
      return false;
    }
  }
  return true;
}

// The index must arrive already escaped; it is echoed byte for byte, which spares unescaping and
// escaping it again.
std::string ItemText(std::string_view escaped_index, int status, uint64_t id) {
  std::string item = "{\"create\":{\"_index\":\"";
  item += escaped_index;
  item += "\",\"_id\":\"";
  item += std::to_string(id);
  item += "\",\"status\":";
  item += std::to_string(status);
  if (status != 201) {
    item += ",\"error\":{\"type\":\"scripted_error\",\"reason\":\"scripted status ";
    item += std::to_string(status);
    item += "\"}";
  }
  item += "}}";
  return item;
}

ScriptedResponse Json(int status, std::string body) {
  ScriptedResponse response = ScriptedResponse::Status(status, std::move(body));
  // The charset parameter is what the store sends; it also keeps the test
  // server from compressing answers, which would cost the peer far more
  // than the client it serves.
  response.content_type = "application/json; charset=UTF-8";
  return response;
}

}  // namespace

DocumentStorePeer::DocumentStorePeer(Options options) : options_(std::move(options)) {
  HttpsTestServer::Options server_options;
  // Reads `options_`, since the parameter has already been moved from.
  server_options.tls = options_.tls;
  server_options.chain = options_.chain;
  server_options.record_bodies = options_.keep_documents;
  server_ = std::make_unique<HttpsTestServer>(server_options);
  server_->SetResponder("/", [this](const RecordedRequest&) { return AnswerRoot(); });
  server_->SetResponder("/_cluster/health",
                        [this](const RecordedRequest&) { return AnswerHealth(); });
  server_->SetResponder("/_bulk",
                        [this](const RecordedRequest& request) { return AnswerBulk(request); });
}

// Destroys the server while the mutex and lists that its responders reach through `this` still
// exist.
DocumentStorePeer::~DocumentStorePeer() { server_.reset(); }

void DocumentStorePeer::QueueItemStatuses(const std::vector<int>& statuses) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Used up one per document, across requests: after queueing 429 and 201, a bulk of three
  // documents gets 429, 201, 201.
  item_statuses_.insert(item_statuses_.end(), statuses.begin(), statuses.end());
}

void DocumentStorePeer::QueueBulkAnswers(std::vector<ScriptedResponse> answers) {
  // This queue lives in the server, so the peer's mutex is not involved.
  server_->QueueResponses("/_bulk", std::move(answers));
}

void DocumentStorePeer::QueueRootAnswers(std::vector<ScriptedResponse> answers) {
  server_->QueueResponses("/", std::move(answers));
}

void DocumentStorePeer::SetTagline(const std::string& tagline) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Locked because AnswerRoot may be reading the tagline on behalf of a request.
  options_.tagline = tagline;
}

void DocumentStorePeer::SetClusterStatus(const std::string& status) {
  std::lock_guard<std::mutex> hold(mutex_);
  options_.cluster_status = status;
}

std::vector<BulkRecord> DocumentStorePeer::BulkRequests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bulk_;
}

size_t DocumentStorePeer::BulkRequestCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Includes malformed requests and also grows when no records are kept, unlike the list from
  // BulkRequests.
  return bulk_count_;
}

std::vector<BulkItem> DocumentStorePeer::Created() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return created_;
}

uint64_t DocumentStorePeer::CreatedCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return created_count_;
}

std::string DocumentStorePeer::ItemJson(const std::string& index, int status) {
  return ItemText(index, status, 0);
}

ScriptedResponse DocumentStorePeer::AnswerRoot() {
  std::lock_guard<std::mutex> hold(mutex_);
  return Json(200,
              "{\n  \"name\" : \"local-test-store\",\n  \"version\" : {\"number\" : \"8.0.0\"},\n"
              "  \"tagline\" : \"" +
                  options_.tagline + "\"\n}\n");
}

ScriptedResponse DocumentStorePeer::AnswerHealth() {
  std::lock_guard<std::mutex> hold(mutex_);
  return Json(200, "{\n  \"cluster_name\" : \"local-test-store\",\n  \"status\" : \"" +
                       options_.cluster_status + "\"\n}\n");
}

// Parses without the lock, then takes it for the rest. The views in `escaped_indexes` point into
// the request body, which outlives this call, while the record gets its own strings because it may
// be kept.
ScriptedResponse DocumentStorePeer::AnswerBulk(const RecordedRequest& request) {
  BulkRecord record;
  const std::string& body = request.body;
  std::vector<std::string_view> escaped_indexes;
  // A bulk body must end with a newline; an empty body is refused as well.
  bool framed = !body.empty() && body.back() == '\n';
  size_t at = 0;
  bool expect_action = true;
  std::string_view pending_index;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    // A last line without a newline is still read, and `at` then passes the end and stops the
    // loop.
    if (end == std::string::npos) end = body.size();
    const std::string_view line(body.data() + at, end - at);
    at = end + 1;
    if (expect_action) {
      // Parsing goes on after an error, so a kept record still shows the documents that were sent.
      if (!ParseAction(line, pending_index)) framed = false;
    } else {
      // Testing for emptiness first keeps front() and back() defined. Only the outer braces are
      // checked, not the JSON between them.
      if (line.empty() || line.front() != '{' || line.back() != '}') framed = false;
      record.items.push_back({Unescape(pending_index), std::string(line)});
      escaped_indexes.push_back(pending_index);
    }
    expect_action = !expect_action;
  }
  if (!expect_action) framed = false;  // an action without its document
  record.well_framed = framed;

  // Held until the reply is built, so concurrent requests cannot interleave their statuses, ids or
  // created documents.
  std::lock_guard<std::mutex> hold(mutex_);
  ++bulk_count_;
  // Refused as a whole: no queued status is used up and nothing counts as created.
  if (!framed) {
    if (options_.keep_documents) bulk_.push_back(std::move(record));
    return Json(400,
                "{\"error\":{\"type\":\"parse_exception\",\"reason\":\"malformed bulk "
                "body\"},\"status\":400}");
  }
  bool errors = false;
  std::string items;
  // A rough size per item that only saves reallocations; longer items still fit.
  items.reserve(record.items.size() * 96);
  for (size_t i = 0; i < record.items.size(); ++i) {
    int status = 201;
    if (!item_statuses_.empty()) {
      status = item_statuses_.front();
      item_statuses_.pop_front();
    }
    record.statuses.push_back(status);
    if (status != 201) errors = true;
    if (status == 201) {
      // Raised before the reply item is written, so the first created document gets id 1. An item
      // that fails carries the count so far: statuses 201, 429, 201 on a new peer give ids 1, 1,
      // 2.
      ++created_count_;
      if (options_.keep_documents) created_.push_back(record.items[i]);
    }
    if (i != 0) items += ',';
    items += ItemText(escaped_indexes[i], status, created_count_);
  }
  if (options_.keep_documents) {
    record.request = request;
    bulk_.push_back(std::move(record));
  }
  // The HTTP status stays 200 even if every document failed; a client learns of failures from
  // "errors" and the item statuses.
  return Json(200, std::string("{\"took\":1,\"errors\":") + (errors ? "true" : "false") +
                       ",\"items\":[" + items + "]}");
}

}  // namespace tktest
