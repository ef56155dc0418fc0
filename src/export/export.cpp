// The export's run: the volume opened as spindig-mount opens it, the tree walked as
// extract-all walks it, the shows -d lists, then one show after the other.
#include "export/export.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "export/folder.h"
#include "export/media.h"
#include "export/naming.h"
#include "export/nfo.h"
#include "export/report.h"
#include "fs/lookup.h"
#include "mount/setup.h"
#include "mount/tree.h"
#include "ops/ops.h"
#include "ops/progress.h"
#include "ops/vocabulary.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/fatal.h"
#include "volume/format.h"
#include "volume/volume.h"

namespace {

/// Keeps the records -d reports, with their texts copied out of the loading buffer.
class show_collector final : public report_writer {
 public:
  explicit show_collector(std::vector<show_info>& to) : to_(to) {}
  void file(const listed_file&) override {}
  void show(const show_entry& s) override { to_.push_back(info_of(s)); }
  void unlinked_scan() override {}
  void unlinked(std::uint64_t, const inode&) override {}
  void found_problem(const problem&) override {}
  void recovered(const recovered_file&) override {}
  void recovery_done(const recovery_totals&) override {}
  void finish() override {}

 private:
  std::vector<show_info>& to_;
};

struct job {
  show_info show;
  std::int64_t node = -1;  // the recording in the tree, -1 when missing
  std::string name;
};

/// The Matroska tags of a show (names as the Matroska tag list spells them where it has
/// one).
std::vector<std::pair<std::string, std::string>> tags_of(const show_info& s) {
  std::vector<std::pair<std::string, std::string>> t;
  auto add = [&t](const char* k, const std::string& v) {
    if (!v.empty()) t.emplace_back(k, v);
  };
  add("TITLE", s.title.empty() ? "Untitled" : s.title);
  if (!s.listed) return t;
  add("DESCRIPTION", s.description);
  add("SYNOPSIS", s.description);
  add("CHANNEL", s.source_name);
  add("CHANNEL_DETAIL", s.source_detail);
  add("DATE_RECORDED", iso8601_utc(s.recorded_time));
  char d[16];
  std::snprintf(d, sizeof d, "%02u:%02u:%02u", s.duration / 3600, s.duration / 60 % 60, s.duration % 60);
  add("RECORDED_DURATION", d);
  add("QUALITY", quality_name(s.quality));
  add("SHOW_TYPE", show_type_name(s.show_type));
  add("RECORDER_FILE", s.file);
  return t;
}

/// The stem of a recording's name ("7" for "7.mpg").
std::string stem_of(const std::string& name) {
  std::size_t dot = name.rfind(".mpg");
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

/// The tree's framed files (recordings) by walk order, with their paths.
void framed_files(const mount_tree& tree, std::uint32_t dir, const std::string& path,
                  std::vector<std::pair<std::string, std::uint32_t>>& out) {
  for (const dir_entry& e : tree.node(dir).entries) {
    const tree_node& n = tree.node(e.node);
    std::string p = path.empty() ? e.name : path + "/" + e.name;
    if (n.is_dir)
      framed_files(tree, e.node, p, out);
    else if (n.file.framed)
      out.emplace_back(p, e.node);
  }
}

/// Copies the recording as -e writes it into `out`; "" or why not.
std::string copy_program_stream(const recording_bytes& f, partial_file& out) {
  std::vector<std::uint8_t> buf(1 << 20);
  std::uint64_t size = f.size();
  for (std::uint64_t at = 0; at < size;) {
    std::int64_t got = f.read(at, buf.size(), buf.data());
    if (got <= 0) return "reading the recording failed at byte " + std::to_string(at);
    if (!out.write_all(buf.data(), static_cast<std::size_t>(got)))
      return std::string("writing failed: ") + std::strerror(errno);
    at += static_cast<std::uint64_t>(got);
    progress::copy_advance(static_cast<std::uint64_t>(got));
  }
  return "";
}

/// The sectors that a --rescue export of one recording read as zeros, each told once
/// however often the recording is read (the thumbnail reads part of it again).
class lost_sectors {
 public:
  zeros_sink sink() {
    return [this](int drive, std::uint64_t at, std::uint64_t n, std::uint64_t file_offset) {
      add(drive, at, n, file_offset);
    };
  }
  bool any() const { return !pieces_.empty(); }

  /// One warning per run of sectors, in the file's order.
  std::vector<std::string> warnings(const std::string& file) const {
    std::vector<piece> p = pieces_;
    std::sort(p.begin(), p.end(), [](const piece& a, const piece& b) { return a.file_offset < b.file_offset; });
    std::vector<piece> runs;
    for (const piece& x : p) {
      if (!runs.empty()) {
        piece& r = runs.back();
        if (r.drive == x.drive && r.at + r.n == x.at && r.file_offset + r.n == x.file_offset) {
          r.n += x.n;
          continue;
        }
      }
      runs.push_back(x);
    }
    std::vector<std::string> w;
    for (const piece& r : runs) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "unreadable sectors %" PRIu64 "-%" PRIu64 " of drive %d: bytes %" PRIu64
                    "-%" PRIu64 " of ",
                    r.at / 512, (r.at + r.n - 1) / 512, r.drive + 1, r.file_offset,
                    r.file_offset + r.n - 1);
      w.push_back(line + file + " read as zeros");
    }
    return w;
  }

