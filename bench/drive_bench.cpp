// Runs spindig's operations in this process on an image read through the drive model,
// and prints for each what the drive would have taken, against the sorted sweep of the
// sectors it read and a dd of every used sector. The times are simulated: the same
// image gives the same figures on any machine.
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "support/drive_model.h"

namespace {

struct outcome {
  int status = 0;
  std::uint64_t out_lines = 0;
  std::string first_err;
};

// Rewinds, then counts only chunks ending in a newline, so a line longer than the 4 KiB buffer
// counts once and an unterminated last line not at all; `first` receives the first chunk read,
// newline included, and stays empty for an empty file.
std::uint64_t lines_of(std::FILE* f, std::string* first) {
  std::rewind(f);
  std::uint64_t n = 0;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, f)) {
    if (first && first->empty()) *first = buf;
    if (std::string(buf).back() == '\n') ++n;
  }
  return n;
}

/// spindig's `run` with `args`, in `cwd`, its output into temporary files.
outcome run_spindig(std::vector<std::string> args, const std::string& cwd) {
  // The argv pointers point into `args`' own strings, so `args` must outlive the `run` call.
  args.insert(args.begin(), "spindig");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The working directory is process-wide, so it is restored after the run.
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(cwd);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  // The standard input file stays empty, so any prompt reads end of input.
  std::FILE* in = std::tmpfile();
  console::set_streams(out, err, in);
  outcome o;
  try {
    // Masking keeps the status in 0-255 like a process exit status; a `fatal_exit` is reported as
    // 255.
    o.status = run(static_cast<int>(args.size()), argv.data()) & 0xFF;
  } catch (const fatal_exit&) {
    o.status = 255;
  }
  // Flushing before the streams are restored makes buffered output reach the temporary files
  // before they are counted.
  console::flush();
  console::set_streams(stdout, stderr, stdin);
  std::filesystem::current_path(was);
  o.out_lines = lines_of(out, nullptr);
  lines_of(err, &o.first_err);
  std::fclose(out);
  std::fclose(err);
  std::fclose(in);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <image> <used-bytes-list> <scratch-dir>\n", argv[0]);
    return 2;
  }
  const std::string image = std::filesystem::absolute(argv[1]).string();
  const std::string scratch = std::filesystem::absolute(argv[3]).string();
  const drive_model::params p = drive_model::fireball_lct20();

  std::vector<drive_model::sector_range> used;
  std::uint64_t used_bytes = 0;
  {
    std::ifstream in(argv[2]);
    // Each "offset length" pair becomes a half-open range of 512-byte sectors, rounded outward:
    // offset 1000, length 100 gives sectors 1 up to 3, i.e. sectors 1 and 2. `used_bytes` sums the
    // given lengths, not whole sectors.
    for (std::uint64_t at, n; in >> at >> n;) {
      used.push_back({at / 512, (at + n + 511) / 512});
      used_bytes += n;
    }
  }
  // This dd baseline reads every used range in one sorted pass; every operation's `/dd` column is
  // measured against it.
  const double dd_ms = drive_model::sorted_sweep_ms(p, used);

  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* dir;  // made in the scratch directory, run in, removed after
  } ops[] = {
      {"-l", {image, "-p1", "-l"}, "list"},
      {"-v", {image, "-p1", "-v"}, "verify"},
      {"-e (all)", {image, "-p1", "-e"}, "extract"},
      {"-u", {image, "-p1", "-u"}, "unlinked"},
      {"-d", {image, "-p1", "-d"}, "descriptions"},
      {"--image", {image, "-p1", "--image", "copy.img"}, "image"},
  };

  std::printf("drive: %s\n", p.name.c_str());
  std::printf("  %.0f rpm, seek %.1f / %.1f / %.1f ms (track / average / full stroke), "
              "%u-%u sectors a track in %u zones, %" PRIu64 " KiB buffer,\n"
              "  %.0f MB/s adapter, %.2f ms a command of at most %u KiB\n",
              p.rpm, p.track_to_track_ms, p.average_seek_ms, p.full_stroke_ms, p.inner_spt,
              p.outer_spt, p.zones, p.buffer_bytes / 1024, p.interface_rate / 1e6, p.command_ms,
              p.max_command_bytes / 1024);
  std::printf("simulated time: deterministic, the same on every machine and every run\n\n");
  std::printf("%-10s %6s %10s %12s %12s %12s %8s %8s\n", "operation", "status", "requests",
              "MB read", "simulated s", "sweep s", "/sweep", "/dd");
  for (const auto& op : ops) {
    const std::string dir = scratch + "/" + op.dir;
    std::filesystem::create_directories(dir);
    // Each operation gets a fresh disk state, so its request count, bytes and time cover that run
    // alone; the model is uninstalled before the figures are read.
    auto state = std::make_shared<drive_model::disk>(p);
    drive_model::install(image, state);
    outcome o = run_spindig(op.args, dir);
    drive_model::install("", nullptr);
    std::filesystem::remove_all(dir);
    // This is the same set of sectors read once each in sorted order, the lower bound for this
    // operation.
    const double sweep = drive_model::sorted_sweep_ms(p, state->sectors_read());
    // The `/sweep` ratio falls back to 0 when the operation read nothing.
    std::printf("%-10s %6d %10" PRIu64 " %12.1f %12.2f %12.2f %8.2f %8.3f\n", op.name, o.status,
                state->requests(), static_cast<double>(state->bytes()) / 1e6,
                state->elapsed_ms() / 1000, sweep / 1000,
                sweep > 0 ? state->elapsed_ms() / sweep : 0.0, state->elapsed_ms() / dd_ms);
    if (o.status != 0) std::printf("           (status %d: %s)\n", o.status, o.first_err.c_str());
  }
  // The dd row compares its sweep with itself, so both ratios are 1; its request column counts the
  // used ranges.
  std::printf("%-10s %6s %10zu %12.1f %12.2f %12.2f %8.2f %8.3f\n", "dd (used)", "-", used.size(),
              static_cast<double>(used_bytes) / 1e6, dd_ms / 1000, dd_ms / 1000, 1.0, 1.0);
  std::printf("\nsweep: the same sectors read once each in sorted order, the least any order "
              "costs;\ndd: every used sector in one sorted sweep\n");
  return 0;
}
