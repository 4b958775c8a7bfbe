// Parsing a 1 MiB document of mixed records to a generic value: ours against
// nlohmann::json::parse on the same text. Prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "common/json/json.hpp"

namespace {

std::string make_document() {
  std::string doc = "[";
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return seed >> 33;
  };
  for (int i = 0; doc.size() < (1u << 20); ++i) {
    if (i) doc += ",\n";
    switch (i % 4) {
      case 0:
        doc += R"({"type":"window","id":)" + std::to_string(next()) + R"(,"title":"Terminal \u2014 ~/src \"main\"","bounds":{"x":-)" +
               std::to_string(next() % 2000) + R"(,"y":12,"width":1920,"height":1080},"visible":true,"scale":1.25})";
        break;
      case 1:
        doc += R"({"kind":"password","nodeId":)" + std::to_string(next()) +
               R"(,"selection":{"start":3,"end":7,"direction":"forward"},"hint":null,"tags":["a","bb","ccc"]})";
        break;
      case 2:
        doc += R"({"status":"ok","samples":[0.5,1e-3,-2.25,3.14159265358979,12345.678],"name":"caf\u00e9 déjà vu","ok":false})";
        break;
      default:
        doc += R"({"method":"Page.frameNavigated","params":{"frame":{"id":"F)" + std::to_string(next()) +
               R"(","url":"https://example.test/path?q=1&r=2","mimeType":"text/html","loaderId":"L1"}}})";
    }
  }
  doc += "]";
  return doc;
}

const std::string& document() {
  static const std::string doc = make_document();
  return doc;
}

void BM_Ours(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = common::json::parse_json_value(doc);
    if (!v.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond);

void BM_Nlohmann(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Nlohmann)->Unit(benchmark::kMillisecond);

// Keeps the per-iteration times so that the ratio can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio() const {
    const auto ours = times_.find("BM_Ours");
    const auto theirs = times_.find("BM_Nlohmann");
    if (ours == times_.end() || theirs == times_.end() || theirs->second <= 0) return;
    std::printf("ratio ours/nlohmann: %.2f (goal <= 1.50)\n", ours->second / theirs->second);
  }

private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes\n", document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