 private:
  struct piece {
    std::uint64_t file_offset;
    int drive;
    std::uint64_t at, n;
  };

  /// Keeps the parts of the drive's [at, at + n) that no earlier report covered.
  void add(int drive, std::uint64_t at, std::uint64_t n, std::uint64_t file_offset) {
    std::uint64_t from = at, end = at + n;
    auto keep = [&](std::uint64_t a, std::uint64_t b) {
      pieces_.push_back({file_offset + (a - at), drive, a, b - a});
    };
    for (const piece& t : told_) {
      if (t.drive != drive || t.at + t.n <= from || t.at >= end) continue;
      if (t.at > from) keep(from, t.at);
      from = std::max(from, t.at + t.n);
    }
    if (from < end) keep(from, end);
    told_.push_back({file_offset, drive, at, n});
    std::sort(told_.begin(), told_.end(), [](const piece& a, const piece& b) { return a.at < b.at; });
  }

  std::vector<piece> pieces_;
  std::vector<piece> told_;  // every report, by drive position
};

class exporter {
 public:
  exporter(const export_options& opt, library_folder& folder) : opt_(opt), folder_(folder) {}

  show_outcome run(const job& j, const file_map* f) {
    show_outcome o;
    o.show = j.show;
    o.name = j.name;
    // A program stream has no place for them; its show is in the NFO file.
    if (opt_.format == export_format::matroska) o.tags = tags_of(j.show);
    if (!f) {
      o.status = show_status::missing;
      o.errors.push_back("no recording " + j.show.file + " on the disk");
      return o;
    }
    if (!f->complete && !f->broken)
      o.warnings.push_back("the recording's extents end before its length; copied as far as "
                           "they go, as spindig -e does");
    lost_sectors lost;
    zeros_sink told = lost.sink();
    recording_bytes bytes{*f, opt_.drives.rescue ? &told : nullptr};
    if (opt_.check)
      check(o, j, bytes);
    else
      write(o, j, bytes);
    if (lost.any()) {
      lost_any_ = true;
      for (std::string& w : lost.warnings(j.show.file)) o.warnings.push_back(std::move(w));
    }
    return o;
  }

  /// True once a --rescue export has read some sector as zeros.
  bool lost_any() const { return lost_any_; }

 private:
  void check(show_outcome& o, const job& j, const recording_bytes& f) {
    o.status = show_status::checked;
    o.has_media = true;
    progress::copy_begin(j.show.file.c_str(), f.size());
    o.media = check_recording(f);
    progress::copy_end();
    if (!o.media.ok) o.errors.push_back(o.media.error);
  }

  void write(show_outcome& o, const job& j, const recording_bytes& f) {
    o.status = opt_.dry_run ? show_status::planned : show_status::exported;
    bool mkv = opt_.format == export_format::matroska;
    video(o, f, j.name + (mkv ? ".mkv" : ".mpg"));
    // Sidecars without their video would make a library entry that plays nothing.
    if (!o.errors.empty()) {
      o.status = show_status::failed;
      return;
    }
    if (opt_.nfo) sidecar(o, j.name + ".nfo", [&](partial_file& p) {
      std::string x = nfo_document(j.show);
      return p.write_all(x.data(), x.size()) ? std::string() : std::string("writing failed: ") + std::strerror(errno);
    });
    if (opt_.thumbnails) thumbnail(o, f, j.name + "-thumb.jpg");
    if (!o.errors.empty()) o.status = show_status::failed;
  }

  std::string shown(const std::string& rel) const { return std::string(opt_.folder) + "/" + rel; }

  /// Leaves a complete file alone, plans one in a dry run, or writes it through its
  /// partial name; `fill` writes the contents and says why it could not.
  template <class F>
  void sidecar(show_outcome& o, const std::string& rel, F fill) {
    if (folder_.exists(rel)) {
      o.existing.push_back(shown(rel));
      return;
    }
    if (opt_.dry_run) {
      o.planned.push_back(shown(rel));
      return;
    }
    partial_file p;
    if (!p.create(folder_, rel)) {
      o.errors.push_back("cannot create " + shown(rel) + ".partial: " + std::strerror(errno));
      return;
    }
    std::string why = fill(p);
    if (!why.empty()) {
      o.errors.push_back(shown(rel) + ": " + why);
      return;
    }
    if (!p.commit(o.show.listed, o.show.recorded_time)) {
      o.errors.push_back("cannot complete " + shown(rel) + ": " + std::strerror(errno));
      return;
    }
    o.written.push_back(shown(rel));
  }

