// The document library's input and output against the reference libraries:
// JSON text -> document and document -> compact JSON beside RapidJSON's DOM
// (parse into a rapidjson::Document, write with rapidjson::Writer), and
// MessagePack both ways beside msgpack-c's own unpacker (msgpack_unpack_next
// into its zone) and packer (msgpack_pack_object into an sbuffer). Four
// documents are generated here, deterministically, when the program starts:
// a 1 KiB event, a 64 KiB policy, a 4 MiB array of events and a 20 MiB file
// of event objects (one object whose members are events keyed by their
// ids). Throughput is bytes_per_second of the text or message (input for
// the readers, output for the writers). Every parse releases its document
// inside the timed loop, as a caller's document is released, except the
// *ParseOnly pairs, which leave the release out for both libraries.
//
// RapidJSON's parse is compiled as the document reader's own hot loops are:
// everything it calls is inlined into it (RapidParse), so the anchor is not
// slowed by out-of-line template steps the compiler might leave in this
// large file.
//
// BM_Memory reports the heap that parsed documents hold (mallinfo2 deltas
// while copies of the document are alive) as bytes per field, a field being
// every value below the root (map members and array elements, containers
// included), and as bytes per input byte; for the JSON readers the held copy
// of the input text counts. It also counts the C library's allocations
// (malloc, calloc, realloc) of one parse and release, per KiB of input.
//
// RapidJSON is used by this benchmark only; the product never links it.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <msgpack.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "document/values/quorvel_map.h"

// ---- Allocation count -----------------------------------------------------

// Every allocation of the program passes through these (the C library's own
// entry points do the work), so that BM_Memory can count them. Left out
// under the sanitizers, which replace the allocator themselves.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TK_BENCH_COUNT_ALLOCATIONS 1
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(block, size);
}
}
#endif

namespace {

uint64_t Allocations() {
#if defined(TK_BENCH_COUNT_ALLOCATIONS)
  return g_allocations.load(std::memory_order_relaxed);
#else
  return 0;
#endif
}

// ---- Generated documents ------------------------------------------------

// A small deterministic generator (xorshift64*).
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed | 1) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  uint64_t Below(uint64_t n) { return Next() % n; }
  std::string Hex(size_t digits) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < digits; ++i) out.push_back(kDigits[Below(16)]);
    return out;
  }
  std::string Word(size_t min_length, size_t max_length) {
    std::string out;
    const size_t length = min_length + Below(max_length - min_length + 1);
    for (size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + Below(26)));
    return out;
  }

 private:
  uint64_t state_;
};

// One endpoint process event, about 1 KiB of JSON.
void FillEvent(Quorvel::QuorvelMap& event, Random& random) {
  using Quorvel::QuorvelMap;
  (void)event.SetString("@timestamp", "2026-12-16T21:" + std::to_string(10 + random.Below(50)) +
                                          ":" + std::to_string(10 + random.Below(50)) + ".123Z");
  QuorvelMap agent;
  (void)agent.SetString("id", random.Hex(8) + "-" + random.Hex(4) + "-" + random.Hex(12));
  (void)agent.SetString("type", "endpoint");
  (void)agent.SetString("version", "8.0.0");
  (void)event.SetMap("agent", agent);
  QuorvelMap info;
  (void)info.SetString("action", random.Below(2) ? "start" : "end");
  (void)info.AppendString("category", "process");
  (void)info.AppendString("type", "start");
  (void)info.SetString("kind", "event");
  (void)info.SetU64("sequence", random.Next() >> 40);
  (void)info.SetString("id", random.Hex(24));
  (void)event.SetMap("event", info);
  QuorvelMap host;
  (void)host.SetString("hostname", "WIN-" + random.Word(6, 10));
  QuorvelMap os;
  (void)os.SetString("name", "Windows");
  (void)os.SetString("version", "10.0.22631");
  (void)os.SetString("family", "windows");
  (void)host.SetMap("os", os);
  (void)host.AppendString(
      "ip", "10.0." + std::to_string(random.Below(256)) + "." + std::to_string(random.Below(256)));
  (void)event.SetMap("host", host);
  QuorvelMap process;
  (void)process.SetU64("pid", 1000 + random.Below(60000));
  (void)process.SetU64("ppid", 4 + random.Below(1000));
  (void)process.SetString("name", random.Word(4, 10) + ".exe");
  (void)process.SetString("executable", "C:\\Windows\\System32\\" + random.Word(4, 10) + ".exe");
  (void)process.SetString("command_line", "\"C:\\Windows\\System32\\svchost.exe\" -k " +
                                              random.Word(8, 16) + " -p -s " + random.Word(5, 9));
  for (int i = 0; i < 3; ++i) (void)process.AppendString("args", random.Word(2, 12));
  (void)process.SetString("entity_id", random.Hex(40));
  QuorvelMap hash;
  (void)hash.SetString("sha256", random.Hex(64));
  (void)hash.SetString("md5", random.Hex(32));
  (void)process.SetMap("hash", hash);
  (void)process.SetDouble("cpu", static_cast<double>(random.Below(10000)) / 100.0);
  (void)process.SetBool("elevated", random.Below(2) == 0);
  (void)process.SetS64("exit_code", -static_cast<int64_t>(random.Below(5)));
  (void)event.SetMap("process", process);
  QuorvelMap user;
  (void)user.SetString("name", random.Word(5, 9));
  (void)user.SetString("domain", "CORP");
  (void)user.SetString("id", "S-1-5-21-" + std::to_string(random.Next() >> 34));
  (void)event.SetMap("user", user);
  (void)event.SetString("message", "Endpoint process event\twith \"quoted\" text");
}

