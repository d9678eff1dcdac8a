// Checks that the local peers behave as the HTTP tests rely on, driven by a
// plain libcurl client: scripts and records, TLS chains and client
// certificates, server names, held answers, and the proxies.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/https_test_server.h"
#include "testing/proxy_peers.h"
#include "testing/test_certificates.h"

namespace tktest {
namespace {

// Each test starts a local peer, scripts its answers, describes a request with Fetch and runs it
// through FetchWithCurl. It then compares the two ends: the Fetched result the client saw, and the
// requests or handshakes the server recorded. Server and client draw on one shared certificate
// set, whose CA a Fetch trusts unless told otherwise, so a test names trust only where trust is
// the point. FetchWithCurl blocks until the transfer ends, so tests of held answers run it on a
// second thread and read its result only after the join.
const TestCertificates& Certs() { return TestCertificates::Get(); }

// One request of the plain client; setters chain.
struct Fetch {
  explicit Fetch(std::string target) : url(std::move(target)) {}
  // The verb and the body travel separately: an empty text still sends POST, but FetchWithCurl
  // then leaves the body options unset.
  Fetch& Post(std::string text) {
    method = "POST";
    body = std::move(text);
    return *this;
  }
  // Takes one whole header line, "Name: value", in the form curl's header list expects.
  Fetch& Header(std::string line) {
    headers.push_back(std::move(line));
    return *this;
  }
  // Replaces the default CA rather than adding to it; to trust two certificates, pass their PEM
  // texts joined together.
  Fetch& Trust(std::string pem) {
    trusted_pem = std::move(pem);
    return *this;
  }
  // Keeps only the pointer, so the identity must outlive the fetch. Null presents no certificate.
  Fetch& Client(const TestIdentity* identity) {
    client = identity;
    return *this;
  }
  Fetch& Proxy(std::string address) {
    proxy = std::move(address);
    return *this;
  }
  Fetch& AcceptEncoding() {
    accept_encoding = true;
    return *this;
  }
  // The caller keeps ownership and cleans the handle up. FetchWithCurl does not reset it, so
  // options it sets only on some fetches (body, client certificate, accepted encodings) stay on
  // for the next one; fetches sharing a handle should agree on those.
  Fetch& Handle(CURL* reused) {
    handle = reused;
    return *this;
  }

