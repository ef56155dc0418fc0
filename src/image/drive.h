// The image layer: one interface for the bytes of a recorder's drive, whatever holds
// them. Kinds behind it: a file or raw drive (file_drive.cpp, on the platform's handles),
// and layers that wrap another drive (a partial image read through its ddrescue mapfile;
// the tests' fault reader). Everything above reads and writes through this interface and
// never sees which kind it has.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace image {

/// Bytes [first, end) of a drive.
using byte_stretch = std::pair<std::uint64_t, std::uint64_t>;

/// One positioned read of a batch.
struct read_request {
  std::uint64_t pos;
  void* buf;
  std::uint32_t len;
  std::int64_t result = -1;  // bytes read (short at the end of the drive) or -1: not read
};

/// How reads are about to move, for the system's read-ahead.
enum class access { normal, sequential, random };

class drive {
 public:
  virtual ~drive() = default;

  /// Bytes the drive holds: the size of a regular file or of a block device; -1 when it
  /// cannot tell (pipes, character devices).
  virtual std::int64_t size() = 0;
  /// The size when the drive is a regular file (an image), -1 otherwise.
  virtual std::int64_t file_size() = 0;

  /// Reads up to n bytes at `pos` without moving the drive's position: bytes read (short
  /// reads happen), 0 at the end of the drive, -1 with errno on failure.
  virtual std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) = 0;
  /// read_at past the system's cache where the drive allows it (at most 64 KiB), so
  /// that a failure is narrowed to the sectors that fail: for the come-back passes of a
  /// rescue. One thread at a time.
  virtual std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) {
    return read_at(pos, buf, n);
  }
  /// Moves the drive's position; the position reached, or -1 with errno. A device may
  /// stay where it is when asked for a position past its end: the caller compares.
  virtual std::int64_t seek(std::uint64_t pos) = 0;
  /// The drive's position, or -1 with errno.
  virtual std::int64_t position() = 0;
  /// Reads at the drive's position and moves it on; as read_at.
  virtual std::int64_t read(void* buf, std::size_t n) = 0;
  /// Performs the requests, in any order, and sets each one's result. -1 means "not
  /// read" (failed, refused, or left for an ordinary read to report); the caller reads
  /// those bytes the ordinary way, which reports what is wrong with them.
  virtual void read_batch(std::span<read_request> requests);

  /// Writes at the drive's position and moves it on: bytes written or -1 with errno.
  virtual std::int64_t write(const void* buf, std::size_t n);
  /// Makes written data durable. False on failure.
  virtual bool sync() { return true; }

  /// Lets later view_copy calls serve bytes from a memory view of the drive, where the
  /// kind keeps one (image files); false when it does not.
  virtual bool map_view() { return false; }
  /// Drops the memory view.
  virtual void unmap_view() {}
  /// Copies n bytes at `pos` out of the memory view: false when there is none, the bytes
  /// lie outside it, or the system could not deliver them. The caller then reads them
  /// the ordinary way, which reports a failure as it always does.
  virtual bool view_copy(std::uint64_t pos, void* buf, std::size_t n) {
    (void)pos, (void)buf, (void)n;
    return false;
  }

  /// Where the drive knows without reading which of its bytes cannot be read (a partial
  /// image knows it from its map): appends the unreadable stretches of [pos, pos + n),
  /// in order, to `out` and returns true. False when only a read can tell.
  virtual bool known_unreadable(std::uint64_t pos, std::uint64_t n, std::vector<byte_stretch>& out) {
    (void)pos, (void)n, (void)out;
    return false;
  }

  /// Tells the system how reads are about to move.
  virtual void advise(access how) { (void)how; }
  /// Start of the next byte at or after pos that may hold data (skips holes of sparse
  /// image files); pos itself when it cannot tell; -1 past the last data.
  virtual std::int64_t next_data(std::uint64_t pos) { return static_cast<std::int64_t>(pos); }

  /// The platform handle whose reads are exactly the drive's, for what only the system
  /// can do with one (splicing to a pipe, windowed memory views); -1 when there is none,
  /// as for every layer: its reads must go through it.
  virtual int handle() const = 0;
};

/// Opens a drive or image read-only (or for reading and writing), in binary mode. Null
/// with errno set on failure.
std::unique_ptr<drive> open_drive(const char* path, bool writable = false);

/// A drive over an open platform handle (taken over: closed with the drive).
std::unique_ptr<drive> file_drive_of(int fd);

/// Test seam: every drive opened from now on is handed, with its path, to `wrap`, which
/// returns the drive to use (a fault reader around it, say). An empty function removes it.
using open_hook = std::function<std::unique_ptr<drive>(const std::string& path, std::unique_ptr<drive>)>;
void set_open_hook(open_hook wrap);

/// A layer around another drive: passes everything on. Kinds that change a few
/// operations derive from it.
class drive_layer : public drive {
 public:
  explicit drive_layer(std::unique_ptr<drive> inner) : inner_(std::move(inner)) {}
  std::int64_t size() override { return inner_->size(); }
  std::int64_t file_size() override { return inner_->file_size(); }
  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    return inner_->read_at(pos, buf, n);
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    return inner_->read_at_unbuffered(pos, buf, n);
  }
  std::int64_t seek(std::uint64_t pos) override { return inner_->seek(pos); }
  std::int64_t position() override { return inner_->position(); }
  std::int64_t read(void* buf, std::size_t n) override { return inner_->read(buf, n); }
  void read_batch(std::span<read_request> requests) override { inner_->read_batch(requests); }
  std::int64_t write(const void* buf, std::size_t n) override { return inner_->write(buf, n); }
  bool sync() override { return inner_->sync(); }
  bool map_view() override { return inner_->map_view(); }
  void unmap_view() override { inner_->unmap_view(); }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    return inner_->view_copy(pos, buf, n);
  }
  bool known_unreadable(std::uint64_t pos, std::uint64_t n, std::vector<byte_stretch>& out) override {
    return inner_->known_unreadable(pos, n, out);
  }
  void advise(access how) override { inner_->advise(how); }
  // A hole of the image under a layer need not read as zeros through it.
  std::int64_t next_data(std::uint64_t pos) override { return static_cast<std::int64_t>(pos); }
  int handle() const override { return -1; }

 protected:
  drive& inner() { return *inner_; }

 private:
  std::unique_ptr<drive> inner_;
};

}  // namespace image