std::string EventJson() {
  Random random(1);
  Quorvel::QuorvelMap event;
  FillEvent(event, random);
  return event.ToJsonString();
}

// A policy of about 64 KiB: nested sections of settings and lists.
std::string PolicyJson() {
  using Quorvel::QuorvelMap;
  Random random(2);
  QuorvelMap policy;
  for (int section = 0; section < 60; ++section) {
    QuorvelMap settings;
    for (int i = 0; i < 20; ++i) {
      const std::string key = random.Word(4, 14) + "_" + std::to_string(i);
      switch (random.Below(5)) {
        case 0:
          (void)settings.SetBool(key, random.Below(2) == 0);
          break;
        case 1:
          (void)settings.SetU64(key, random.Below(100000));
          break;
        case 2:
          (void)settings.SetString(key, random.Word(3, 30));
          break;
        case 3:
          (void)settings.SetDouble(key, static_cast<double>(random.Below(1000)) / 8);
          break;
        default: {
          QuorvelMap nested;
          (void)nested.SetString("mode", random.Below(2) ? "prevent" : "detect");
          (void)nested.SetBool("enabled", true);
          (void)nested.SetString("path", "C:\\Program Files\\" + random.Word(5, 12));
          (void)settings.SetMap(key, nested);
        }
      }
    }
    for (int i = 0; i < 10; ++i) {
      (void)settings.AppendString("exclusions", "C:\\Users\\*\\" + random.Word(5, 20) + "\\*.tmp");
    }
    (void)policy.SetMap("section_" + std::to_string(section), settings);
  }
  return policy.ToJsonString();
}

// About 4 MiB: {"events":[event, event, ...]}.
std::string EventArrayJson() {
  Random random(3);
  Quorvel::QuorvelMap document;
  std::string json;
  for (int i = 0; i < 4380; ++i) {
    Quorvel::QuorvelMap event;
    FillEvent(event, random);
    (void)document.AppendMap("events", event);
  }
  return document.ToJsonString();
}

// About 20 MiB: {"<entity id>": event, ...}, one member per event.
std::string EventFileJson() {
  Random random(4);
  Quorvel::QuorvelMap document;
  for (int i = 0; i < 21900; ++i) {
    Quorvel::QuorvelMap event;
    FillEvent(event, random);
    (void)document.SetMap(random.Hex(24), event);
  }
  return document.ToJsonString();
}

constexpr int kInputs = 4;

const std::string& Text(int which) {
  static const std::string texts[kInputs] = {EventJson(), PolicyJson(), EventArrayJson(),
                                             EventFileJson()};
  return texts[which];
}

const char* Name(int which) {
  static const char* names[kInputs] = {"event_1KiB", "policy_64KiB", "events_4MiB",
                                       "event_file_20MiB"};
  return names[which];
}

std::string Msgpack(int which) {
  Quorvel::QuorvelMap map;
  (void)map.FromJson(Text(which), 1);
  std::string bytes;
  (void)map.ToMsgpack(bytes);
  return bytes;
}