  std::string url;
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string trusted_pem = Certs().ca.cert_pem;
  const TestIdentity* client = nullptr;
  std::string proxy;  // empty: direct, environment proxies ignored
  bool accept_encoding = false;
  CURL* handle = nullptr;  // reuse this handle (and its connections) when set
};

struct Fetched {
  CURLcode code = CURLE_OK;
  // Stays 0 when no response arrived at all, for example after a refused connection or a failed
  // certificate check.
  long status = 0;
  std::string body;
  // The header lines as received, joined in arrival order, so tests look for a header by
  // substring.
  std::string header_text;
  std::string error;
};

// The data has no terminating NUL, so the length is the product of the two counts. Returning
// anything but that product would make curl abort the transfer. Serves both the body and the
// header callback, each with its own target string.
size_t Append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Runs the request to its end on the calling thread. Transport failures come back in `code` and
// `error`; an HTTP error status is still CURLE_OK, because curl is not asked to fail on it.
Fetched FetchWithCurl(const Fetch& fetch) {
  Fetched out;
  CURL* curl = fetch.handle ? fetch.handle : curl_easy_init();
  if (!curl) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  // Zeroed so that `error` reads as an empty string when curl writes no message.
  char error[CURL_ERROR_SIZE] = {};
  // Some tests fetch from a second thread, and curl's signal-based timeouts are not fit for
  // threaded programs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_URL, fetch.url.c_str());
  // Changes only the verb curl sends; whether a body goes along depends on the options below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, fetch.method.c_str());
  if (!fetch.body.empty()) {
    // The explicit size matters for bodies holding NUL bytes, such as the gzip upload, which curl
    // would otherwise measure with strlen. The data itself is not copied, so `fetch.body` has to
    // stay unchanged until the transfer is done.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fetch.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fetch.body.data());
  }
  curl_slist* headers = nullptr;
  for (const std::string& line : fetch.headers) headers = curl_slist_append(headers, line.c_str());
  // Set even when the list is null: on a reused handle this drops the pointer to the previous
  // fetch's list, which was freed at the end of that call.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // With CURL_BLOB_COPY curl keeps its own copy, so the blobs may be locals. The cast is needed
  // only because curl_blob holds a non-const pointer.
  curl_blob trusted{const_cast<char*>(fetch.trusted_pem.data()), fetch.trusted_pem.size(),
                    CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &trusted);
  curl_blob cert{}, key{};
  if (fetch.client) {
    cert = {const_cast<char*>(fetch.client->cert_pem.data()), fetch.client->cert_pem.size(),
            CURL_BLOB_COPY};
    key = {const_cast<char*>(fetch.client->key_pem.data()), fetch.client->key_pem.size(),
           CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, fetch.proxy.c_str());
  // Besides announcing encodings, this option makes curl decode the answer: the body arrives plain
  // while `header_text` still shows the Content-Encoding the server used.
  if (fetch.accept_encoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.header_text);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a guard against a hung peer only
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  out.error = error;
  // curl refers to the list without copying it, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  // A handle passed in stays open with its connections, which is what lets a later fetch reuse
  // them.
  if (!fetch.handle) curl_easy_cleanup(curl);
  return out;
}

// Compresses in a single call and returns an empty string on any failure, which the caller checks
// for.
std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper rather than zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // An upper bound for compressing this much input in one pass. It is asked for after deflateInit2
  // so that it accounts for the chosen settings and wrapper.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // Trims the bound down to what was written; total_out must be read before deflateEnd ends the
  // stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Only Z_STREAM_END means the whole input and the gzip trailer were written; any other result
  // would leave a truncated stream.
  return result == Z_STREAM_END ? out : std::string();
}

HttpsTestServer::Options Tls(bool tls) {
  HttpsTestServer::Options options;
  options.tls = tls;
  return options;
}

// Queued answers are used up first, one per request, then the standing one repeats: four requests
// to /a give 429, 200, 201, 201. Scripts go by path alone, so the query string in the request does
// not keep "/a" from matching.
TEST(HttpsTestServerTest, ServesScriptsInOrderAndRecordsRequests) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    HttpsTestServer server(Tls(tls));
    ASSERT_TRUE(server.ok()) << server.error();
    ScriptedResponse busy = ScriptedResponse::Status(429, "slow down");
    busy.headers = {{"Retry-After", "7"}};
    server.QueueResponses("/a", {busy, ScriptedResponse::Status(200, "second")});
    // Set after the queue was filled, to show that a standing answer does not displace the queued
    // ones.
    server.SetResponse("/a", ScriptedResponse::Status(201, "standing"));

    struct Step {
      long status;
      const char* body;
      const char* header;  // expected in the response headers, or null
    };
    const Step kSteps[] = {{429, "slow down", "Retry-After: 7"},
                           {200, "second", nullptr},
                           {201, "standing", nullptr},
                           {201, "standing", nullptr}};
    for (const Step& step : kSteps) {
      Fetched got =
          FetchWithCurl(Fetch(server.Url("/a?x=1&y=2")).Post("payload").Header("X-Test: yes"));
      ASSERT_EQ(got.code, CURLE_OK) << got.error;
      EXPECT_EQ(got.status, step.status);
      EXPECT_EQ(got.body, step.body);
      if (step.header) {
        EXPECT_NE(got.header_text.find(step.header), std::string::npos);
      }
    }
    Fetched unknown = FetchWithCurl(Fetch(server.Url("/nowhere")));
    EXPECT_EQ(unknown.status, 404);

    std::vector<RecordedRequest> requests = server.Requests();
    // Four steps plus the unknown path: a request answered with 404 for want of a script is
    // recorded too.
    ASSERT_EQ(requests.size(), 5u);
    const RecordedRequest& first = requests[0];
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/a");
    EXPECT_EQ(first.target, "/a?x=1&y=2");
    EXPECT_EQ(first.query, "x=1&y=2");
    EXPECT_EQ(first.body, "payload");
    // Sent as "X-Test" and looked up in lower case, since header names ignore case.
    EXPECT_EQ(first.Header("x-test"), "yes");
    EXPECT_FALSE(first.Header("X-Absent").has_value());
    EXPECT_EQ(first.tls, tls);
    // The name comes from the TLS handshake, so a plain http request has none.
    EXPECT_EQ(first.server_name, tls ? std::optional<std::string>("localhost") : std::nullopt);
    EXPECT_EQ(requests[4].path, "/nowhere");
  }
}

