// Partition choice and the second drive of a two-drive set.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cli/hints.h"
#include "cli/options.h"
#include "fs/crc16.h"
#include "image/imaging_drive.h"
#include "image/open_partial.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/platform.h"
#include "volume/format.h"
#include "volume/volume.h"

namespace {


/// The decimal number at the start of an answer: leading white space and one sign
/// allowed; no number gives 0.
std::int32_t answer_number(const char* s) {
  while (*s && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  // Digits stop being taken once the value reaches 1000000000, so the 64-bit sum cannot overflow;
  // for example, "  -3x" gives -3, and "abc" or an empty answer gives 0.
  std::int64_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s)) && v < 1000000000) v = v * 10 + (*s++ - '0');
  return static_cast<std::int32_t>(negative ? -v : v);
}

/// Reads what is left of the current input line, so a long answer is not taken for
/// the next one.
void discard_rest_of_line(const char* answer) {
  // When the newline is already in the buffer, the whole line was read and nothing is left to
  // discard.
  if (std::strchr(answer, '\n')) return;
  char rest[256];
  // Reads 256-byte chunks until one holds the newline or the input ends.
  while (console::read_line(rest, sizeof rest) && !std::strchr(rest, '\n')) {
  }
}

}  // namespace

bool use_drive_map(std::unique_ptr<image::drive>& d, const char* map_path) {
  std::string why;
  // The open takes the drive; on failure it returns null, so `d` is then empty.
  d = image::open_partial_image(std::move(d), map_path, why);
  if (d) return true;
  console::err("Mapfile %s: %s\n", map_path, why.c_str());
  return false;
}

