// The progress line: what is done of how much, the rate, the time left and the file's
// name, redrawn at most five times a second through the console's status line.
#include "ops/progress.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/console.h"

namespace progress {
namespace {

using clock = std::chrono::steady_clock;
constexpr auto redraw_every = std::chrono::milliseconds(200);

struct state {
  bool on = false;
  bool batch = false;
  std::uint64_t files_done = 0, bytes_done = 0;  // extract-all, before the current copy
  std::uint64_t files_skipped = 0;               // extract-all: existing local files
  clock::time_point batch_started;

  const char* name = nullptr;  // current copy, or null for the scan
  char last_name[512] = "";    // its copy, still there when a fatal error has unwound the copy
  std::uint64_t done = 0, total = 0;
  clock::time_point started, last_draw;
  bool drawn_once = false;
} s;

double seconds_since(clock::time_point t, clock::time_point now) {
  return std::chrono::duration<double>(now - t).count();
}

/// "1:05:02" or "4:07" for a number of seconds; "--:--" when unknown.
void format_duration(double seconds, char out[16]) {
  if (!(seconds >= 0) || seconds > 99 * 3600) {
    std::snprintf(out, 16, "--:--");
    return;
  }
  auto t = static_cast<unsigned>(seconds + 0.5);
  if (t >= 3600)
    std::snprintf(out, 16, "%u:%02u:%02u", t / 3600, t / 60 % 60, t % 60);
  else
    std::snprintf(out, 16, "%u:%02u", t / 60, t % 60);
}

/// The last `room` characters of `name` ("..." in front when cut).
void fit_name(const char* name, std::size_t room, char* out, std::size_t out_size) {
  std::size_t n = std::strlen(name);
  if (n <= room) {
    std::snprintf(out, out_size, "%s", name);
    return;
  }
  if (room < 4) room = 4;
  std::snprintf(out, out_size, "...%s", name + n - (room - 3));
}

void draw(clock::time_point now) {
  s.last_draw = now;
  s.drawn_once = true;
  double elapsed = seconds_since(s.started, now);
  double rate = elapsed > 0.05 ? static_cast<double>(s.done) / elapsed : 0;
  char left[16];
  format_duration(rate > 0 ? static_cast<double>(s.total - s.done) / rate : -1, left);
  unsigned percent =
      s.total ? static_cast<unsigned>(s.done * 100 / s.total) : 100;

  char line[256];
  if (!s.name) {  // the scan counts clusters
    std::snprintf(line, sizeof line,
                  "Scanning free space: cluster %" PRIu64 " of %" PRIu64 " %3u%%  %s left",
                  s.done, s.total, percent, rate > 0 ? left : "--:--");
    console::show_status(line);
    return;
  }
  char done[16], total[16], per_second[16];
  format_size(s.done, done);
  format_size(s.total, total);
  format_size(static_cast<std::uint64_t>(rate), per_second);
  char figures[128];
  if (rate > 0)
    std::snprintf(figures, sizeof figures, " %s of %s %3u%% %s/s %s left", done, total, percent,
                  per_second, left);
  else  // nothing measured yet
    std::snprintf(figures, sizeof figures, " %s of %s %3u%%", done, total, percent);
  char batch[64] = "";
  if (s.batch) {
    char so_far[16];
    format_size(s.bytes_done + s.done, so_far);
    std::snprintf(batch, sizeof batch, "%" PRIu64 " files, %s | ", s.files_done, so_far);
  }
  std::size_t used = std::strlen(batch) + std::strlen(figures);
  char name[128];
  fit_name(s.name, used < 60 ? 76 - used : 16, name, sizeof name);
  std::snprintf(line, sizeof line, "%s%s%s", batch, name, figures);
  console::show_status(line);
}

void begin(const char* name, std::uint64_t total) {
  s.name = name;
  std::snprintf(s.last_name, sizeof s.last_name, "%s", name ? name : "");
  s.done = 0;
  s.total = total;
  s.started = clock::now();
}

/// Redraws when the last drawing is old enough; the first one comes at once.
void maybe_draw() {
  clock::time_point now = clock::now();
  if (s.drawn_once && now - s.last_draw < redraw_every) return;
  draw(now);
}

}  // namespace

void enable(bool on) {
  s = state{};
  s.on = on;
}

void batch_begin() {
  if (!s.on) return;
  s.batch = true;
  s.files_done = s.bytes_done = s.files_skipped = 0;
  s.batch_started = clock::now();
  s.drawn_once = false;
}

void batch_end() {
  if (!s.on) return;
  s.batch = false;
  console::hide_status();
}

void batch_summary() {
  if (!s.on) return;
  char bytes[16], took[16], line[160];
  format_size(s.bytes_done, bytes);
  format_duration(seconds_since(s.batch_started, clock::now()), took);
  std::snprintf(line, sizeof line,
                "Extracted %" PRIu64 " file%s, %s in %s; %" PRIu64 " skipped as existing",
                s.files_done, s.files_done == 1 ? "" : "s", bytes, took, s.files_skipped);
  console::replace_line(line);
}

void copy_begin(const char* name, std::uint64_t total) {
  if (!s.on) return;
  if (!s.batch) s.drawn_once = false;
  begin(name, total);
  maybe_draw();
}

void copy_advance(std::uint64_t bytes) {
  if (!s.on) return;
  s.done += bytes;
  maybe_draw();
}

void copy_end() {
  if (!s.on) return;
  s.name = nullptr;
  if (s.batch) {
    ++s.files_done;
    s.bytes_done += s.done;
    return;  // the walk's next line takes its place
  }
  console::hide_status();
}

void copy_skipped() {
  if (s.on && s.batch) ++s.files_skipped;
}

void scan_begin(std::uint64_t total) {
  if (!s.on) return;
  begin(nullptr, total);
  s.drawn_once = false;
  maybe_draw();
}

void scan_at(std::uint64_t k) {
  if (!s.on) return;
  s.done = k;
  maybe_draw();
}

void scan_end() {
  if (!s.on) return;
  console::hide_status();
}

const char* current_copy() { return s.on && s.name ? s.last_name : nullptr; }

void format_size(std::uint64_t bytes, char out[16]) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) {
    std::snprintf(out, 16, "%" PRIu64 " B", bytes);
    return;
  }
  double v = static_cast<double>(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  std::snprintf(out, 16, v < 10 ? "%.2f %s" : v < 100 ? "%.1f %s" : "%.0f %s", v, units[u]);
}

}  // namespace progress
