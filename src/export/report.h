// What the export did for each show, and the two ways to print it: text lines, or JSON
// Lines with --json. The run decides what happens; a writer only prints it.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "export/media.h"
#include "export/show_info.h"

enum class show_status {
  exported,   // every file written or complete already
  planned,    // --dry-run
  checked,    // --check
  missing,    // its recording is not on the disk
  failed,     // some file could not be written
};

struct show_outcome {
  show_info show;
  show_status status = show_status::exported;
  std::string name;                   // path below the folder, without an ending
  std::vector<std::string> written;   // paths as the user names them (folder/...)
  std::vector<std::string> existing;  // complete already, left alone
  std::vector<std::string> planned;   // --dry-run: would be written
  std::vector<std::pair<std::string, std::string>> tags;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool has_media = false;             // `media` holds what the libraries found
  media_result media;
};

struct export_totals {
  std::uint64_t shows = 0, written = 0, existing = 0, planned = 0, not_done = 0;
};

class export_writer {
 public:
  virtual ~export_writer() = default;
  virtual void show(const show_outcome& o) = 0;
  virtual void finish(const export_totals& t) = 0;
};

std::unique_ptr<export_writer> make_text_writer();
std::unique_ptr<export_writer> make_json_writer();

/// A gap as text: "video timestamps jump 8.000 s ahead at 0:00:02.002"; with `moved`,
/// timestamps that go back also say that the export moved what follows. Pure.
std::string gap_text(const timestamp_gap& g, bool moved);