  /// A recording without a whole picture (sound only, or damaged) is exported all the
  /// same: the missing thumbnail is a warning.
  void thumbnail(show_outcome& o, const recording_bytes& f, const std::string& rel) {
    std::vector<std::uint8_t> jpeg;
    if (!opt_.dry_run && !folder_.exists(rel)) {
      std::string why;
      jpeg = thumbnail_jpeg(f, why);
      if (jpeg.empty()) {
        o.warnings.push_back("no thumbnail: " + why);
        return;
      }
    }
    sidecar(o, rel, [&](partial_file& p) {
      return p.write_all(jpeg.data(), jpeg.size()) ? std::string()
                                                   : std::string("writing failed: ") + std::strerror(errno);
    });
  }

  void video(show_outcome& o, const recording_bytes& f, const std::string& rel) {
    sidecar(o, rel, [&](partial_file& p) {
      // The copy's line goes away however the copy ends; the line shows `name` until then.
      struct progress_line {
        progress_line(std::string n, std::uint64_t total) : name(std::move(n)) {
          progress::copy_begin(name.c_str(), total);
        }
        ~progress_line() { progress::copy_end(); }
        std::string name;
      } line(shown(rel), f.size());
      if (opt_.format == export_format::program_stream) return copy_program_stream(f, p);
      o.has_media = true;
      o.media = remux_to_matroska(f, p.fd(), o.tags);
      for (const timestamp_gap& g : o.media.gaps) o.warnings.push_back(gap_text(g, true));
      for (const std::string& m : o.media.decode_messages) o.warnings.push_back(m);
      return o.media.ok ? std::string() : o.media.error;
    });
  }

  const export_options& opt_;
  library_folder& folder_;
  bool lost_any_ = false;
};

}  // namespace

int run_export(const export_options& opt) {
  if (std::string why = template_problem(opt.name_template); !why.empty()) {
    console::err("%s\n", why.c_str());
    return 1;
  }
  inode root;
  std::uint64_t root_cluster = 0;
  volume_state volume;  // its drives serve the tree's files until the last show is out
  mount_tree tree;
  std::vector<show_info> shows;
  bool not_done = false;
  try {
    if (open_recorder_volume(volume, opt.drives, root, root_cluster) != 0) return 255;
    tree.add_recorder_tree(volume, root, root_cluster);
    tree.finish();
    std::uint64_t list = find_path(volume, root, show_list_path);
    if (list == 0) {
      console::err("Couldn't find the ReplayChannels list\n");
      not_done = true;
    } else {
      show_collector c(shows);
      try {
        if (!print_program_descriptions(volume, list, c)) not_done = true;
      } catch (const fatal_exit&) {
        not_done = true;  // the message is out; the shows found so far are exported
      }
    }
  } catch (const fatal_exit&) {
    console::flush();
    return 255;
  }

  // Names first, for every show in list order, so that a rerun gives each the same one.
  std::unordered_map<std::string, std::uint32_t> by_name = recordings_by_name(tree);
  std::unordered_set<std::uint32_t> used;
  name_register names;
  std::vector<job> jobs;
  for (const show_info& s : shows) {
    job j{s, -1, ""};
    auto it = by_name.find(s.file);
    if (it != by_name.end()) {
      j.node = it->second;
      used.insert(it->second);
    }
    j.name = names.claim(name_for(opt.name_template, s));
    jobs.push_back(std::move(j));
  }
  if (opt.all) {
    std::vector<std::pair<std::string, std::uint32_t>> files;
    framed_files(tree, 0, "", files);
    for (const auto& [path, node] : files) {
      if (used.count(node)) continue;
      show_info s;
      s.listed = false;
      s.file = path;
      std::string leaf = path.substr(path.rfind('/') + 1);
      s.title = text_as_utf8(stem_of(leaf));
      s.file_number = std::atoi(leaf.c_str());
      jobs.push_back({s, node, names.claim(name_for(opt.name_template, s))});
    }
  }

  // A person at a terminal sees each recording's progress on a line of its own.
  bool person = platform::is_terminal(console::err_stream());
  console::enable_status(person);
  progress::enable(person);

  library_folder folder;
  bool writes = !opt.dry_run && !opt.check;
  if (!opt.check && !folder.open(opt.folder, writes)) return 1;
  std::unique_ptr<export_writer> out = opt.json ? make_json_writer() : make_text_writer();
  exporter e(opt, folder);
  export_totals totals;
  for (const job& j : jobs) {
    const file_map* f = j.node >= 0 ? &tree.node(static_cast<std::uint32_t>(j.node)).file : nullptr;
    show_outcome o = e.run(j, f);
    if (o.status == show_status::missing)
      console::err("No recording %s for the show \"%s\"; not exported\n", j.show.file.c_str(),
                   j.show.title.c_str());
    ++totals.shows;
    totals.written += o.written.size();
    totals.existing += o.existing.size();
    totals.planned += o.planned.size();
    bool bad = !o.errors.empty() ||
               (o.status == show_status::checked && (o.media.decode_errors > 0 || !o.media.gaps.empty()));
    if (bad) ++totals.not_done;
    out->show(o);
    console::flush();
  }
  out->finish(totals);
  // As spindig's: 1 when something was not done wins over 2 for sectors read as zeros.
  return not_done || totals.not_done > 0 ? 1 : e.lost_any() ? 2 : 0;
}
