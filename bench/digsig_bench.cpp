// digsig_bench.cpp: hashing speed of the digest cores next to coreutils'
// *sum programs on the same file, reported as ratios (ours / theirs).
//
// Usage: digsig_bench [megabytes] [portable]   (default 256; "portable" switches
// the processor's SHA instructions off, to see the plain cores)
// Both sides read the same file from the page cache in 64 KiB blocks; the best
// of three runs counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "hacore_internal.h"
#include "qovhash.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double TimeOurs(int id, const char* path) {
  static std::vector<char> block(65536);
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    haCtx ctx;
    haInit(&ctx, id);
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) haUpdate(&ctx, block.data(), (unsigned)n);
    haFinal(&ctx);
    close(fd);
    auto t1 = std::chrono::steady_clock::now();
    if (Seconds(t0, t1) < best) best = Seconds(t0, t1);
  }
  return best;
}

double TimeTool(const char* tool, const char* path) {
  std::string cmd = std::string(tool) + " -b '" + path + "' > /dev/null";
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    auto t1 = std::chrono::steady_clock::now();
    if (Seconds(t0, t1) < best) best = Seconds(t0, t1);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 256;
  if (argc > 2 && std::string(argv[2]) == "portable") haSetAccel(false);
  std::printf("SHA instructions: %s\n", haAccelInUse() ? "used" : "not used");
  char path[] = "/tmp/digsig_benchXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  std::mt19937_64 rng(1);
  std::vector<uint64_t> chunk(1 << 17);
  for (long written = 0; written < megabytes * (1L << 20); written += (long)(chunk.size() * 8)) {
    for (auto& v : chunk) v = rng();
    if (write(fd, chunk.data(), chunk.size() * 8) < 0) return 1;
  }
  close(fd);

  struct {
    int id;
    const char* tool;
  } algs[] = {{HA_ALG_SHA256, "sha256sum"},
              {HA_ALG_SHA1, "sha1sum"},
              {HA_ALG_MD5, "md5sum"},
              {HA_ALG_SHA384, "sha384sum"},
              {HA_ALG_SHA512, "sha512sum"}};
  std::printf("%-8s %12s %12s %8s\n", "digest", "ours MB/s", "tool MB/s", "ratio");
  for (auto& a : algs) {
    TimeOurs(a.id, path);  // warm the page cache
    double ours = TimeOurs(a.id, path);
    double tool = TimeTool(a.tool, path);
    double mb = (double)megabytes * 1.048576;
    std::printf("%-8s %12.0f %12.0f %8.2f\n", haAlgName(a.id), mb / ours, tool > 0 ? mb / tool : 0.0,
                tool > 0 ? tool / ours : 0.0);
  }
  unlink(path);
  return 0;
}
