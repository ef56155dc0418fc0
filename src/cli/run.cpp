// The run sequence: parse, find and open the drive, choose the partition, confirm an
// overwrite, check the volume header, then each requested operation in fixed order.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "cli/hints.h"
#include "cli/options.h"
#include "fs/cluster_map.h"
#include "fs/inode.h"
#include "fs/lookup.h"
#include "ops/ops.h"
#include "ops/progress.h"
#include "ops/recording_time.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/platform.h"
#include "volume/format.h"
#include "volume/volume.h"

namespace {

/// The -w confirmation. True when the answer begins with y or Y.
bool confirm_overwrite() {
  console::err("Overwriting a file on the ReplayTV drive is VERY RISKY!\nAre you sure you want to do this? ");
  char answer[512];
  if (!console::read_line(answer, sizeof answer)) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

/// How this run's extractions copy: the user is asked before a local file is replaced,
/// --rescue with its budget reads failing drives, and --damage-report describes what it
/// lost of each file, also to `report`.
extract_options extraction(const run_options& opt, report_writer& report) {
  extract_options how;
  how.rescue = opt.want_rescue;
  if (opt.retry_budget >= 0) how.retry_budget = opt.retry_budget;
  if (opt.want_damage_report) how.damage_report = &report;
  return how;
}

/// Where a --rescue run counts the path lookups that read an inode's copy; null without.
std::uint64_t* copies_used(const run_options& opt) {
  return opt.want_rescue ? &rescue_totals.inode_copies_used : nullptr;
}

/// --rescue-map: the mapfile of the first drive of `v` under the name given, the second
/// drive's (of a set) under that name with ".drive2" behind it. False after a message
/// when one cannot be written.
bool write_rescue_maps(const volume_state& v, const run_options& opt) {
  std::string second = std::string(opt.rescue_map) + ".drive2";
  const char* names[2] = {opt.rescue_map, second.c_str()};
  for (int d = 0; d < 2; ++d) {
    image::drive* drive = drive_handle(v, d);
    if (!drive) break;
    if (!write_rescue_map(names[d], d, drive->size())) {
      int error = errno;
      console::err("Error writing rescue map %s: %s\n", names[d], std::strerror(error));
      return false;
    }
  }
  return true;
}

/// The single extraction. False when the name was not found and nothing was extracted.
bool extract_single(volume_state& v, const inode& root, const run_options& opt,
                    report_writer& report) {
  const char* path = normalise_remote_path(opt.remote_path);
  inode found;  // as the lookup read it: under --rescue perhaps from its copy
  std::uint64_t cluster = find_path(v, root, path, &found, copies_used(opt));
  if (cluster == 0) {
    console::err("Couldn't find the file '%s'\n", path);
    return false;
  }
  if (is_directory(found)) {
    console::err("Extracting directory %s\n", path);
    progress::batch_begin();
    auto extract_all = make_run_visitor(v, report, opt.list_mode, true, extraction(opt, report));
    walk_directory(v, found, ".", cluster, report, *extract_all, opt.want_rescue);
    progress::batch_end();
    return true;
  }
  console::err("Extracting file %s\n", path);
  extract_options how = extraction(opt, report);
  if (extract_file(v, extent_table(found), extent_total(found), file_length(found),
                   opt.local_path, how))
    stamp_recording_time(v, name_of(found), opt.local_path);
  return true;
}

/// True when the command line asks for at least one operation on the disk.
bool asks_for_work(const run_options& opt) {
  return opt.list_mode || opt.extract_mode || opt.want_extract || opt.want_overwrite ||
         opt.want_descriptions || opt.want_verify || opt.want_unlinked;
}

/// Live progress and hints are for a person at a terminal only.
void set_up_terminal_aids() {
  bool person = platform::is_terminal(console::err_stream());
  console::enable_status(person);
  progress::enable(person);
  hints::enable(person);
}

}  // namespace

int run(int argc, char** argv) {
  volume_state vol;  // the command line's volume: every operation is handed it
  return run(argc, argv, vol);
}

int run(int argc, char** argv, volume_state& vol) {
  if (argc < 2) {
    print_usage(argv[0]);
    return -1;
  }
  set_up_terminal_aids();
  vol = volume_state{};
  run_options opt;
  if (int refused = parse_options(argc, argv, opt); refused != 0) return refused;
  if (opt.want_help) {
    print_help(argv[0]);
    return 0;
  }
  if (opt.want_version) {
    print_version();
    return 0;
  }
  // The one place where the output format is chosen.
  std::unique_ptr<report_writer> json_report;
  if (opt.want_json) json_report = make_json_report();
  report_writer& report = json_report ? *json_report : text_report();
  rescue_totals = rescue_counts{};
  hints::set_rescue(opt.want_rescue);
  // Something asked for that was not done: a run without any operation, a name that
  // is not on the disk, an overwrite refused or failed, no show list. The run goes
  // on, and its status says so at the end.
  bool not_done = !asks_for_work(opt);

  if (!opt.device_name && !autodetect_drives(opt)) return -1;

  vol.drives[0] = image::open_drive(opt.device_name);
  if (!vol.drives[0]) {
    int error = errno;
    console::err_system("Unable to open drive image file");
    hints::open_failed(opt.device_name, error);
    return -1;
  }
  if (opt.drive_maps[0] && !use_drive_map(vol.drives[0], opt.drive_maps[0])) {
    vol.drives[0].reset();
    return -1;
  }
  if (opt.image_out && !use_drive_image(vol.drives[0], opt.image_out, 0)) {
    vol.drives[0].reset();
    return -1;
  }
  // The drive handles and the cluster map go with the run whatever way it ends, so that
  // a run inside a longer-lived process (tests, fuzzing) leaves nothing behind.
  struct resources_of_this_run {
    ~resources_of_this_run() {
      if (v.cluster_map) release_cluster_map(v);
      v.drives[0].reset();
      v.drives[1].reset();
    }
    volume_state& v;
  } resources{vol};

  std::uint64_t partition_sectors = 0;
  hints::before_setup(*vol.drives[0], opt.device_name, opt.device_is_partition,
                      opt.partition_option, opt.partition_index);
  if (!choose_partition(vol, opt, partition_sectors)) return -1;
  // The views belong to this run's handles: whatever way the run ends, they go with it.
  struct views_of_this_run {
    explicit views_of_this_run(volume_state& v) : v(v) { map_drives(v); }
    ~views_of_this_run() { unmap_drives(v); }
    volume_state& v;
  } views(vol);

  if (opt.want_overwrite) {
    if (!confirm_overwrite()) {
      console::err("Confirmation failed.  Aborting.\n");
      return -1;
    }
    opt.list_mode = false;
  }

  inode root_inode;
  hints::before_volume_header(*vol.drives[0], opt.device_name, opt.device_is_partition);
  std::uint64_t root_cluster = check_volume_header(vol, opt.want_verify, opt.device_is_partition, partition_sectors,
                      root_inode.raw.data());
  hints::clear();
  begin_recording_times(root_inode);

  if (opt.image_out) {
    int status = image_metadata(vol, root_inode, root_cluster, opt.image_out, report);
    report.finish();
    return status;
  }

  if (opt.want_verify || opt.list_mode || opt.extract_mode) {
    if (opt.extract_mode) progress::batch_begin();
    auto visitor = make_run_visitor(vol, report, opt.list_mode, opt.extract_mode,
                                    extraction(opt, report), opt.want_verify && opt.drive_maps[0]);
    walk_directory(vol, root_inode, ".", root_cluster, report, *visitor, opt.want_rescue);
    progress::batch_end();
    if (opt.extract_mode) progress::batch_summary();  // at a terminal only
    console::err("\n");
    if (opt.want_verify) console::err("Filesystem integrity check complete.\n");
  }

  if (opt.want_unlinked) {
    console::err("Scanning for unlinked inodes.\n");
    std::vector<std::uint64_t> found;
    scan_unlinked_into(vol, report, opt.want_recover ? &found : nullptr, opt.want_rescue);
    // Recovered files that exist already are skipped in an extract-all run, as its own
    // files are, and the user is asked otherwise.
    extract_options how = extraction(opt, report);
    if (opt.extract_mode) how.existing = existing_file::skip;
    if (opt.want_recover) recover_unlinked(vol, found, report, how);
  }

  if (opt.want_overwrite) {
    unmap_drives(vol);
    vol.drives[0].reset();
    vol.drives[0] = image::open_drive(opt.device_name, true);
    if (!vol.drives[0]) {
      console::err_system("Unable to open drive image file in read/write mode");
      console::err("Do you have write permissions for %s ?\n", opt.device_name);
      return -1;
    }
    map_drives(vol);
    const char* path = normalise_remote_path(opt.remote_path);
    std::uint64_t cluster = find_path(vol, root_inode, path, nullptr, copies_used(opt));
    if (cluster != 0 && replace_file(vol, cluster, opt.local_path)) {
      console::err("Replaced file %s with %s\n", path, opt.local_path);
    } else {
      console::err("File replacement failed\n");
      not_done = true;
    }
  }

  if (vol.cluster_map) release_cluster_map(vol);

  if (opt.want_extract && !opt.extract_mode && !extract_single(vol, root_inode, opt, report))
    not_done = true;

  if (opt.want_descriptions) {
    std::uint64_t cluster = find_path(vol, root_inode, show_list_path, nullptr, copies_used(opt));
    if (cluster == 0) console::err("Couldn't find the ReplayChannels list\n");
    if (cluster == 0 || !print_program_descriptions(vol, cluster, report)) not_done = true;
  }

  report.finish();
  // A completed rescue that had to leave bytes or entries behind says so in its status,
  // unless something asked for was not done at all, which weighs more.
  bool left_behind = opt.want_rescue && report_rescue_totals();
  if (opt.rescue_map && !write_rescue_maps(vol, opt)) not_done = true;
  if (not_done) return 1;
  if (left_behind) return 2;
  return 0;
}
