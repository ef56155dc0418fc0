// Following one chain of a directory's 73: the clusters from the bucket's head on, to a
// chain end, stopping before the first cluster the chain has passed already.
#pragma once
#include <cstdint>
#include <unordered_set>

#include "fs/inode.h"

/// A loop guard and a position in one chain. Usage:
///   for (chain_cursor c(dir, i); std::uint64_t cur = c.next(); c.follow(entry)) { ... }
class chain_cursor {
 public:
  chain_cursor(const inode& dir, int i) : next_(bucket(dir, i)) {}

  /// The cluster to read next; 0 at a chain end or where the chain comes back to a
  /// cluster it has passed (a damaged chain must not be read forever).
  std::uint64_t next() {
    if (is_chain_end(next_) || !passed_.insert(next_).second) return 0;
    return next_;
  }
  /// The entry just read at next(): the chain goes on where it points.
  void follow(const inode& entry) { next_ = chain_next(entry); }

 private:
  std::uint64_t next_;
  std::unordered_set<std::uint64_t> passed_;
};