// A server asked for a port listens there while it is free (a local run's
// peer started again keeps its ports) and on one the kernel picks while
// another holds it.
TEST(HttpsTestServerTest, ListensOnTheAskedPortWhileItIsFree) {
  // Declared outside the block because the first server must be destroyed, giving up its port,
  // before the second asks for the same one.
  uint16_t port = 0;
  {
    HttpsTestServer first;
    ASSERT_TRUE(first.ok()) << first.error();
    port = first.port();
  }
  HttpsTestServer::Options asked;
  asked.port = port;
  HttpsTestServer again(asked);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.port(), port);
  // No answer is scripted here; any HTTP reply, a 404 included, counts as CURLE_OK and proves the
  // server is listening.
  EXPECT_EQ(FetchWithCurl(Fetch(again.Url("/"))).code, CURLE_OK);
  // `again` is still alive and holds the port, so this server has to come up on another one.
  HttpsTestServer taken(asked);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_NE(taken.port(), port);
}

// A set kept in a file is the same set when read back (a peer started again
// presents the CA its endpoint's stored policy names); a file that does not
// hold a whole set is replaced by a new one.
TEST(TestCertificatesTest, AKeptSetReadsBackWholeAndABrokenOneIsMadeAgain) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char directory[] = "/tmp/tk-kept-certificates-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/set.pem";
  bool written = false;
  const std::unique_ptr<TestCertificates> made = TestCertificates::LoadOrCreate(path, &written);
  ASSERT_TRUE(written);
  // The file holds private keys, so exactly owner read and write may be set. The mask leaves only
  // the permission bits for the comparison.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::unique_ptr<TestCertificates> read = TestCertificates::LoadOrCreate(path);
  for (const char* name : {"ca", "intermediate", "server", "chained_server", "wrong_host_server",
                           "other_ca", "other_server", "client", "other_client"}) {
    SCOPED_TRACE(name);
    const TestIdentity& a = *made->Find(name);
    const TestIdentity& b = *read->Find(name);
    EXPECT_EQ(a.cert_pem, b.cert_pem);
    EXPECT_EQ(a.key_pem, b.key_pem);
    EXPECT_EQ(a.der, b.der);
    EXPECT_EQ(a.sha256_hex, b.sha256_hex);
    EXPECT_EQ(a.spki_sha256_base64, b.spki_sha256_base64);
    EXPECT_EQ(a.common_name, b.common_name);
  }
  // The kept set serves: a client that trusts its CA fetches from a server
  // that presents it.
  HttpsTestServer::Options options;
  // Passed as a bare pointer; `read` is declared before the server and so outlives it.
  options.certificates = read.get();
  HttpsTestServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  // The client trusts the CA from `made` while the server presents the set from `read`, so success
  // needs the two to match. Trust is named because the default is the shared set's CA, not this
  // one.
  EXPECT_EQ(FetchWithCurl(Fetch(server.Url("/")).Trust(made->ca.cert_pem)).code, CURLE_OK);

  // Half a file can no longer hold the whole set, which forces the next load to make a new one.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  const std::unique_ptr<TestCertificates> again = TestCertificates::LoadOrCreate(path);
  EXPECT_NE(again->ca.cert_pem, made->ca.cert_pem);
  // A further load gives the same CA, so the replacement was also written to the file and not just
  // returned.
  EXPECT_EQ(TestCertificates::LoadOrCreate(path)->ca.cert_pem, again->ca.cert_pem);
  std::filesystem::remove_all(directory);
}

