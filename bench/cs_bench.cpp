// bench_cs: the compression library against zlib on the same 64 KiB chunks.
//
// Corpus: the files under a directory (default /usr/include; QOV_BENCH_CORPUS overrides), read
// up to 32 MiB and cut into 64 KiB chunks, the size the archive tool compresses one stream at a
// time. Every chunk is one stream. zlib runs raw deflate with a 16 KiB window (windowBits -14),
// the same window our encoder uses. After the runs a table of ratios is printed: compressed
// size and speed of our LZH per level beside zlib's levels 1 to 6, and our decoder beside
// inflate on the same streams. Last come the paired ratios (level 2 against zlib level 4, and
// the decoder against inflate), measured side by side in small groups; on a loaded machine
// they hold steady where the separate runs of the table do not.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <time.h>

#include "cs_internal.h"
#include "qovcs.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kChunk = 65536;
constexpr size_t kCorpusMax = 16u << 20;

const std::vector<Bytes>& Chunks() {
  static std::vector<Bytes> chunks = [] {
    const char* dir = std::getenv("QOV_BENCH_CORPUS");
    std::filesystem::path root = dir != nullptr ? dir : "/usr/include";
    Bytes all;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      all.insert(all.end(), b.begin(), b.end());
      if (all.size() >= kCorpusMax) break;
    }
    std::vector<Bytes> c;
    for (size_t at = 0; at < all.size(); at += kChunk) {
      c.emplace_back(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + kChunk)));
    }
    std::fprintf(stderr, "corpus: %s, %zu bytes, %zu chunks\n", root.c_str(), all.size(), c.size());
    return c;
  }();
  return chunks;
}

size_t CorpusBytes() {
  size_t n = 0;
  for (const auto& c : Chunks()) n += c.size();
  return n;
}

std::map<std::string, double> g_ratio;  // compressed / original per benchmark

void Reserve() {
  static bool done = [] {
    CsReserveHandle(CS_HANDLE_COMPRESS);
    CsReserveHandle(CS_HANDLE_DECOMPRESS);
    return true;
  }();
  (void)done;
}

// Our encoder; one stream per chunk, output room for any result.
void BM_CsLzh(benchmark::State& state) {
  Reserve();
  int level = int(state.range(0));
  Bytes out(2 * kChunk + 1024);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& c : Chunks()) {
      unsigned rd, wr;
      CsRc rc = CsRCompress(CS_HANDLE_COMPRESS, int(c.size()), c.data(), int(c.size()), out.data(), int(out.size()),
                            CS_OPT_NEW_STREAM | CS_ALG_LZH | (level << 4), &rd, &wr);
      if (rc != CSR_STREAM_DONE) state.SkipWithError("compression failed");
      packed += wr;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * CorpusBytes()));
  state.counters["ratio"] = double(packed) / double(CorpusBytes());
  g_ratio["BM_CsLzh/" + std::to_string(level)] = double(packed) / double(CorpusBytes());
}

void BM_ZlibDeflate(benchmark::State& state) {
  int level = int(state.range(0));
  Bytes out(2 * kChunk + 1024);
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -14, 8, Z_DEFAULT_STRATEGY);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& c : Chunks()) {
      deflateReset(&z);
      z.next_in = const_cast<Bytef*>(c.data());
      z.avail_in = uInt(c.size());
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate failed");
      packed += z.total_out + 8;  // our header's bytes, so sizes compare like for like
    }
  }
  deflateEnd(&z);
  state.SetBytesProcessed(int64_t(state.iterations() * CorpusBytes()));
  state.counters["ratio"] = double(packed) / double(CorpusBytes());
  g_ratio["BM_ZlibDeflate/" + std::to_string(level)] = double(packed) / double(CorpusBytes());
}

// Level-2 streams of our encoder: the archive tool's streams.
const std::vector<Bytes>& Streams() {
  static std::vector<Bytes> s = [] {
    Reserve();
    std::vector<Bytes> v;
    Bytes out(2 * kChunk + 1024);
    for (const Bytes& c : Chunks()) {
      unsigned rd, wr;
      CsRCompress(CS_HANDLE_COMPRESS, int(c.size()), c.data(), int(c.size()), out.data(), int(out.size()), 0x23, &rd,
                  &wr);
      v.emplace_back(out.begin(), out.begin() + wr);
    }
    return v;
  }();
  return s;
}

