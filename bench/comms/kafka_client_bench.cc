// Documents per second through the Kafka output client into librdkafka's
// mock cluster (three brokers on 127.0.0.1, topic of 4 partitions): every
// document of about 1 KiB is prepared at the intake (topic, key, partition)
// and then the block is sent in batches of the bulk consumer's default size
// (3200) until every document has its delivery report. With the default
// gzip compression and without compression.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "comms/kafka/kafka_client.h"
#include "comms/kafka/mock_cluster_test_util.h"
#include "core/logging/logging.h"

namespace {

// Also the length of the maps and bodies vectors in RunKafka, so its loops can index both with the
// same counter.
constexpr int kBlock = 3200;

// Sets the fields that the formats in RunKafka read: the dataset for the topic, host.name for the
// key and the partition. The 700-character command line brings the body to about 1 KiB. The
// remainder by 16 spreads a block over sixteen host names, so sequence 35 gives bench-host-3.
void FillEvent(Quorvel::QuorvelMap& map, int sequence) {
  (void)map.SetStringByPath("data_stream.type", true, "logs");
  (void)map.SetStringByPath("data_stream.dataset", true, "endpoint.events.process");
  (void)map.SetStringByPath("data_stream.namespace", true, "default");
  (void)map.SetStringByPath("event.kind", true, "event");
  (void)map.SetU64ByPath("event.sequence", true, static_cast<uint64_t>(sequence));
  (void)map.SetStringByPath("process.executable", true,
                            "C:\\Program Files\\Vendor\\Application\\bin\\application.exe");
  (void)map.SetStringByPath("process.command_line", true, std::string(700, 'a'));
  (void)map.SetStringByPath("host.name", true, "bench-host-" + std::to_string(sequence % 16));
}

void RunKafka(benchmark::State& state, Comms::Kafka::CompressionType compression) {
  Logging::RemoveAllSinks();
  // Declared before the client, so that the client is destroyed first, while the brokers it talks
  // to still exist.
  tktest::MockKafkaCluster cluster;
  // Must equal what the default topic format below yields for the dataset in FillEvent; a change
  // to one needs the same change in the other.
  cluster.CreateTopic("logs-endpoint.events.process", 4);
  Comms::Kafka::KafkaOutputConfig config;
  config.hosts = {cluster.Bootstraps()};
  config.topics.defaultTopic = std::make_shared<Comms::FormatString>();
  (void)config.topics.defaultTopic->Parse("logs-%{[data_stream.dataset]}");
  (void)config.key.Parse("%{[host.name]}");
  config.partition.fields = {"host.name"};
  config.compression = compression;
  Comms::Kafka::KafkaClient client;
  if (client.session().Init(config) != kStatusSuccess) {
    state.SkipWithError("the Kafka client did not start");
    return;
  }
  // Events and their JSON are built before the timed loop, so serialization stays out of the
  // figure; copying each body into its document is inside it.
  std::vector<Quorvel::QuorvelMap> maps(kBlock);
  std::vector<std::string> bodies(kBlock);
  for (int i = 0; i < kBlock; ++i) {
    FillEvent(maps[i], i);
    (void)maps[i].SerializeJson(bodies[i]);
  }
  uint64_t sequence = 0;
  uint64_t failures = 0;
  for (auto _ : state) {
    // Every iteration needs new documents, because a successful send empties the batch.
    std::vector<Comms::DocumentHandle> batch;
    batch.reserve(kBlock);
    for (int i = 0; i < kBlock; ++i) {
      auto document = std::make_shared<Comms::DataStreamDocument>();
      document->body = bodies[i];
      const std::string id = std::to_string(++sequence);
      // Pads the number with zeros to 24 characters, so that comparing ids as strings gives their
      // numeric order. The sequence runs on across iterations: the second one starts at 3201. A
      // 64-bit number has at most 20 digits, so the subtraction cannot wrap.
      document->id = std::string(24 - id.size(), '0') + id;
      document->isLogs = true;
      (void)client.PrepareDocument(maps[i], *document);
      batch.push_back(std::move(document));
    }
    std::string mark;
    // Documents that stay in the batch are offered again, up to ten times. A failed status is only
    // counted; what ends the benchmark is a batch that still isn't empty after the last attempt.
    for (int attempt = 0; attempt < 10 && !batch.empty(); ++attempt) {
      std::vector<Comms::DocumentHandle> sent;
      if (client.Send(batch, sent, mark) != kStatusSuccess) ++failures;
    }
    if (!batch.empty()) {
      state.SkipWithError("documents were not delivered");
      break;
    }
  }
  state.counters["failed_sends"] = static_cast<double>(failures);
  state.SetItemsProcessed(state.iterations() * kBlock);
  // Takes the first body's size for all; later ones differ by a few digits in the sequence and the
  // host name.
  state.SetBytesProcessed(state.iterations() * kBlock * static_cast<int64_t>(bodies[0].size()));
}

void BM_KafkaClientGzip(benchmark::State& state) {
  RunKafka(state, Comms::Kafka::kCompressionGzip);
}
void BM_KafkaClientUncompressed(benchmark::State& state) {
  RunKafka(state, Comms::Kafka::kCompressionNone);
}

BENCHMARK(BM_KafkaClientGzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KafkaClientUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