// Each case pairs what the server sends with what the client trusts. Sending a CA along does not
// make it trusted: kOtherServerWithCa fails against the usual CA and passes only when the client
// trusts the other one. A leaf sent without its intermediate passes only when the client already
// has that intermediate.
TEST(HttpsTestServerTest, PresentsTheChosenChain) {
  using Chain = HttpsTestServer::Chain;
  const std::string ca_and_intermediate = Certs().ca.cert_pem + Certs().intermediate.cert_pem;
  struct Case {
    Chain chain;
    std::string trusted;
    CURLcode expected;
  } const kCases[] = {
      {Chain::kServer, Certs().ca.cert_pem, CURLE_OK},
      {Chain::kWrongHost, Certs().ca.cert_pem, CURLE_PEER_FAILED_VERIFICATION},
      {Chain::kOtherServer, Certs().ca.cert_pem, CURLE_PEER_FAILED_VERIFICATION},
      {Chain::kOtherServerWithCa, Certs().ca.cert_pem, CURLE_PEER_FAILED_VERIFICATION},
      {Chain::kOtherServerWithCa, Certs().other_ca.cert_pem, CURLE_OK},
      {Chain::kChainedServer, Certs().ca.cert_pem, CURLE_OK},
      {Chain::kChainedServerLeafOnly, Certs().ca.cert_pem, CURLE_PEER_FAILED_VERIFICATION},
      {Chain::kChainedServerLeafOnly, ca_and_intermediate, CURLE_OK},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    HttpsTestServer::Options options;
    options.chain = kCases[i].chain;
    HttpsTestServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server.SetResponse("/", ScriptedResponse::Status(200, "hello"));
    Fetched got = FetchWithCurl(Fetch(server.Url("/")).Trust(kCases[i].trusted));
    EXPECT_EQ(got.code, kCases[i].expected) << got.error;
    // A client that rejects the certificate stops in the handshake, before sending its request, so
    // the server records none.
    EXPECT_EQ(server.RequestCount(), kCases[i].expected == CURLE_OK ? 1u : 0u);
  }
}

// A refused client must leave no recorded request. In the kNone case the client has a certificate
// ready, yet the recorded name is empty, since a server that does not ask for a certificate is not
// sent one.
TEST(HttpsTestServerTest, ChecksClientCertificates) {
  using Mode = HttpsTestServer::ClientCertMode;
  struct Case {
    Mode mode;
    const TestIdentity* client;
    bool served;
    std::string common_name;
  } const kCases[] = {
      {Mode::kRequire, nullptr, false, ""},
      {Mode::kRequire, &Certs().client, true, "tarnvik-test-client"},
      {Mode::kRequire, &Certs().other_client, false, ""},
      {Mode::kOptional, nullptr, true, ""},
      {Mode::kOptional, &Certs().client, true, "tarnvik-test-client"},
      {Mode::kNone, &Certs().client, true, ""},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    HttpsTestServer::Options options;
    options.client_cert = kCases[i].mode;
    HttpsTestServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    server.SetResponse("/", ScriptedResponse::Status(200, "hello"));
    Fetched got = FetchWithCurl(Fetch(server.Url("/")).Client(kCases[i].client));
    // Compares only served or not: where the refusal shows up on the client's side, and so its
    // curl code, can vary with the TLS version.
    EXPECT_EQ(got.code == CURLE_OK && got.status == 200, kCases[i].served) << got.error;
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), kCases[i].served ? 1u : 0u);
    if (kCases[i].served) {
      EXPECT_EQ(requests[0].client_cert_common_name, kCases[i].common_name);
    }
  }
}

TEST(HttpsTestServerTest, RecordsServerNameOnlyWhenSent) {
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.SetResponse("/", ScriptedResponse::Status(200));
  // curl sends a server name for a host name and none for an address.
  ASSERT_EQ(FetchWithCurl(Fetch(server.BaseUrl() + "/")).code, CURLE_OK);
  // The same server reached by address; this handshake is the second record below.
  ASSERT_EQ(FetchWithCurl(Fetch(server.IpBaseUrl() + "/")).code, CURLE_OK);

  std::vector<RecordedHandshake> handshakes = server.Handshakes();
  ASSERT_EQ(handshakes.size(), 2u);
  EXPECT_EQ(handshakes[0].server_name, "localhost");
  // Extension 0 is server_name, so the raw extension list has to agree with the parsed name, here
  // and in the handshake without one.
  EXPECT_TRUE(handshakes[0].HasExtension(0));
  EXPECT_FALSE(handshakes[1].server_name.has_value());
  EXPECT_FALSE(handshakes[1].HasExtension(0));
  EXPECT_TRUE(handshakes[1].HasExtension(43));  // supported_versions: the list is real
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].server_name, "localhost");
  EXPECT_FALSE(requests[1].server_name.has_value());
}

