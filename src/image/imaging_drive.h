// Imaging while reading: a layer that copies every byte read from its drive into a
// local image file and keeps ddrescue's map of what the image holds. A run through it
// leaves an image of exactly what the run needed, which ddrescue then continues with
// the same map; a later run through it reads again only what the map does not call
// finished.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "image/ddrescue_map.h"
#include "image/drive.h"

namespace image {

class imaging_drive final : public drive_layer {
 public:
  /// Copies into the open local file `image_fd` (closed with the layer), whose map
  /// is `known` (finished bytes are read from the image; failed ones are tried again).
  /// `known` may be empty: nothing finished yet. `size` is the drive's size.
  imaging_drive(std::unique_ptr<drive> source, int image_fd, std::uint64_t size,
                const ddrescue_map& known);
  ~imaging_drive() override;
  /// Makes what was copied durable. False on failure.
  bool sync() override;

  /// Reads from the image what the map calls finished and from the drive the rest,
  /// copying what arrives into the image. A request that fails is read again sector by
  /// sector, so the map marks exactly the sectors that fail ('-'); the request still
  /// fails (-1, EIO), as the drive's own read did.
  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override;
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    return read_at(pos, buf, n);
  }
  std::int64_t read(void* buf, std::size_t n) override;
  /// The requests one by one through read_at, in order of position: a drive's head then
  /// sweeps once across them instead of going where the batch's order sends it.
  void read_batch(std::span<read_request> requests) override;
  // Every byte must pass through the copy: no memory views.
  bool map_view() override { return false; }
  bool view_copy(std::uint64_t, void*, std::size_t) override { return false; }
  std::int64_t write(const void*, std::size_t) override;

  /// The map of the image: blocks from 0 to the drive's size, '+' copied, '-' failed,
  /// '?' not read.
  std::vector<map_block> blocks() const;
  /// Writes the map as a ddrescue mapfile at `path` (drive `drive`, 0 or 1, named in its
  /// header), replacing the file in one step. False with errno when it cannot.
  bool save_map(const std::string& path, int drive) const;
  /// Bytes copied from the drive by this run, and sectors that failed.
  std::uint64_t bytes_copied() const { return copied_; }
  std::uint64_t bytes_failed() const;
  /// False after a write into the image failed (errno kept in write_error()).
  bool image_ok() const { return write_error_ == 0; }
  int write_error() const { return write_error_; }

 private:
  /// Marks [pos, pos + n) with `status`.
  void mark(std::uint64_t pos, std::uint64_t n, char status);
  /// Makes `at` the start of a block.
  void split(std::uint64_t at);
  /// Bytes from `pos` that share the status of byte `pos`, and that status.
  std::uint64_t run_at(std::uint64_t pos, char& status) const;
  /// Reads [pos, pos + n) (none of it finished) from the drive, copies and marks it.
  /// Bytes read (fewer at the drive's end), or -1 when a sector failed.
  std::int64_t read_from_drive(std::uint64_t pos, std::uint8_t* buf, std::uint64_t n);
  void copy_into_image(std::uint64_t pos, const std::uint8_t* buf, std::uint64_t n);

  int image_fd_;
  std::uint64_t size_;
  struct span {
    std::uint64_t end;
    char status;
  };
  std::map<std::uint64_t, span> map_;  // by start; contiguous from 0 to size_
  std::uint64_t copied_ = 0;
  std::vector<std::uint8_t> scratch_;
  int write_error_ = 0;
};

/// The names of the files of an image made through imaging_drive for drive `drive` (0
/// or 1) of a set, from the name given for the first drive's image: the image, its
/// mapfile, and the ddrescue domain mapfiles of the recordings and of every file.
struct image_names {
  std::string image, map, recordings, files;
};
image_names image_names_of(const std::string& out, int drive);

}  // namespace image