const std::string& MsgpackBytes(int which) {
  static const std::string bytes[kInputs] = {Msgpack(0), Msgpack(1), Msgpack(2), Msgpack(3)};
  return bytes[which];
}

// RapidJSON's DOM parse with every step inlined into it (see the top).
template <unsigned kFlags>
[[gnu::flatten, gnu::noinline]] void RapidParse(rapidjson::Document& document,
                                                const std::string& text) {
  document.Parse<kFlags>(text.data(), text.size());
}

void Label(benchmark::State& state, int which, size_t bytes) {
  state.SetLabel(std::string(Name(which)) + " " + std::to_string(bytes) + " B");
}

// ---- JSON ---------------------------------------------------------------

void BM_Quorvel_JsonParse(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Text(which);
  for (auto _ : state) {
    Quorvel::QuorvelMap map;
    if (map.FromJson(text, 1) != kStatusSuccess) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state, which, text.size());
}

// The same parse with the release of the finished document left out of the
// timing: text to document alone, for both libraries.
void BM_Quorvel_JsonParseOnly(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Text(which);
  for (auto _ : state) {
    auto map = std::make_unique<Quorvel::QuorvelMap>();
    if (map->FromJson(text, 1) != kStatusSuccess) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(*map);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state, which, text.size());
}

