#include "comms/outputs/file_client.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "comms/comms_test_util.h"
#include "comms/intake/bulk_consumer.h"
#include "comms/intake/output_facts.h"
#include "comms/intake/send_document.h"
#include "comms/output_health.h"
#include "core/logging/log_capture_test_util.h"
#include "testing/sandbox_fixture.h"
#include "winemu/base/clock.h"

namespace {

namespace fs = std::filesystem;

Comms::DocumentHandle Doc(const std::string& id, const std::string& body,
                          const std::string& index = "logs-endpoint.events.process-default") {
  auto document = std::make_shared<Comms::DataStreamDocument>();
  document->id = id;
  document->body = body;
  document->index = index;
  document->rejected = false;
  return document;
}

std::vector<std::string> Ids(const std::vector<Comms::DocumentHandle>& documents) {
  std::vector<std::string> ids;
  for (const auto& d : documents) ids.push_back(d->id);
  return ids;
}

class FileClientTest : public tktest::SandboxFixture {
 protected:
  std::string Contents(const std::string& relative) { return ReadLinuxFile(relative); }
};

TEST_F(FileClientTest, WritesOneLinePerDocumentAndDropsMalformedOnes) {
  struct Case {
    const char* name;
    std::vector<Comms::DocumentHandle> batch;
    std::string file;
    std::vector<std::string> sent;
    std::string last_id;
  };
  const std::vector<Case> cases = {
      {"an empty body is dropped, the rest written",
       {Doc("a", R"({"x":1})", "logs-a"), Doc("b", ""), Doc("c", R"({"y":2})", "logs-c")},
       "{\"x\":1,\"@metadata\": { \"index\": \"logs-a\" }}\n"
       "{\"y\":2,\"@metadata\": { \"index\": \"logs-c\" }}\n",
       {"a", "c"},
       "c"},
      {"a body that does not end in a brace is dropped",
       {Doc("d", "{\"x\":1}\n")},
       "",
       {},
       "before"},
      {"the index is escaped inside the metadata",
       {Doc("e", "{}", "we\"ird\\name")},
       "{\"@metadata\": { \"index\": \"we\\\"ird\\\\name\" }}\n",
       {"e"},
       "e"},
      {"an empty batch writes nothing", {}, "", {}, "before"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "out" + std::to_string(n++) + ".ndjson";
    Comms::FileClient client(winemu::Utf8ToUtf16("C:\\" + name));
    std::vector<Comms::DocumentHandle> batch = c.batch;
    std::vector<Comms::DocumentHandle> sent;
    std::string last_id = "before";
    ASSERT_EQ(client.Send(batch, sent, last_id), kStatusSuccess);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(Ids(sent), c.sent);
    EXPECT_EQ(last_id, c.last_id);
    EXPECT_EQ(Contents(name), c.file);
  }
}

TEST_F(FileClientTest, ANewClientKeepsTheExistingOutputFile) {
  WriteLinuxFile("out.ndjson", "{\"delivered\":true}\n");
  PolicyComms::CommsSettings settings;
  settings.filePath = u"C:\\out.ndjson";
  std::shared_ptr<Comms::ClientIface> client;
  ASSERT_EQ(Comms::CreateFileClient(settings, client), kStatusSuccess);
  std::vector<Comms::DocumentHandle> batch = {Doc("a", "{}", "i")};
  std::vector<Comms::DocumentHandle> sent;
  std::string last_id;
  ASSERT_EQ(client->Send(batch, sent, last_id), kStatusSuccess);
  EXPECT_EQ(Contents("out.ndjson"),
            "{\"delivered\":true}\n{\"@metadata\": { \"index\": \"i\" }}\n");
}

TEST_F(FileClientTest, AFileThatCannotBeOpenedKeepsTheBatch) {
  Comms::FileClient client(u"C:\\missing\\out.ndjson");
  std::vector<Comms::DocumentHandle> batch = {Doc("a", "{}")};
  std::vector<Comms::DocumentHandle> sent;
  std::string last_id = "before";
  EXPECT_NE(client.Send(batch, sent, last_id), kStatusSuccess);
  EXPECT_EQ(Ids(batch), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(last_id, "before");
}

TEST_F(FileClientTest, AShortWriteRollsTheFileBackAndKeepsTheRest) {
  WriteLinuxFile("out.ndjson", "{\"old\":1}\n");
  Comms::FileClient client(u"C:\\out.ndjson");
  client.set_write_limit_for_test(10);
  std::vector<Comms::DocumentHandle> batch = {Doc("a", "{\"n\":1}", "i"), Doc("b", "{}", "i")};
  std::vector<Comms::DocumentHandle> sent;
  std::string last_id = "before";
  ASSERT_EQ(client.Send(batch, sent, last_id), kStatusSuccess);
  EXPECT_EQ(Contents("out.ndjson"), "{\"old\":1}\n");
  EXPECT_EQ(Ids(batch), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(last_id, "before");
}

// A write cut inside the second of the lines written together keeps the
// first document sent and the malformed one after it dropped, and leaves the
// rest in the batch; the file ends after the first line.
TEST_F(FileClientTest, AWriteCutAfterAWholeLineKeepsThatDocumentSent) {
  WriteLinuxFile("out.ndjson", "");
  Comms::FileClient client(u"C:\\out.ndjson");
  const Comms::DocumentHandle first = Doc("a", "{\"n\":1}", "i");
  const std::string line = Comms::FileOutputLine(*first);
  client.set_write_limit_for_test(line.size() + 5);
  std::vector<Comms::DocumentHandle> batch = {first, Doc("bad", "not json", "i"),
                                              Doc("b", "{\"n\":2}", "i"), Doc("c", "{}", "i")};
  std::vector<Comms::DocumentHandle> sent;
  std::string last_id = "before";
  ASSERT_EQ(client.Send(batch, sent, last_id), kStatusSuccess);
  EXPECT_EQ(Contents("out.ndjson"), line);
  EXPECT_EQ(Ids(sent), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Ids(batch), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(last_id, "a");
}

// The file stays open from one batch to the next; what other programs do
// to it in between is found by the next batch, whose line goes to the file
// at the path then, after what that file holds.
TEST_F(FileClientTest, EachBatchGoesToTheFileAtThePathThen) {
  const std::string file = root_ + "/out.ndjson";
  const std::string first = Comms::FileOutputLine(*Doc("a", "{\"n\":1}", "i"));
  const std::string second = Comms::FileOutputLine(*Doc("b", "{\"n\":2}", "i"));
  const struct {
    const char* name;
    std::function<void()> change;
    std::string before;  // what the file at the path holds before the second line
    std::string moved;   // what a file moved away holds at the end
  } cases[] = {
      {"left alone", [] {}, first, ""},
      {"removed", [&] { fs::remove(file); }, "", ""},
      {"replaced",
       [&] {
         WriteLinuxFile("other.ndjson", "{\"other\":1}\n");
         fs::rename(root_ + "/other.ndjson", file);
       },
       "{\"other\":1}\n", ""},
      {"moved away", [&] { fs::rename(file, root_ + "/moved.ndjson"); }, "", first},
      {"emptied", [&] { fs::resize_file(file, 0); }, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    fs::remove(root_ + "/moved.ndjson");
    Comms::FileClient client(u"C:\\out.ndjson");
    for (const char* id : {"a", "b"}) {
      std::vector<Comms::DocumentHandle> batch = {
          Doc(id, std::string("{\"n\":") + (id[0] == 'a' ? "1" : "2") + "}", "i")};
      std::vector<Comms::DocumentHandle> sent;
      std::string last_id;
      ASSERT_EQ(client.Send(batch, sent, last_id), kStatusSuccess);
      EXPECT_EQ(last_id, id);
      if (id[0] == 'a') c.change();
    }
    EXPECT_EQ(Contents("out.ndjson"), c.before + second);
    if (!c.moved.empty()) {
      EXPECT_EQ(Contents("moved.ndjson"), c.moved);
    }
  }
}

// A full disk: a 64 KiB tmpfs mounted under the sandbox, nearly filled, takes
// the first document and refuses the second part-way; the file ends where it
// ended after the first document.
TEST_F(FileClientTest, AFullDiskCutsTheFileBackToTheLastWholeLine) {
  const fs::path mount_point = fs::path(root_) / "small";
  fs::create_directories(mount_point);
  if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root: " << std::strerror(errno);
  }
  {
    Comms::FileClient client(u"C:\\small\\out.ndjson");
    {
      // Fill all but a little of the file system.
      std::ofstream filler(mount_point / "filler", std::ios::binary);
      const std::string block(1024, 'f');
      for (int i = 0; i < 56; ++i) filler << block;
    }
    const std::string small_body = R"({"n":1})";
    const std::string big_body = "{\"pad\":\"" + std::string(8192, 'p') + "\"}";
    std::vector<Comms::DocumentHandle> batch = {Doc("a", small_body, "i"), Doc("b", big_body, "i")};
    std::vector<Comms::DocumentHandle> sent;
    std::string last_id;
    EXPECT_EQ(client.Send(batch, sent, last_id), kStatusSuccess);
    EXPECT_EQ(Ids(sent), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Ids(batch), (std::vector<std::string>{"b"}));
    EXPECT_EQ(last_id, "a");
    std::ifstream in(mount_point / "out.ndjson", std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(contents, "{\"n\":1,\"@metadata\": { \"index\": \"i\" }}\n");
  }
  ASSERT_EQ(umount(mount_point.c_str()), 0) << std::strerror(errno);
}

// A directory where the output file goes: the send fails with a message
// that names the output, its path and the reason, the run is DEGRADED with
// that reason, and the next send after the way is clear delivers the
// document and makes the run healthy again.
TEST_F(FileClientTest, ABlockedOutputNamesItsPathAndReasonAndIsDegraded) {
  winemu::ScopedManualClock clock;
  fs::create_directories(fs::path(root_) / "out.ndjson");
  auto context = std::make_unique<Comms::CommsContext>(std::make_shared<tktest::MemoryLog>());
  context->flushMinEvents = 1;
  tktest::InstallClient(*context, std::make_shared<Comms::FileClient>(u"C:\\out.ndjson"));
  Quorvel::QuorvelMap map;
  tktest::MakeDocument(map, "metrics", "endpoint.metrics", "metric");
  ASSERT_EQ(Comms::SendDocument(*context, map, 0), kStatusSuccess);
  Comms::BulkConsumer consumer(*context);
  {
    tktest::LogCapture capture(kLogWarning);
    consumer.RunPass();
    EXPECT_EQ(capture.Count(kLogError,
                            "Failed to send documents to File at C:\\out.ndjson: a "
                            "directory is in the file's place"),
              1u);
    EXPECT_EQ(capture.Count(kLogWarning, "due to File at C:\\out.ndjson: a directory"), 1u);
  }
  ASSERT_TRUE(Comms::IsDegraded(Comms::kHealthOutput));
  Quorvel::QuorvelMap facts;
  ASSERT_EQ(Comms::WriteOutputFacts(*context, facts), kStatusSuccess);
  std::string state;
  ASSERT_EQ(facts.GetString("state", state), kStatusSuccess);
  EXPECT_EQ(state, "DEGRADED");
  std::string reason;
  ASSERT_EQ(facts.GetStringAt("degraded", 0, reason), kStatusSuccess);
  EXPECT_EQ(reason, "the output File at C:\\out.ndjson: a directory is in the file's place");

  fs::remove(fs::path(root_) / "out.ndjson");
  Comms::ClearBackoff(*context);
  consumer.RunPass();
  EXPECT_EQ(context->documentsSent.load(), 1u);
  EXPECT_FALSE(Comms::IsDegraded(Comms::kHealthOutput));
}

}  // namespace
