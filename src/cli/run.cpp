// The run sequence: parse, find and open the drive, choose the partition, confirm an
// overwrite, check the volume header, then each requested operation in fixed order.
#include <cerrno>
#include <cstring>
#include <memory>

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
#include "volume/volume.h"

namespace {

/// The -w confirmation. True when the answer begins with y or Y.
bool confirm_overwrite() {
  console::err("Overwriting a file on the ReplayTV drive is VERY RISKY!\nAre you sure you want to do this? ");
  char answer[512];
  if (!console::read_line(answer, sizeof answer)) return false;
  return answer[0] == 'y' || answer[0] == 'Y';
}

void extract_single(const inode& root, const run_options& opt, report_writer& report) {
  const char* path = normalise_remote_path(opt.remote_path);
  inode found;  // as the lookup read it: under --rescue perhaps from its copy
  std::uint64_t cluster = find_path(root, path, &found);
  if (cluster == 0) {
    console::err("Couldn't find the file '%s'\n", path);
    return;
  }
  if (is_directory(found)) {
    vol.extract_mode = true;
    console::err("Extracting directory %s\n", path);
    progress::batch_begin();
    walk_directory(found, ".", cluster, report);
    progress::batch_end();
    return;
  }
  console::err("Extracting file %s\n", path);
  if (extract_file(extent_table(found), extent_total(found), file_length(found), opt.local_path))
    stamp_recording_time(name_of(found), opt.local_path);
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
  if (argc < 2) {
    print_usage(argv[0]);
    return -1;
  }
  set_up_terminal_aids();
  vol = volume_state{};
  vol.extract_mode = false;
  run_options opt;
  if (parse_options(argc, argv, opt) != 0) return -1;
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
  vol.rescue = opt.want_rescue;
  if (opt.retry_budget >= 0) vol.retry_budget = opt.retry_budget;
  rescue_totals = rescue_counts{};

  if (!opt.device_name && !autodetect_drives(opt)) return -1;

  vol.primary_fd = platform::open_read(opt.device_name);
  if (vol.primary_fd < 0) {
    int error = errno;
    console::err_system("Unable to open drive image file");
    hints::open_failed(opt.device_name, error);
    return -1;
  }
  // The drive handles and the cluster map go with the run whatever way it ends, so that
  // a run inside a longer-lived process (tests, fuzzing) leaves nothing behind.
  struct resources_of_this_run {
    ~resources_of_this_run() {
      if (vol.cluster_map) release_cluster_map();
      platform::close_handle(vol.primary_fd);
      vol.primary_fd = -1;
      if (vol.secondary_fd > 0) platform::close_handle(vol.secondary_fd);
      vol.secondary_fd = 0;
    }
  } resources;

  std::uint64_t partition_sectors = 0;
  hints::before_setup(vol.primary_fd, opt.device_name, opt.device_is_partition);
  if (!choose_partition(opt, partition_sectors)) return -1;
  // The views belong to this run's handles: whatever way the run ends, they go with it.
  struct views_of_this_run {
    views_of_this_run() { map_drives(); }
    ~views_of_this_run() { unmap_drives(); }
  } views;

  if (opt.want_overwrite) {
    if (!confirm_overwrite()) {
      console::err("Confirmation failed.  Aborting.\n");
      return -1;
    }
    vol.list_mode = false;
  }

  inode root_inode;
  hints::before_volume_header(vol.primary_fd, opt.device_name, opt.device_is_partition);
  std::uint64_t root_cluster = check_volume_header(opt.want_verify, opt.device_is_partition, partition_sectors,
                      root_inode.raw.data());
  hints::clear();
  begin_recording_times(root_inode);

  if (opt.want_verify || vol.list_mode || vol.extract_mode) {
    if (vol.extract_mode) progress::batch_begin();
    walk_directory(root_inode, ".", root_cluster, report);
    progress::batch_end();
    console::err("\n");
    if (opt.want_verify) console::err("Filesystem integrity check complete.\n");
  }

  if (opt.want_unlinked) {
    console::err("Scanning for unlinked inodes.\n");
    std::vector<std::uint64_t> found;
    scan_unlinked_into(report, opt.want_recover ? &found : nullptr);
    if (opt.want_recover) recover_unlinked(found, report);
  }

  if (opt.want_overwrite) {
    unmap_drives();
    platform::close_handle(vol.primary_fd);
    vol.primary_fd = platform::open_read_write(opt.device_name);
    if (vol.primary_fd < 0) {
      console::err_system("Unable to open drive image file in read/write mode");
      console::err("Do you have write permissions for %s ?\n", opt.device_name);
      return -1;
    }
    map_drives();
    const char* path = normalise_remote_path(opt.remote_path);
    std::uint64_t cluster = find_path(root_inode, path);
    if (cluster != 0 && replace_file(cluster, opt.local_path))
      console::err("Replaced file %s with %s\n", path, opt.local_path);
    else
      console::err("File replacement failed\n");
  }

  if (vol.cluster_map) release_cluster_map();

  if (opt.want_extract && !vol.extract_mode) extract_single(root_inode, opt, report);

  if (opt.want_descriptions) {
    std::uint64_t cluster = find_path(root_inode, "user/ReplayChannels/2/ReplayChannels");
    if (cluster != 0)
      print_program_descriptions(cluster, report);
    else
      console::err("Couldn't find the ReplayChannels list\n");
  }

  report.finish();
  // A completed rescue that had to leave bytes or entries behind says so in its status.
  if (opt.want_rescue && report_rescue_totals()) return 2;
  return 0;
}