void BM_RapidJson_DomParseOnly(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Text(which);
  for (auto _ : state) {
    auto document = std::make_unique<rapidjson::Document>();
    RapidParse<rapidjson::kParseDefaultFlags>(*document, text);
    if (document->HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(*document);
    state.PauseTiming();
    document.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state, which, text.size());
}

void BM_RapidJson_DomParse(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Text(which);
  for (auto _ : state) {
    rapidjson::Document document;
    RapidParse<rapidjson::kParseDefaultFlags>(document, text);
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state, which, text.size());
}

// RapidJSON checking the UTF-8 of its input too, as the document reader
// always does.
void BM_RapidJson_DomParseValidating(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Text(which);
  for (auto _ : state) {
    rapidjson::Document document;
    RapidParse<rapidjson::kParseValidateEncodingFlag>(document, text);
    if (document.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state, which, text.size());
}

void BM_Quorvel_JsonWrite(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Quorvel::QuorvelMap map;
  (void)map.FromJson(Text(which), 1);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    if (map.ToJson(out) != kStatusSuccess) state.SkipWithError("write failed");
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (bytes != Text(which).size()) state.SkipWithError("output differs from the input");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  Label(state, which, bytes);
}

void BM_RapidJson_Write(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  rapidjson::Document document;
  document.Parse(Text(which).data(), Text(which).size());
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  Label(state, which, bytes);
}

// ---- MessagePack --------------------------------------------------------

void BM_Quorvel_MsgpackRead(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = MsgpackBytes(which);
  for (auto _ : state) {
    Quorvel::QuorvelMap map;
    if (map.FromMsgpack(bytes) != kStatusSuccess) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(map);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  Label(state, which, bytes.size());
}

void BM_MsgpackC_Unpack(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = MsgpackBytes(which);
  for (auto _ : state) {
    msgpack_unpacked unpacked;
    msgpack_unpacked_init(&unpacked);
    size_t offset = 0;
    if (msgpack_unpack_next(&unpacked, bytes.data(), bytes.size(), &offset) !=
        MSGPACK_UNPACK_SUCCESS) {
      state.SkipWithError("unpack failed");
    }
    benchmark::DoNotOptimize(unpacked.data);
    msgpack_unpacked_destroy(&unpacked);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  Label(state, which, bytes.size());
}

void BM_Quorvel_MsgpackWrite(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Quorvel::QuorvelMap map;
  (void)map.FromMsgpack(MsgpackBytes(which));
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    if (map.ToMsgpack(out) != kStatusSuccess) state.SkipWithError("write failed");
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  if (size != MsgpackBytes(which).size()) state.SkipWithError("output differs from the input");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  Label(state, which, size);
}

void BM_MsgpackC_Pack(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& bytes = MsgpackBytes(which);
  msgpack_unpacked unpacked;
  msgpack_unpacked_init(&unpacked);
  size_t offset = 0;
  (void)msgpack_unpack_next(&unpacked, bytes.data(), bytes.size(), &offset);
  size_t size = 0;
  for (auto _ : state) {
    msgpack_sbuffer buffer;
    msgpack_sbuffer_init(&buffer);
    msgpack_packer packer;
    msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
    (void)msgpack_pack_object(&packer, unpacked.data);
    size = buffer.size;
    benchmark::DoNotOptimize(buffer.data);
    msgpack_sbuffer_destroy(&buffer);
  }
  msgpack_unpacked_destroy(&unpacked);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  Label(state, which, size);
}

// ---- Memory held by one parsed document ---------------------------------

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Every value below the root of a document.
size_t CountFields(const rapidjson::Value& value) {
  size_t count = 0;
  if (value.IsObject()) {
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
      count += 1 + CountFields(it->value);
    }
  } else if (value.IsArray()) {
    for (auto it = value.Begin(); it != value.End(); ++it) count += 1 + CountFields(*it);
  }
  return count;
}

// The heap held per field while copies of a document are alive (several
// copies, so that small documents are measured past the allocator's caches).
template <typename Keep>
double BytesPerField(size_t copies, double fields, Keep keep) {
  const size_t before = HeapInUse();
  const size_t after = keep(copies);
  return static_cast<double>(after - before) / (static_cast<double>(copies) * fields);
}

void BM_Memory(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = Text(which);
  const std::string& bytes = MsgpackBytes(which);
  rapidjson::Document counted;
  counted.Parse(text.data(), text.size());
  const double fields = static_cast<double>(CountFields(counted));
  const size_t copies = std::clamp<size_t>((8u << 20) / text.size(), 2, 2000);
  const auto quorvel_json = [&](int share) {
    return [&text, share](size_t n) {
      std::vector<Quorvel::QuorvelMap> maps(n);
      for (Quorvel::QuorvelMap& map : maps) (void)map.FromJson(text, share);
      return HeapInUse();
    };
  };
  // The allocations of one parse and release, per KiB of input.
  const auto allocations_per_kib = [](size_t input, auto parse) {
    const uint64_t before = Allocations();
    parse();
    return static_cast<double>(Allocations() - before) * 1024.0 / static_cast<double>(input);
  };
  double quorvel = 0, quorvel_unshared = 0, quorvel_msgpack = 0, rapid = 0, msgpack_c = 0;
  double quorvel_allocs = 0, quorvel_msgpack_allocs = 0, rapid_allocs = 0, msgpack_c_allocs = 0;
  for (auto _ : state) {
    quorvel = BytesPerField(copies, fields, quorvel_json(1));
    quorvel_unshared = BytesPerField(copies, fields, quorvel_json(0));
    quorvel_msgpack = BytesPerField(copies, fields, [&bytes](size_t n) {
      std::vector<Quorvel::QuorvelMap> maps(n);
      for (Quorvel::QuorvelMap& map : maps) (void)map.FromMsgpack(bytes);
      return HeapInUse();
    });
    rapid = BytesPerField(copies, fields, [&text](size_t n) {
      std::vector<rapidjson::Document> documents(n);
      for (rapidjson::Document& document : documents) {
        RapidParse<rapidjson::kParseDefaultFlags>(document, text);
      }
      return HeapInUse();
    });
    msgpack_c = BytesPerField(copies, fields, [&bytes](size_t n) {
      std::vector<msgpack_unpacked> unpacked(n);
      for (msgpack_unpacked& one : unpacked) {
        msgpack_unpacked_init(&one);
        size_t offset = 0;
        (void)msgpack_unpack_next(&one, bytes.data(), bytes.size(), &offset);
      }
      const size_t in_use = HeapInUse();
      for (msgpack_unpacked& one : unpacked) msgpack_unpacked_destroy(&one);
      return in_use;
    });
    quorvel_allocs = allocations_per_kib(text.size(), [&text] {
      Quorvel::QuorvelMap map;
      (void)map.FromJson(text, 1);
    });
    quorvel_msgpack_allocs = allocations_per_kib(bytes.size(), [&bytes] {
      Quorvel::QuorvelMap map;
      (void)map.FromMsgpack(bytes);
    });
    rapid_allocs = allocations_per_kib(text.size(), [&text] {
      rapidjson::Document document;
      RapidParse<rapidjson::kParseDefaultFlags>(document, text);
    });
    msgpack_c_allocs = allocations_per_kib(bytes.size(), [&bytes] {
      msgpack_unpacked one;
      msgpack_unpacked_init(&one);
      size_t offset = 0;
      (void)msgpack_unpack_next(&one, bytes.data(), bytes.size(), &offset);
      msgpack_unpacked_destroy(&one);
    });
  }
  const double per_byte = fields / static_cast<double>(text.size());
  state.counters["fields"] = fields;
  state.counters["quorvel_json_B_per_field"] = quorvel;
  state.counters["quorvel_json_unshared_B_per_field"] = quorvel_unshared;
  state.counters["quorvel_msgpack_B_per_field"] = quorvel_msgpack;
  state.counters["rapidjson_B_per_field"] = rapid;
  state.counters["msgpackc_zone_B_per_field"] = msgpack_c;
  state.counters["quorvel_json_B_per_input_B"] = quorvel * per_byte;
  state.counters["rapidjson_B_per_input_B"] = rapid * per_byte;
  state.counters["quorvel_json_vs_rapidjson_memory"] = quorvel / rapid;
  state.counters["quorvel_json_allocs_per_KiB"] = quorvel_allocs;
  state.counters["rapidjson_allocs_per_KiB"] = rapid_allocs;
  state.counters["quorvel_msgpack_allocs_per_KiB"] = quorvel_msgpack_allocs;
  state.counters["msgpackc_allocs_per_KiB"] = msgpack_c_allocs;
  Label(state, which, text.size());
}

BENCHMARK(BM_Quorvel_JsonParse)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_RapidJson_DomParse)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_RapidJson_DomParseValidating)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_Quorvel_JsonParseOnly)->DenseRange(1, kInputs - 1);
BENCHMARK(BM_RapidJson_DomParseOnly)->DenseRange(1, kInputs - 1);
BENCHMARK(BM_Quorvel_JsonWrite)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_RapidJson_Write)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_Quorvel_MsgpackRead)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_MsgpackC_Unpack)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_Quorvel_MsgpackWrite)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_MsgpackC_Pack)->DenseRange(0, kInputs - 1);
BENCHMARK(BM_Memory)->DenseRange(0, kInputs - 1)->Iterations(1);