bool use_drive_image(std::unique_ptr<image::drive>& d, const char* out, int drive) {
  image::image_names names = image::image_names_of(out, drive);
  // The size is needed both to size a new image and to check an existing mapfile against the
  // drive.
  std::int64_t size = d->size();
  if (size <= 0) {
    console::err("Cannot image drive %d: its size is not known\n", drive + 1);
    return false;
  }
  image::ddrescue_map known;
  int fd;
  if (platform::can_open_for_reading(names.image.c_str())) {
    // A rerun continues from the map; an image without one is somebody's file.
    std::ifstream in(names.map, std::ios::binary);
    if (!in) {
      console::err("Image %s exists without its mapfile %s; give another name\n", names.image.c_str(),
                   names.map.c_str());
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    std::optional<image::ddrescue_map> m = image::parse_ddrescue_map(text.str(), why);
    // The map must cover exactly the drive's bytes; for example, a map covering 1000 bytes on a
    // 2000-byte drive is refused with both numbers.
    if (m && image::domain_end(*m) != static_cast<std::uint64_t>(size))
      why = "it covers " + std::to_string(image::domain_end(*m)) + " bytes, the drive holds " + std::to_string(size);
    if (!m || !why.empty()) {
      console::err("Mapfile %s: %s\n", names.map.c_str(), why.c_str());
      return false;
    }
    known = std::move(*m);
    // The existing image is opened for reading and writing, so the bytes an earlier run copied are
    // kept.
    fd = platform::open_read_write(names.image.c_str());
  } else {
    // Created, then opened again for reading too: bytes copied once are read back from it.
    fd = platform::create_file(names.image.c_str());
    if (fd >= 0) {
      platform::close_handle(fd);
      fd = platform::open_read_write(names.image.c_str());
    }
    // A new image is sized to the whole drive up front.
    if (fd >= 0 && !platform::set_file_size(fd, static_cast<std::uint64_t>(size))) {
      // errno is saved across the close so that the message below reports the sizing error, not
      // the close's.
      int error = errno;
      platform::close_handle(fd);
      errno = error;
      fd = -1;
    }
  }
  if (fd < 0) {
    console::err("Cannot write image %s: %s\n", names.image.c_str(), std::strerror(errno));
    return false;
  }
  // An empty block list marks the image as new, which decides whether its map is written at once.
  bool fresh = known.blocks.empty();
  auto imaging = std::make_unique<image::imaging_drive>(std::move(d), fd, static_cast<std::uint64_t>(size), known);
  // A new image gets its map at once: a run that is stopped leaves an image that the
  // next run continues, not one it must refuse as somebody's file.
  if (fresh && !imaging->save_map(names.map, drive)) {
    console::err("Error writing mapfile %s: %s\n", names.map.c_str(), std::strerror(errno));
    return false;
  }
  // On success, the caller's handle becomes the imaging layer, which holds the original drive.
  d = std::move(imaging);
  return true;
}

bool choose_partition(volume_state& v, run_options& opt, std::uint64_t& partition_sectors) {
  // Resets the geometry to 512-byte clusters with no partition offset, so the reads of sectors 0
  // and 1 below address the start of the first drive.
  v.partition_offset = 0;
  v.cluster_size = 512;
  v.cluster_count = 2;
  v.cluster_map = nullptr;
  v.span_start = 0;
  v.drives[1].reset();
  crc_init();
  // A partition device has no table, so `partition_sectors` is left as the caller set it.
  if (opt.device_is_partition) return true;

  std::uint8_t table[512];
  read_cluster(v, table, 512, 0);

  // Any index outside 0..3, including -1 when none was given, leads to the table and the prompt.
  if (opt.partition_index < 0 || opt.partition_index > 3) {
    console::err("Partition   Type        Start      Length\n");
    for (int n = 0; n < 4; ++n) {
      const std::uint8_t* e = partition_entry_at(table, n);
      console::err("%d           0x%02x   %10d  %10d\n", n + 1, entry_type(e),
                   static_cast<std::int32_t>(entry_first_sector(e)),
                   static_cast<std::int32_t>(entry_sectors(e)));
    }
    console::err("\nSelect partition: ");
    char answer[10];  // at most 9 characters of the line
    std::int32_t number = 0;
    if (console::read_line(answer, sizeof answer)) {
      discard_rest_of_line(answer);
      number = answer_number(answer);
    }
    // The answer is 1-based; no input, or an answer without a number, gives 0, hence -1, which the
    // check below rejects.
    opt.partition_index = number - 1;
  }

  // Only an entry whose type is the recorder's may be chosen; anything else ends the run.
  if (opt.partition_index < 0 || opt.partition_index > 3 ||
      entry_type(partition_entry_at(table, opt.partition_index)) != partition_entry::recorder_type)
    fatal("Invalid partition selection.\n");

  std::uint8_t signature[512] = {};
  read_cluster(v, signature, 512, 1);  // sector 1 of the first drive, whatever the partition

  const std::uint8_t* entry = partition_entry_at(table, opt.partition_index);
  // The start sector times 512 gives the byte offset; for example, sector 63 gives 32256.
  v.partition_offset = std::uint64_t{entry_first_sector(entry)} * 512;
  partition_sectors = entry_sectors(entry);

  if (has_signature(signature)) {
    if (opt.second_device_name) {
      // The span start is read from the signature only when a second drive is given.
      v.span_start = signature_span_start(signature);
      std::unique_ptr<image::drive> d = image::open_drive(opt.second_device_name);
      if (!d) {
        int error = errno;
        console::err_system("Unable to open secondary drive image file");
        hints::open_failed(opt.second_device_name, error);
        return false;
      }
      // The second drive gets the same layers as the first, in the same order: its mapfile, then
      // the imaging layer as drive 1.
      if (opt.drive_maps[1] && !use_drive_map(d, opt.drive_maps[1])) return false;
      if (opt.image_out && !use_drive_image(d, opt.image_out, 1)) return false;
      v.drives[1] = std::move(d);
      std::uint8_t first[512] = {}, second[512] = {};
      // The two reads take sectors 0 and 1 in turn; the signature is checked in sector 1, as on
      // the first drive.
      v.drives[1]->read(first, 512);
      v.drives[1]->read(second, 512);
      if (!has_signature(second))
        console::err("WARNING: Second drive does not contain a ReplayTV signature!\n");
    } else if (opt.partition_index > 0) {
      console::err(
          "WARNING: ReplayTV drive appears to be part of a multi-drive system\n"
          "         but only the first drive was found!\n"
          "         Only files on the first drive can be extracted.\n");
    }
  }

  if (opt.want_overwrite && opt.partition_index > 0 && v.drives[1])
    console::err(
        "WARNING: Overwriting files on the second partition of multi-drive systems\n"
        "         will only work if the file is entirely on the first drive!!!\n");
  return true;
}