TEST(HttpsTestServerTest, StreamsGeneratedBodiesAndDecodesGzip) {
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  const uint64_t kSize = 3 * 1024 * 1024 + 7;  // several chunks and a ragged end
  server.SetResponse("/big", ScriptedResponse::Generated(kSize));
  server.SetResponse("/text", ScriptedResponse::Status(200, std::string(10000, 'z')));
  server.SetResponse("/upload", ScriptedResponse::Status(204));

  Fetched big = FetchWithCurl(Fetch(server.Url("/big")));
  ASSERT_EQ(big.code, CURLE_OK) << big.error;
  EXPECT_EQ(big.body.size(), kSize);
  // EXPECT_TRUE on a comparison, rather than EXPECT_EQ, keeps a failure from printing megabytes of
  // body.
  EXPECT_TRUE(big.body == GeneratedBody(kSize));

  // A text answer to a client that accepts compression travels compressed.
  Fetched text = FetchWithCurl(Fetch(server.Url("/text")).AcceptEncoding());
  ASSERT_EQ(text.code, CURLE_OK) << text.error;
  EXPECT_EQ(text.body, std::string(10000, 'z'));
  EXPECT_NE(text.header_text.find("Content-Encoding: "), std::string::npos) << text.header_text;

  const std::string plain = GeneratedBody(50000);
  const std::string packed = Gzip(plain);
  ASSERT_FALSE(packed.empty());
  Fetched upload =
      FetchWithCurl(Fetch(server.Url("/upload")).Post(packed).Header("Content-Encoding: gzip"));
  ASSERT_EQ(upload.code, CURLE_OK) << upload.error;
  EXPECT_EQ(upload.status, 204);
  std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The server records the body after undoing the gzip encoding, whereas content_length keeps the
  // compressed size that was sent.
  EXPECT_TRUE(requests[2].body == plain);
  EXPECT_EQ(requests[2].content_length, packed.size());
}

TEST(HttpsTestServerTest, ServerDestroyedAtOnceStops) {
  // A stop issued before the accept loop began used to be lost, and the
  // destructor then waited forever; a few rounds made that near certain.
  for (bool tls : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      HttpsTestServer server(Tls(tls));
      ASSERT_TRUE(server.ok()) << server.error();
    }
  }
}

// The answer is held either before anything is sent or partway through the body, and after release
// the client must still get all 1,048,576 bytes intact.
TEST(HttpsTestServerTest, HoldsAnswersUntilReleased) {
  for (HoldMode mode : {HoldMode::kBeforeResponse, HoldMode::kMidBody}) {
    SCOPED_TRACE(static_cast<int>(mode));
    HttpsTestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ScriptedResponse held = ScriptedResponse::Generated(1 << 20);
    held.hold = mode;
    server.QueueResponses("/slow", {held});
    Fetched got;
    // The fetch blocks for as long as the answer is held, so it needs its own thread; `got`
    // belongs to that thread until the join.
    std::thread client([&] { got = FetchWithCurl(Fetch(server.Url("/slow"))); });
    // Waits until the server really holds the answer; releasing earlier could come before there is
    // anything to release.
    ASSERT_TRUE(server.WaitForHeld(1));
    EXPECT_EQ(server.HeldCount(), 1u);
    server.ReleaseHeld();
    client.join();
    EXPECT_EQ(got.code, CURLE_OK) << got.error;
    EXPECT_TRUE(got.body == GeneratedBody(1 << 20));
    EXPECT_EQ(server.HeldCount(), 0u);
  }
}

TEST(HttpsTestServerTest, DestructionEndsHeldAnswersAndIdleConnections) {
  for (HoldMode mode : {HoldMode::kBeforeResponse, HoldMode::kMidBody}) {
    SCOPED_TRACE(static_cast<int>(mode));
    HttpsTestServer::Options options;
    // A server that waited for idle connections to time out would hang the
    // test for this long.
    options.keep_alive_seconds = 3600;
    // On the heap so the test can destroy it at a chosen moment, while one client is blocked and
    // another connection sits idle.
    auto server = std::make_unique<HttpsTestServer>(options);
    ASSERT_TRUE(server->ok()) << server->error();
    server->SetResponse("/", ScriptedResponse::Status(200, "ok"));
    ScriptedResponse held = ScriptedResponse::Generated(1 << 20);
    held.hold = mode;
    server->QueueResponses("/slow", {held});

    // An idle kept-alive connection: two requests on one handle share it.
    CURL* idle = curl_easy_init();
    ASSERT_NE(idle, nullptr);
    ASSERT_EQ(FetchWithCurl(Fetch(server->Url("/")).Handle(idle)).code, CURLE_OK);
    ASSERT_EQ(FetchWithCurl(Fetch(server->Url("/")).Handle(idle)).code, CURLE_OK);
    std::vector<RecordedRequest> requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The same client port on both requests shows that they shared one connection, so an idle one
    // really is open when the server goes away.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);

    Fetched got;
    std::thread client([&] { got = FetchWithCurl(Fetch(server->Url("/slow"))); });
    ASSERT_TRUE(server->WaitForHeld(1));
    // Has to end both the held answer and the idle connection; the join below returns only once
    // the blocked client has been let go.
    server.reset();
    client.join();
    // With a mid-body hold the client may already have seen status 200 and part of the body, so
    // only the combination of success, status and full length is ruled out.
    EXPECT_FALSE(got.code == CURLE_OK && got.status == 200 && got.body.size() == (1u << 20));
    // Cleaned up last, so that the client side does not close the idle connection before the
    // server is destroyed.
    curl_easy_cleanup(idle);
  }
}