// ---- Ratios against the anchors ------------------------------------------

// The console output, followed by the document library's ratios against the
// anchors for each input, from the runs of this one program run (the median
// when repeated): throughput ratios for parse and release, write and
// MessagePack read (above 1 is faster than the anchor), and the memory held
// per parsed document against RapidJSON's (below 1 is smaller).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // With repetitions only the median stands for the benchmark.
      if (run.run_type == Run::RT_Iteration && run.repetitions > 1) continue;
      const std::string key = run.run_name.function_name + "/" + run.run_name.args;
      for (const auto& [name, counter] : run.counters) values_[key][name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-18s %12s %12s %12s %12s %12s\n", "input", "parse+rel", "vs validating",
                "write", "msgpack read", "memory");
    for (int which = 0; which < kInputs; ++which) {
      std::string arg(1, '/');
      arg += std::to_string(which);
      const auto ratio = [&](const char* ours, const char* anchor) {
        const double a = Value(std::string(ours).append(arg), "bytes_per_second");
        const double b = Value(std::string(anchor).append(arg), "bytes_per_second");
        return a > 0 && b > 0 ? a / b : 0.0;
      };
      std::printf("%-18s %12.2f %12.2f %12.2f %12.2f %12.2f\n", Name(which),
                  ratio("BM_Quorvel_JsonParse", "BM_RapidJson_DomParse"),
                  ratio("BM_Quorvel_JsonParse", "BM_RapidJson_DomParseValidating"),
                  ratio("BM_Quorvel_JsonWrite", "BM_RapidJson_Write"),
                  ratio("BM_Quorvel_MsgpackRead", "BM_MsgpackC_Unpack"),
                  Value(std::string("BM_Memory").append(arg), "quorvel_json_vs_rapidjson_memory"));
    }
    std::printf(
        "(targets: parse+rel >= 0.80, write >= 1.00, msgpack read >= 0.50, "
        "memory <= 2.00; 0 = not run)\n");
  }

 private:
  double Value(const std::string& key, const std::string& counter) const {
    const auto run = values_.find(key);
    if (run == values_.end()) return 0;
    const auto value = run->second.find(counter);
    return value == run->second.end() ? 0 : value->second;
  }

  std::map<std::string, std::map<std::string, double>> values_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
