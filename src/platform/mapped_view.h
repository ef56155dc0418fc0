// Read-only memory views of parts of a regular file, for scans that look at a small
// part of every block of a large image: only the bytes touched are brought in, instead
// of copying everything through a read buffer. A byte of a view that the system cannot
// deliver (I/O error, file cut short meanwhile) is reported, not fatal, so the caller
// can read it the ordinary way and report that failure as it always does.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

class mapped_view {
 public:
  mapped_view() = default;
  ~mapped_view() { unmap(); }
  mapped_view(const mapped_view&) = delete;
  mapped_view& operator=(const mapped_view&) = delete;

  /// Maps bytes [pos, pos + n) of the regular file `fd`, which must lie inside the
  /// file. False (and nothing mapped) when the system cannot map them. `populate`
  /// brings the whole range in at once; without it pages come in as they are touched.
  bool map(int fd, std::uint64_t pos, std::size_t n, bool populate = true);
  void unmap();
  /// Address of byte `pos` of the file, which must lie inside the view.
  const std::uint8_t* at(std::uint64_t pos) const { return base_ + (pos - start_); }
  /// Copies the n bytes at file position `pos` (inside the view) to `dst`. False when the
  /// system could not deliver them, as a failed read of those bytes.
  bool copy(void* dst, std::uint64_t pos, std::size_t n) const;
  /// Lets the system take back the memory of the view's pages in [pos, pos + n): they
  /// stay readable, and come back (from the cache or the drive) when touched again.
  void release(std::uint64_t pos, std::size_t n) const;

 private:
  void* region_ = nullptr;
  std::size_t region_size_ = 0;
  const std::uint8_t* base_ = nullptr;
  std::uint64_t start_ = 0;
};

/// Copies n bytes out of a view. False when the system could not deliver them.
bool copy_from_view(void* dst, const std::uint8_t* src, std::size_t n);

}  // namespace platform
