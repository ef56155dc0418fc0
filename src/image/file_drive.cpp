// The drive kind of files and raw drives: the platform's handles, with a memory view of
// an image file for the scattered small reads, and batches through the platform's
// batched reads.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "image/drive.h"
#include "platform/batch_read.h"
#include "platform/mapped_view.h"
#include "platform/platform.h"

namespace image {

namespace {

class file_drive final : public drive {
 public:
  explicit file_drive(int fd) : fd_(fd) {}
  ~file_drive() override {
    view_.unmap();
    platform::close_handle(fd_);
  }

  std::int64_t size() override { return platform::drive_size(fd_); }
  std::int64_t file_size() override { return platform::regular_file_size(fd_); }
  std::int64_t read_at(std::uint64_t pos, void* buf, std::size_t n) override {
    return platform::read_at(fd_, buf, n, pos);
  }
  std::int64_t read_at_unbuffered(std::uint64_t pos, void* buf, std::size_t n) override {
    return platform::read_at_unbuffered(fd_, buf, n, pos);
  }
  std::int64_t seek(std::uint64_t pos) override { return platform::seek(fd_, pos); }
  std::int64_t position() override { return platform::position(fd_); }
  std::int64_t read(void* buf, std::size_t n) override { return platform::read(fd_, buf, n); }
  void read_batch(std::span<read_request> requests) override {
    batch_.resize(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
      batch_[i] = {fd_, requests[i].pos, requests[i].buf, requests[i].len};
    if (!reader_) reader_ = std::make_unique<platform::batch_reader>();  // only drives that batch
    reader_->read_all(batch_);
    for (std::size_t i = 0; i < requests.size(); ++i) requests[i].result = batch_[i].result;
  }
  std::int64_t write(const void* buf, std::size_t n) override { return platform::write(fd_, buf, n); }
  bool sync() override { return platform::sync(fd_); }

  bool map_view() override {
    unmap_view();
    std::int64_t size = platform::regular_file_size(fd_);
    if (size <= 0 || static_cast<std::uint64_t>(size) > SIZE_MAX) return false;
    if (!view_.map(fd_, 0, static_cast<std::size_t>(size), false)) return false;
    view_size_ = static_cast<std::uint64_t>(size);
    return true;
  }
  void unmap_view() override {
    view_.unmap();
    view_size_ = 0;
    touched_count_ = 0;
  }
  bool view_copy(std::uint64_t pos, void* buf, std::size_t n) override {
    if (view_size_ == 0 || n == 0 || pos > view_size_ || n > view_size_ - pos) return false;
    note_touch(pos, n);
    return view_.copy(buf, pos, n);
  }

  void advise(access how) override {
    // The advice holds until changed: the walk's read-ahead gives it before every batch.
    if (advised_ && *advised_ == how) return;
    advised_ = how;
    switch (how) {
      case access::sequential: platform::advise_sequential(fd_); break;
      case access::random: platform::advise_random(fd_); break;
      case access::normal: platform::advise_normal(fd_); break;
    }
  }
  std::int64_t next_data(std::uint64_t pos) override { return platform::next_data(fd_, pos); }
  int handle() const override { return fd_; }

 private:
  // The stretches of the view touched since the last release: a view of a whole drive
  // would otherwise keep every page it ever touched resident.
  static constexpr std::uint64_t stretch = 2u << 20;
  static constexpr int kept_stretches = 16;  // at most 32 MiB resident
  void note_touch(std::uint64_t pos, std::uint64_t n) {
    for (std::uint64_t s = pos / stretch; s <= (pos + n - 1) / stretch; ++s) {
      if (std::find(touched_, touched_ + touched_count_, s) != touched_ + touched_count_) continue;
      if (touched_count_ == kept_stretches) {
        for (int i = 0; i < touched_count_; ++i) {
          std::uint64_t from = touched_[i] * stretch;
          view_.release(from, static_cast<std::size_t>(std::min(stretch, view_size_ - from)));
        }
        touched_count_ = 0;
      }
      touched_[touched_count_++] = s;
    }
  }

  int fd_;
  platform::mapped_view view_;
  std::uint64_t view_size_ = 0;
  std::uint64_t touched_[kept_stretches];
  int touched_count_ = 0;
  std::unique_ptr<platform::batch_reader> reader_;
  std::vector<platform::read_request> batch_;
  std::optional<access> advised_;  // the last advice given, none at first
};

}  // namespace

std::unique_ptr<drive> file_drive_of(int fd) { return std::make_unique<file_drive>(fd); }

}  // namespace image
