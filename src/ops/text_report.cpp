// The classic output: listing lines, show descriptions and the unlinked report as the
// tool has always printed them. Problems are printed where they are found.
#include <cinttypes>

#include "ops/report.h"
#include "ops/vocabulary.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

// Each call prints at once and keeps no state between calls; found_problem and finish are empty
// overrides, so a problem reaches the output only through the messages printed where it is found.
class text_writer final : public report_writer {
 public:
  void file(const listed_file& f) override {
    // A file without extents is printed as "0", a tab and the path; any other file gets its length
    // right-aligned in 12 columns, so a length of 5000 gives eight spaces, "5000", two spaces and
    // the path.
    if (f.extent_count == 0)
      console::out("0\t%s\n", f.path);
    else
      console::out("%12" PRIu64 "  %s\n", f.length, f.path);
  }

  void show(const show_entry& s) override {
    console::out("%d.mpg\n", s.file_number);
    // Title, description and source fields are printed with explicit lengths, so they need no
    // terminating NUL and at most that many bytes appear.
    console::out("    %.*s\n", s.title_length, s.title);
    console::out("    %.*s\n", s.description_length, s.description);
    console::out("    Source: %.*s (%.*s)\n", s.source_name_length, s.source_name,
                 s.source_detail_length, s.source_detail);
    char when[32];
    // When the recording time cannot be turned into local text, a placeholder of question marks
    // takes the date's place so the line keeps its shape.
    if (platform::local_time_text(s.recorded_time, when))
      console::out("    Recorded: %s\n", when);
    else
      console::out("    Recorded: ??? ??? ?? ??:??:?? ????\n");
    // show_minutes rounds to the nearest minute: 89 seconds give (89 + 30) / 60 = 1 minute, 90
    // seconds give 2.
    console::out("    %d minutes at %s - %s\n\n", static_cast<int>(show_minutes(s.duration)),
                 quality_name(s.quality).c_str(), show_type_name(s.show_type).c_str());
  }

  void unlinked_scan() override { console::out("Scanning partition for deleted files.\n\n"); }

  // The endptr is printed in hex, padded to at least four digits.
  void unlinked(std::uint64_t cluster, const inode& n) override {
    // Names are shown with at most 100 bytes.
    console::out("Valid inode (0x%04x) found at cluster %" PRIu64 " (%.100s)\n", endptr(n), cluster,
                 name_of(n));
  }

  void found_problem(const problem&) override {}

  void recovered(const recovered_file& r) override {
    switch (r.status) {
      case recovery_status::intact:
        console::out("%s: intact (cluster %" PRIu64 ", %" PRIu64 " bytes)\n", r.local_path, r.cluster,
                     r.length);
        return;
      case recovery_status::partly_reused:
        console::out("%s: partly reused (cluster %" PRIu64 ", %" PRIu64 " bytes; zeros at bytes",
                     r.local_path, r.cluster, r.length);
        // Each zeroed range is half-open and printed inclusive by subtracting one from its end, so
        // {from 0, to 4096} appears as "0-4095"; every range after the first is preceded by a
        // comma.
        for (std::size_t i = 0; i < r.zeroed->size(); ++i)
          console::out("%s %" PRIu64 "-%" PRIu64, i ? "," : "", (*r.zeroed)[i].from,
                       (*r.zeroed)[i].to - 1);
        console::out(")\n");
        return;
      case recovery_status::lost:
        console::out("%s: lost (cluster %" PRIu64 ", %" PRIu64 " bytes; no cluster still holds its data)\n",
                     r.local_path, r.cluster, r.length);
        return;
      case recovery_status::skipped:
        console::out("%s: skipped, the local file exists (cluster %" PRIu64 ", %" PRIu64 " bytes)\n",
                     r.local_path, r.cluster, r.length);
        return;
      case recovery_status::directory:
        console::out("%s: deleted directory (cluster %" PRIu64 "), not recreated\n", r.local_path,
                     r.cluster);
        return;
      case recovery_status::short_copy:
        console::out("%s: short (cluster %" PRIu64 ", %" PRIu64 " bytes; only %" PRIu64 " copied",
                     r.local_path, r.cluster, r.length, r.copied);
        // A short copy lists zeroed ranges only when a list exists and holds at least one range.
        if (r.zeroed && !r.zeroed->empty()) {
          console::out("; zeros at bytes");
          for (std::size_t i = 0; i < r.zeroed->size(); ++i)
            console::out("%s %" PRIu64 "-%" PRIu64, i ? "," : "", (*r.zeroed)[i].from,
                         (*r.zeroed)[i].to - 1);
        }
        console::out(")\n");
        return;
    }
  }

  void recovery_done(const recovery_totals& t) override {
    // Short copies and skipped files are counted only where there are any, so every
    // other summary stays as it always was.
    if (t.short_copies == 0)
      console::out("Recovery: %" PRIu64 " intact, %" PRIu64 " partly reused, %" PRIu64 " lost, %" PRIu64
                   " deleted directories not recreated",
                   t.intact, t.partly_reused, t.lost, t.directories);
    else
      console::out("Recovery: %" PRIu64 " intact, %" PRIu64 " partly reused, %" PRIu64 " short, %" PRIu64
                   " lost, %" PRIu64 " deleted directories not recreated",
                   t.intact, t.partly_reused, t.short_copies, t.lost, t.directories);
    // The skipped count is appended after the directory count, and the newline after it ends the
    // summary line in either form.
    if (t.skipped > 0) console::out(", %" PRIu64 " skipped", t.skipped);
    console::out("\n");
  }
  void finish() override {}
};

}  // namespace

report_writer& text_report() {
  // A function-local static: one writer, built on the first call, is shared by reference with
  // every caller.
  static text_writer writer;
  return writer;
}
