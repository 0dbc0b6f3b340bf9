// Encoding and decoding one large document: a record holding a map of 2000
// nested records.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/json.h"

namespace {

// Builds one cluster in memory, then times turning it into JSON text and turning that text back
// into a cluster. The structs nest, a Cluster holding Members and each Member an Endpoint, and the
// Describe specialisations tie their fields to JSON names. Those specialisations must come before
// the first Encode or Decode that needs them and cannot sit inside the unnamed namespace, which is
// why it is closed and opened again around them.
struct Endpoint {
  std::string Host;
  int Port = 0;
  std::optional<std::vector<std::string>> Tags;
  double Weight = 0;
};

struct Member {
  std::string Name;
  Endpoint Address;
  bool Healthy = false;
  std::map<std::string, std::string> Labels;
  std::vector<std::int64_t> History;
};

struct Cluster {
  std::string Name;
  std::map<int, Member> Members;
};

}  // namespace

template <>
struct vvz::json::Describe<Endpoint> {
  static constexpr auto fields =
      std::make_tuple(Field("host", &Endpoint::Host), Field("port", &Endpoint::Port),
                      Field("tags", &Endpoint::Tags, OmitAbsent), Field("weight", &Endpoint::Weight, OmitEmpty));
};

template <>
struct vvz::json::Describe<Member> {
  static constexpr auto fields =
      std::make_tuple(Field("name", &Member::Name), Field("address", &Member::Address),
                      Field("healthy", &Member::Healthy, OmitEmpty), Field("labels", &Member::Labels, OmitEmpty),
                      Field("history", &Member::History));
};

template <>
struct vvz::json::Describe<Cluster> {
  static constexpr auto fields = std::make_tuple(Field("name", &Cluster::Name), Field("members", &Cluster::Members));
};

namespace {

Cluster MakeCluster() {
  Cluster c;
  c.Name = "bench";
  for (int i = 0; i < 2000; ++i) {
    Member m;
    m.Name = "member-" + std::to_string(i);
    m.Address = {"198.18.0." + std::to_string(i % 256), 5432 + i % 7,
                 std::vector<std::string>{"a", "b<c>"}, 0.5 * i};
    // False for 0, 3, 6 and so on, so both values of the flag occur in the document.
    m.Healthy = i % 3 != 0;
    m.Labels = {{"zone", "z" + std::to_string(i % 5)}, {"rack", std::to_string(i % 11)}};
    m.History = {1, 22, 333, 4444, 55555};
    c.Members.emplace(i, std::move(m));
  }
  return c;
}

void BM_Encode(benchmark::State& state) {
  Cluster c = MakeCluster();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vvz::json::Encode(c);
    // Summed inside the loop because the size is known only once the text has been encoded.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  std::string text = vvz::json::Encode(MakeCluster());
  for (auto _ : state) {
    // A new object each time, so that no decode starts from a map already filled. Its destruction
    // falls within the timed loop too.
    Cluster c;
    auto err = vvz::json::Decode(text, c);
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_Decode);

}  // namespace

BENCHMARK_MAIN();