// One proxy serves both rounds: an https target goes through a CONNECT tunnel, a plain http one is
// forwarded as a request.
TEST(ProxyPeersTest, TinyproxyTunnelsAndForwards) {
  TinyProxyPeer proxy;
  TK_START_PROXY_OR_SKIP(proxy);
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "CONNECT to https" : "forwarded http");
    HttpsTestServer server(Tls(tls));
    ASSERT_TRUE(server.ok()) << server.error();
    server.SetResponse("/via", ScriptedResponse::Status(200, "proxied"));
    Fetched got = FetchWithCurl(Fetch(server.Url("/via")).Proxy(proxy.Url()));
    ASSERT_EQ(got.code, CURLE_OK) << got.error << "\n" << proxy.Log();
    EXPECT_EQ(got.body, "proxied");
    std::vector<RecordedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    if (tls) {
      // The server sees the name the client sent in its own handshake, so the proxy passed the TLS
      // bytes through without ending the session.
      EXPECT_EQ(requests[0].server_name, "localhost");  // end-to-end TLS
    }
  }
}

// Tries the right password, a wrong one and none against an HTTP and a SOCKS proxy. The target
// server's own count confirms that refused attempts never got through.
TEST(ProxyPeersTest, ProxyCredentialsAreChecked) {
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.SetResponse("/", ScriptedResponse::Status(200, "in"));
  TinyProxyPeer http_proxy("tk-user", "s3cret-pass");
  TK_START_PROXY_OR_SKIP(http_proxy);
  MicrosocksPeer socks_proxy("tk-user", "s3cret");
  TK_START_PROXY_OR_SKIP(socks_proxy);

  auto with_password = [](const ProxyProcess& proxy, const std::string& password) {
    std::string url = proxy.UrlWithoutCredentials();
    return url.insert(url.find("://") + 3, "tk-user:" + password + "@");
  };
  struct Case {
    std::string proxy;
    bool served;
  } const kCases[] = {
      {http_proxy.Url(), true},
      {with_password(http_proxy, "wrong"), false},
      {http_proxy.UrlWithoutCredentials(), false},
      {socks_proxy.Url(), true},
      {with_password(socks_proxy, "wrong"), false},
      {socks_proxy.UrlWithoutCredentials(), false},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].proxy);
    // The server is shared by all cases, so its records are cleared to make the count below belong
    // to this case alone.
    server.ClearRecords();
    Fetched got = FetchWithCurl(Fetch(server.Url("/")).Proxy(kCases[i].proxy));
    EXPECT_EQ(got.code == CURLE_OK && got.status == 200, kCases[i].served) << got.error;
    EXPECT_EQ(server.RequestCount(), kCases[i].served ? 1u : 0u);
  }
}

TEST(ProxyPeersTest, DeadProxyRefusesAndStoppedPeerIsGone) {
  DeadProxy dead;
  ASSERT_TRUE(dead.ok());
  EXPECT_FALSE(PortAccepts(dead.port()));
  HttpsTestServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  Fetched got = FetchWithCurl(Fetch(server.Url("/")).Proxy(dead.Url()));
  // The client must report the failed connection and not fall back to reaching the server
  // directly, which the zero count confirms.
  EXPECT_EQ(got.code, CURLE_COULDNT_CONNECT) << got.error;
  EXPECT_EQ(server.RequestCount(), 0u);

  MicrosocksPeer socks;
  TK_START_PROXY_OR_SKIP(socks);
  // Taken while the peer runs, so the same port can be probed again after Stop.
  uint16_t port = socks.port();
  EXPECT_TRUE(PortAccepts(port));
  socks.Stop();
  EXPECT_FALSE(socks.running());
  EXPECT_FALSE(PortAccepts(port));
}

}  // namespace
}  // namespace tktest