void BM_CsLzhDecode(benchmark::State& state) {
  Reserve();
  const auto& streams = Streams();
  Bytes out(kChunk);
  for (auto _ : state) {
    for (const Bytes& s : streams) {
      unsigned rd, wr;
      CsRc rc = CsRDecompress(CS_HANDLE_DECOMPRESS, s.data(), int(s.size()), out.data(), int(out.size()),
                              CS_OPT_NEW_STREAM, &rd, &wr);
      if (rc != CSR_STREAM_DONE) state.SkipWithError("decode failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * CorpusBytes()));
}

// zlib's inflate on the very same streams, after the header and prefix bits.
void BM_ZlibInflate(benchmark::State& state) {
  const auto& streams = Streams();
  Bytes out(kChunk);
  z_stream z{};
  inflateInit2(&z, -14);
  for (auto _ : state) {
    for (const Bytes& s : streams) {
      inflateReset(&z);
      uint8_t b = s[8];
      int n = b & 3;
      inflatePrime(&z, 6 - n, b >> (2 + n));
      z.next_in = const_cast<Bytef*>(s.data() + 9);
      z.avail_in = uInt(s.size() - 9);
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      if (inflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("inflate failed");
    }
  }
  inflateEnd(&z);
  state.SetBytesProcessed(int64_t(state.iterations() * CorpusBytes()));
}

void BM_CsLzc(benchmark::State& state) {
  Reserve();
  Bytes out(2 * kChunk + 1024);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& c : Chunks()) {
      unsigned rd, wr;
      CsRCompress(CS_HANDLE_COMPRESS, int(c.size()), c.data(), int(c.size()), out.data(), int(out.size()),
                  CS_OPT_NEW_STREAM | CS_ALG_LZC, &rd, &wr);
      packed += wr;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * CorpusBytes()));
  state.counters["ratio"] = double(packed) / double(CorpusBytes());
}

BENCHMARK(BM_CsLzh)->DenseRange(1, 9)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibDeflate)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CsLzhDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_CsLzc)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps every run's speed so the ratios can be printed at the end.
// Paired comparison: our coder and zlib alternate over groups of 8 chunks, each group timed in
// thread CPU time, and the median of the per-group ratios is reported. Both sides of a ratio
// run within milliseconds of each other, so load from other processes moves the result far
// less than it moves the separate benchmark runs above.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double PairedRatio(bool decode, int rounds) {
  Reserve();
  const auto& chunks = Chunks();
  const auto& streams = Streams();
  Bytes out(2 * kChunk + 1024);
  z_stream zd{};
  deflateInit2(&zd, 4, Z_DEFLATED, -14, 8, Z_DEFAULT_STRATEGY);
  z_stream zi{};
  inflateInit2(&zi, -14);
  auto ours = [&](size_t i) {
    unsigned rd, wr;
    if (decode) {
      CsRDecompress(CS_HANDLE_DECOMPRESS, streams[i].data(), int(streams[i].size()), out.data(), int(kChunk),
                    CS_OPT_NEW_STREAM, &rd, &wr);
    } else {
      CsRCompress(CS_HANDLE_COMPRESS, int(chunks[i].size()), chunks[i].data(), int(chunks[i].size()), out.data(),
                  int(out.size()), 0x23, &rd, &wr);
    }
  };
  auto theirs = [&](size_t i) {
    if (decode) {
      const Bytes& st = streams[i];
      inflateReset(&zi);
      int n = st[8] & 3;
      inflatePrime(&zi, 6 - n, st[8] >> (2 + n));
      zi.next_in = const_cast<Bytef*>(st.data() + 9);
      zi.avail_in = uInt(st.size() - 9);
      zi.next_out = out.data();
      zi.avail_out = uInt(kChunk);
      inflate(&zi, Z_FINISH);
    } else {
      deflateReset(&zd);
      zd.next_in = const_cast<Bytef*>(chunks[i].data());
      zd.avail_in = uInt(chunks[i].size());
      zd.next_out = out.data();
      zd.avail_out = uInt(out.size());
      deflate(&zd, Z_FINISH);
    }
  };
  std::vector<double> ratios;
  constexpr size_t kGroup = 8;
  for (int r = 0; r < rounds; r++) {
    for (size_t g = 0; g < chunks.size(); g += kGroup) {
      size_t end = std::min(chunks.size(), g + kGroup);
      double tOurs = 0, tTheirs = 0;
      for (int turn = 0; turn < 2; turn++) {
        bool oursNow = (turn == 0) == (((g / kGroup) + size_t(r)) % 2 == 0);
        double t0 = ThreadSeconds();
        for (size_t i = g; i < end; i++) oursNow ? ours(i) : theirs(i);
        (oursNow ? tOurs : tTheirs) = ThreadSeconds() - t0;
      }
      if (tOurs > 0) ratios.push_back(tTheirs / tOurs);
    }
  }
  deflateEnd(&zd);
  inflateEnd(&zi);
  if (ratios.empty()) return 0;
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> runs;  // bytes per second of every repetition
  std::map<std::string, double> speed;              // their median
  void ReportRuns(const std::vector<Run>& rs) override {
    for (const Run& r : rs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      auto it = r.counters.find("bytes_per_second");
      std::string name = r.run_name.str();
      size_t cut = name.find("/min_time:");
      if (cut != std::string::npos) name.erase(cut);
      if (it == r.counters.end()) continue;
      std::vector<double>& v = runs[name];
      v.push_back(it->second);
      std::vector<double> sorted = v;
      std::sort(sorted.begin(), sorted.end());
      size_t n = sorted.size();
      speed[name] = n % 2 != 0 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    ConsoleReporter::ReportRuns(rs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Chunks();  // read the corpus and make the streams before any timing
  Streams();
  RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto sp = [&](const std::string& n) { return rep.speed.count(n) ? rep.speed[n] : 0.0; };
  std::printf(
      "\nratios (same %zu KiB chunks; size = compressed/original incl. 8-byte header;\n"
      "speeds are the medians of the repetitions, --benchmark_repetitions=N):\n",
      kChunk / 1024);
  std::printf("%-8s %10s %10s %12s %12s\n", "level", "our size", "zlib size", "our MB/s", "zlib MB/s");
  for (int l = 1; l <= 9; l++) {
    std::string o = "BM_CsLzh/" + std::to_string(l), z = "BM_ZlibDeflate/" + std::to_string(l);
    std::printf("%-8d %10.4f %10s %12.1f %12s\n", l, g_ratio.count(o) ? g_ratio[o] : 0.0,
                g_ratio.count(z) ? std::to_string(g_ratio[z]).substr(0, 6).c_str() : "-", sp(o) / 1e6,
                sp(z) > 0 ? std::to_string(int(sp(z) / 1e6)).c_str() : "-");
  }
  if (sp("BM_ZlibDeflate/4") > 0) {
    std::printf("encoder speed, our level 2 / zlib level 4: %.2f (goal 1.3)\n",
                sp("BM_CsLzh/2") / sp("BM_ZlibDeflate/4"));
    std::printf("size, our level 2 / zlib level 4: %.3f\n", g_ratio["BM_CsLzh/2"] / g_ratio["BM_ZlibDeflate/4"]);
  }
  if (sp("BM_ZlibInflate") > 0) {
    std::printf("decoder speed, ours / inflate on the same streams: %.2f (goal 1.5)\n",
                sp("BM_CsLzhDecode") / sp("BM_ZlibInflate"));
  }
  // QOV_BENCH_PAIRED=<rounds> (default 3, 0 skips): the paired medians, the steadier figures.
  const char* pr = std::getenv("QOV_BENCH_PAIRED");
  int rounds = pr != nullptr ? std::atoi(pr) : 3;
  if (rounds > 0) {
    std::printf(
        "paired (ours and zlib alternate over groups of 8 chunks, thread CPU time;\n"
        "median ratio of the groups of %d rounds over the corpus):\n",
        rounds);
    std::printf("  encoder speed, our level 2 / zlib level 4: %.2f (goal 1.3)\n", PairedRatio(false, rounds));
    std::printf("  decoder speed, ours / inflate on the same streams: %.2f (goal 1.5)\n", PairedRatio(true, rounds));
  }
  benchmark::Shutdown();
  return 0;
}
