// Packs and unpacks reports of realistic size and prints median wall times. The report
// is SVG-like text (flame graph rectangles with varied names and numbers) spread over
// a handful of files, as the report writer produces it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archiver_v1.h"
#include "archive/combo_key.h"
#include "archive/file_io.h"
#include "archive/unpack.h"

namespace {

using namespace quillbeam::archive;
using Clock = std::chrono::steady_clock;

struct ReportFile {
  std::string path;
  std::string contents;
};

// Elements vary in length, so the loop runs past the target and the final resize cuts the last
// element off mid-tag. The result is exactly `bytes` long, at the price of not being well-formed
// XML.
std::string svg_text(std::size_t bytes, std::mt19937_64& rng) {
  static const char* const kNames[] = {"load_rows", "parse_record", "json.decoder.raw_decode", "build_index",
                                       "numpy.core.multiarray", "compress_block", "pandas.io.parsers.read_csv",
                                       "_handle_fromlist", "sort_partition", "threading.Thread.run"};
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\">\n";
  while (out.size() < bytes) {
    unsigned depth = rng() % 40, x = rng() % 1200, w = 1 + rng() % 300;
    const char* name = kNames[rng() % 10];
    out += fmt::format(
        "<g><title>{} (/srv/job/src/module_{}.py:{}) ({} samples, {:.2f}%)</title><rect x=\"{}\" y=\"{}\" "
        "width=\"{}\" height=\"15\" fill=\"rgb({},{},{})\" fg:x=\"{}\" fg:w=\"{}\"/><text x=\"{}\" y=\"{}\">{}</text></g>\n",
        name, rng() % 50, rng() % 900, rng() % 100000, (rng() % 10000) / 100.0, x, depth * 16, w, 200 + rng() % 55,
        rng() % 230, rng() % 55, rng() % 1000000, rng() % 100000, x + 3, depth * 16 + 10, name);
  }
  out.resize(bytes);
  return out;
}

// Six files get total / 6 bytes each and index.html takes the remainder, so the sizes add up to
// exactly `total`. For 2 MiB that is six files of 349525 bytes and an index.html of 2 bytes.
std::vector<ReportFile> make_report(std::size_t total) {
  // The fixed seed gives each run of a build the same input. One generator feeds all files in
  // turn, so their contents differ.
  std::mt19937_64 rng(42);
  const char* const paths[] = {"peak-memory.svg", "peak-memory-reversed.svg", "performance.svg",
                               "performance-reversed.svg", "peak-memory.prof", "performance/threads.json"};
  std::vector<ReportFile> files;
  for (const char* p : paths) files.push_back({p, svg_text(total / 6, rng)});
  files.push_back({"index.html", svg_text(total - 6 * (total / 6), rng)});
  return files;
}

// Takes a copy, so the caller's order survives the sort. An even count yields the upper of the two
// middle values (index 2 of 4), and the vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void run(std::size_t total, int rounds) {
  auto files = make_report(total);
  std::string key = generate_combo_key();
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qb-bench-archive-{}", ::getpid());
  std::vector<double> pack_times, unpack_times;
  std::size_t archive_size = 0;
  for (int round = 0; round < rounds; ++round) {
    auto out = anonymous_temp_file();
    if (!out) std::abort();
    // The clock starts once the temporary file exists, so a pack time covers create, add_file and
    // finish but not opening the output.
    auto start = Clock::now();
    auto archiver = ArchiverV1::create(out->get(), key);
    for (auto& f : files) {
      if (!archiver->add_file(f.path, f.contents)) std::abort();
    }
    if (!std::move(*archiver).finish()) std::abort();
    pack_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // Seeking to the end returns the size but also moves the file position, which is why a rewind
    // must follow before unpack reads the descriptor.
    archive_size = static_cast<std::size_t>(::lseek(out->get(), 0, SEEK_END));

    ::lseek(out->get(), 0, SEEK_SET);
    // Clearing the last round's output comes before the clock restarts, so deletion is not timed
    // and each unpack starts without the directory.
    std::filesystem::remove_all(dir);
    start = Clock::now();
    auto r = unpack(key, out->get(), dir);
    unpack_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r) {
      std::fprintf(stderr, "unpack failed: %s\n", r.error().chain().c_str());
      std::abort();
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("report %5.1f MiB: archive %8.1f KiB (ratio %5.1f), pack median %7.3f s, unpack median %6.3f s (%d rounds)\n",
              total / 1048576.0, archive_size / 1024.0, double(total) / archive_size, median(pack_times),
              median(unpack_times), rounds);
  // Shows the small report's line before the slower large one starts, even when stdout is a pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi turns text that is not a number into 0; the clamp to 1 below keeps the median from seeing
  // an empty vector.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  run(2u << 20, std::max(rounds, 1));
  run(20u << 20, std::max(rounds, 1));
  std::printf("peak RSS %ld KiB\n", peak_rss_kib());
}
