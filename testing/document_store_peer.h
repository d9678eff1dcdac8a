// A document store of our own for the tests and benchmarks of the
// document-store output: it listens on 127.0.0.1 over HTTP or HTTPS (the
// cpp-httplib server of HttpsTestServer, with the test certificates) and
// answers the three requests the output makes:
//   GET  /                 {"name": ..., "tagline": <the tagline it was given>}
//   GET  /_cluster/health  {"status": <the cluster status it was given>}
//   POST /_bulk            newline-delimited "create" actions, each followed
//                          by one document; answered item by item.
// Per-item statuses are scripted (201 created, 429, 400, 503 or any other
// number; unscripted items are created). Whole-request answers (an error
// status, a raw body, a delay or a hold) can be queued for the next bulk or
// root requests and come before the item answers. Every bulk request is
// recorded with its headers, its body as decoded by the server (a gzip body
// arrives inflated; its size on the wire is the Content-Length), whether the
// body was well framed, and the documents it carried; created documents are
// kept in arrival order.
// Time: the store stands for a remote server; delays run on real time.
// Thread-safety: every member function may be called from any thread while
// the store runs; answers are computed on the server's threads.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/https_test_server.h"

namespace tktest {

// One document of a bulk request: its action's index and its body line.
struct BulkItem {
  std::string index;
  std::string body;
};

// One bulk request as the store read it.
struct BulkRecord {
  RecordedRequest request;
  // Every line ends in a line feed, actions and documents alternate, each
  // action is a "create" with an "_index", each document a JSON object.
  bool well_framed = false;
  std::vector<BulkItem> items;
  // The item statuses the store answered with, one per item.
  std::vector<int> statuses;
};

class DocumentStorePeer {
 public:
  struct Options {
    bool tls = false;
    HttpsTestServer::Chain chain = HttpsTestServer::Chain::kServer;
    // The text of the root's "tagline" member.
    std::string tagline;
    // The text of the health's "status" member.
    std::string cluster_status = "green";
    // False: created documents are counted, not kept, and request bodies are
    // not recorded (benchmarks).
    bool keep_documents = true;
  };

  explicit DocumentStorePeer(Options options);
  ~DocumentStorePeer();
  DocumentStorePeer(const DocumentStorePeer&) = delete;
  DocumentStorePeer& operator=(const DocumentStorePeer&) = delete;

  bool ok() const { return server_->ok(); }
  const std::string& error() const { return server_->error(); }
  // "http://localhost:PORT" or "https://localhost:PORT".
  std::string BaseUrl() const { return server_->BaseUrl(); }
  HttpsTestServer& server() const { return *server_; }

  // Statuses for the next items, one per item across requests, in order;
  // items beyond the script are created (201).
  void QueueItemStatuses(const std::vector<int>& statuses);
  // Answers for the next whole bulk (or root) requests, taken before the
  // item answers (or the tagline).
  void QueueBulkAnswers(std::vector<ScriptedResponse> answers);
  void QueueRootAnswers(std::vector<ScriptedResponse> answers);
  void SetTagline(const std::string& tagline);
  void SetClusterStatus(const std::string& status);

  std::vector<BulkRecord> BulkRequests() const;
  size_t BulkRequestCount() const;
  // Documents created, in arrival order (kept only with keep_documents).
  std::vector<BulkItem> Created() const;
  uint64_t CreatedCount() const;

  // The status a bulk item of an error answer carries, for tests that build
  // raw answers: {"create":{"_index":..,"status":N[,"error":{..}]}}.
  static std::string ItemJson(const std::string& index, int status);

 private:
  ScriptedResponse AnswerBulk(const RecordedRequest& request);
  ScriptedResponse AnswerRoot();
  ScriptedResponse AnswerHealth();

  Options options_;
  std::unique_ptr<HttpsTestServer> server_;
  mutable std::mutex mutex_;
  std::deque<int> item_statuses_;
  std::vector<BulkRecord> bulk_;
  size_t bulk_count_ = 0;
  std::vector<BulkItem> created_;
  uint64_t created_count_ = 0;
};

}  // namespace tktest
