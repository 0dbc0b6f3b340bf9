// Throughput of COPY text decoding: whole rows, plain fields and escaped ones.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/pg/copy/decode.h"

namespace {

using vvz::pg::copy::DecodeField;
using vvz::pg::copy::DecodeFieldView;
using vvz::pg::copy::ParseRow;

// Each benchmark decodes one unchanging input over and over and reports bytes per second, counted
// on the undecoded input. The row benchmarks share two constant rows, while the field benchmarks
// build theirs from the size argument before the timed loop starts. DoNotOptimize keeps the unused
// results from being optimised away.
const std::string kPlainRow = "12345\tsome customer name\t2026-12-15 03:42:30+00\t\\N\t42.5\tshort\n";
const std::string kEscapedRow = "12345\tline one\\nline two\\ttabbed\t\\\\server\\\\share\t\\x41\\101\t\\N\n";

void BM_ParseRowPlain(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseRow(kPlainRow));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainRow.size()));
}
BENCHMARK(BM_ParseRowPlain);

void BM_ParseRowEscaped(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseRow(kEscapedRow));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEscapedRow.size()));
}
BENCHMARK(BM_ParseRowEscaped);

void BM_DecodeFieldPlain(benchmark::State& state) {
  std::string field(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(DecodeField(field));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * field.size()));
}
BENCHMARK(BM_DecodeFieldPlain)->Arg(8)->Arg(64)->Arg(1024);

void BM_DecodeFieldEscaped(benchmark::State& state) {
  // Whole units of 9 bytes are appended so that no escape is cut in half. The field therefore
  // overshoots the argument: 8 gives 9 bytes, 64 gives 72 and 1024 gives 1026.
  std::string field;
  while (field.size() < static_cast<size_t>(state.range(0))) field += "abc\\t\\n\\\\";
  for (auto _ : state) benchmark::DoNotOptimize(DecodeField(field));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * field.size()));
}
BENCHMARK(BM_DecodeFieldEscaped)->Arg(8)->Arg(64)->Arg(1024);

// The view form: a field without backslashes allocates nothing at all.
void BM_DecodeFieldViewPlain(benchmark::State& state) {
  std::string field(static_cast<size_t>(state.range(0)), 'a');
  std::string scratch;
  for (auto _ : state) benchmark::DoNotOptimize(DecodeFieldView(field, scratch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * field.size()));
}
BENCHMARK(BM_DecodeFieldViewPlain)->Arg(64)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
