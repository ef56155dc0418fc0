// Checked seeks and cluster reads.
#include "volume/volume.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/batch_read.h"
#include "platform/fatal.h"
#include "platform/mapped_view.h"
#include "platform/platform.h"

namespace {

/// Copies count bytes at `at` from the drive's memory view; false when it cannot serve them.
bool read_from_view(std::uint8_t* buf, std::uint64_t count, drive_pos at) {
  // A zero count is refused before view_copy is asked, so an empty read never counts as served
  // from the view. The count is narrowed to size_t for the copy.
  return count > 0 && at.d->view_copy(at.offset, buf, static_cast<std::size_t>(count));
}

/// The read-ahead store: 1024 bytes per cluster in slots of chunks that never move.
struct read_ahead_store {
  explicit read_ahead_store(const volume_state& v) : of(&v) {}
  const volume_state* of;  // the volume whose clusters it holds

  // The capacity is counted in slots, not bytes: 16384 slots of 1024 bytes give the 16 MiB. room()
  // counts against this number.
  static constexpr std::uint32_t capacity = 16384;  // 16 MiB
  // Each chunk is one allocation of 256 × 1024 bytes. Chunks are only ever appended, so a slot's
  // address stays fixed for the life of the store.
  static constexpr std::uint32_t chunk_slots = 256;
  // A pair becomes one request only when the inode's first byte and the duplicate's last byte lie
  // within this many bytes. Otherwise it takes two 1024-byte requests.
  static constexpr std::uint64_t max_pair_span = 16384;  // one request up to this

  // Maps a cluster number to its slot. A cluster is held at most once, because put ignores a
  // cluster that is already present.
  std::unordered_map<std::uint64_t, std::uint32_t> slot_of;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks;
  // Holds the tag of each slot, indexed by slot number. put grows it a whole chunk at a time, so
  // it covers every slot made.
  std::vector<int> tag_of;
  std::vector<std::uint32_t> held_by_tag;  // tags are small: the walk's depth
  // Returns the slot count of a tag, growing the table on a tag's first use. Callers pass only
  // non-negative tags: put takes them from read_ahead_inode_pairs, which refuses negatives, and
  // forget_read_ahead checks before calling.
  std::uint32_t& held(int tag) {
    std::size_t t = static_cast<std::size_t>(tag);
    if (t >= held_by_tag.size()) held_by_tag.resize(t + 1);
    return held_by_tag[t];
  }
  // Slots released by drop. They are reused last-in first-out, before any fresh slot is made.
  std::vector<std::uint32_t> free_slots;
  // Counts slots ever taken fresh; it only rises.
  std::uint32_t slots_made = 0;
  // One buffer that every request of a batch reads into. It is resized on each call, so its bytes
  // last only until the next batch.
  std::vector<std::uint8_t> scratch;
  std::vector<image::read_request> requests;
  // Runs parallel to requests. batch and batch_index hold one drive's share of the requests and
  // each entry's index in requests.
  std::vector<image::drive*> request_drive;  // the drive of each request
  std::vector<image::read_request> batch;
  std::vector<std::size_t> batch_index;

  /// Hands every request to its drive, one batch per drive.
  void read_requests() {
    // Drives are walked in array order, so drive 0's batch is issued before drive 1's. Within a
    // batch, requests keep their plan order, and each result is copied back through batch_index.
    for (auto& d : of->drives) {
      if (!d) continue;
      batch.clear();
      batch_index.clear();
      for (std::size_t i = 0; i < requests.size(); ++i) {
        if (request_drive[i] != d.get()) continue;
        batch.push_back(requests[i]);
        batch_index.push_back(i);
      }
      // A drive with no requests is skipped, so read_batch never gets an empty batch.
      if (batch.empty()) continue;
      d->read_batch(batch);
      for (std::size_t k = 0; k < batch.size(); ++k) requests[batch_index[k]].result = batch[k].result;
    }
  }

  // For example, slot 300 lies in chunk 1 (300 / 256) at byte 44 × 1024 = 45056.
  std::uint8_t* slot_bytes(std::uint32_t s) {
    return chunks[s / chunk_slots].get() + std::size_t{s % chunk_slots} * 1024;
  }
  // Unmade slots plus freed ones. With 1000 made and 10 freed: 16384 − 1000 + 10 = 15394.
  std::uint32_t room() const {
    return capacity - slots_made + static_cast<std::uint32_t>(free_slots.size());
  }
  // Keeps the first copy of a cluster. A duplicate or a full store leaves everything as it was, so
  // a skipped cluster shows only as a failed lookup. Exactly 1024 bytes are taken from `bytes`.
  void put(std::uint64_t cluster, const std::uint8_t* bytes, int tag) {
    if (slot_of.count(cluster) || room() == 0) return;
    std::uint32_t s;
    if (!free_slots.empty()) {
      s = free_slots.back();
      free_slots.pop_back();
    } else {
      // A fresh slot past the last chunk allocates a new chunk and widens tag_of to cover it.
      // Chunks are released only when the whole store is destroyed.
      s = slots_made++;
      if (s / chunk_slots >= chunks.size()) {
        chunks.emplace_back(new std::uint8_t[std::size_t{chunk_slots} * 1024]);
        tag_of.resize(chunks.size() * chunk_slots);
      }
    }
    std::memcpy(slot_bytes(s), bytes, 1024);
    tag_of[s] = tag;
    ++held(tag);
    slot_of.emplace(cluster, s);
  }
  // Ignores a cluster that is not held. Only the map entry goes: the slot's bytes stay in place
  // until put reuses the slot.
  void drop(std::uint64_t cluster) {
    auto it = slot_of.find(cluster);
    if (it == slot_of.end()) return;
    free_slots.push_back(it->second);
    --held(tag_of[it->second]);
    slot_of.erase(it);
  }
};
// One store for the whole process. Only a scope created while none exists makes it, and it serves
// a single volume at a time.
std::unique_ptr<read_ahead_store> store;

/// The store when it holds clusters of `v`, or null.
read_ahead_store* store_of(const volume_state& v) {
  // Compares the volume's address, so a store made for one volume_state is invisible to reads of
  // any other.
  return store && store->of == &v ? store.get() : nullptr;
}

/// Copies count (at most 1024) bytes at `cluster` of `v` from the read-ahead store.
bool read_from_store(const volume_state& v, std::uint8_t* buf, std::uint64_t count,
                     std::uint64_t cluster) {
  // A slot holds 1024 bytes, so larger counts and zero counts are refused and go to the drive
  // instead.
  if (!store_of(v) || count == 0 || count > 1024) return false;
  auto it = store->slot_of.find(cluster);
  if (it == store->slot_of.end()) return false;
  std::memcpy(buf, store->slot_bytes(it->second), static_cast<std::size_t>(count));
  return true;
}

// Sets an access hint on each present drive. Batches set random; the owning scope sets normal
// again when it ends.
void advise_drives(const volume_state& v, image::access how) {
  for (auto& d : v.drives)
    if (d) d->advise(how);
}

}  // namespace

// A scope created while a store exists stays a non-owner. Nested scopes therefore share the outer
// store, and only the outer scope tears it down.
inode_read_ahead::inode_read_ahead(const volume_state& v) : v_(v) {
  if (store) return;
  // Only drives with a size take positioned reads; pipes and the like keep plain reads.
  if (!v.drives[0] || v.drives[0]->size() < 0) return;
  // A missing second drive does not block the store; only a present one of unknown size does.
  if (v.drives[1] && v.drives[1]->size() < 0) return;
  store = std::make_unique<read_ahead_store>(v);
  owner_ = true;
}

// Only the owner resets the store. The advice goes back to normal after the stored bytes are gone.
inode_read_ahead::~inode_read_ahead() {
  if (!owner_) return;
  store.reset();
  advise_drives(v_, image::access::normal);
}

bool read_ahead_inode_pairs(const volume_state& v, const std::uint64_t* clusters, std::size_t n,
                            int tag) {
  // Tags index held_by_tag, so negative ones are refused.
  if (!store_of(v) || tag < 0) return false;
  read_ahead_store& st = *store;
  struct planned {
    std::uint64_t cluster;
    std::size_t first, second;  // requests holding the inode and the duplicate
    std::uint64_t second_at;    // offset of the duplicate within its request
  };
  std::vector<planned> plan;
  st.requests.clear();
  st.request_drive.clear();
  std::uint64_t scratch_bytes = 0;
  // Local count of free slots, reserving two per planned pair, so put never runs out partway
  // through a plan. A pair with one half already stored still reserves two.
  std::uint32_t room = st.room();
  bool all = true;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t c = clusters[i];
    if (c >= v.cluster_count) continue;  // the pair's second half would be past the limit
    // A pair held whole already is skipped without reserving room.
    if (st.slot_of.count(c) && st.slot_of.count(c + 1)) continue;
    // When room runs out, the rest of the list is left unread and false is returned. Pairs planned
    // so far are still read and stored.
    if (room < 2) {
      all = false;
      break;
    }
    room -= 2;
    drive_pos a = locate(v, cluster_position(v, c));
    drive_pos b = locate(v, cluster_position(v, c + 1));
    planned p{c, st.requests.size(), 0, 0};
    // For example, an inode at 8192 and its duplicate at 9216 on one drive give len 9216 − 8192 +
    // 1024 = 2048 and second_at 1024. A duplicate 20000 bytes on exceeds 16384 − 1024 and takes
    // two requests.
    if (a.d == b.d && b.offset >= a.offset && b.offset - a.offset <= read_ahead_store::max_pair_span - 1024) {
      std::uint64_t len = b.offset - a.offset + 1024;
      st.requests.push_back({a.offset, nullptr, static_cast<std::uint32_t>(len)});
      st.request_drive.push_back(a.d);
      p.second = p.first;
      p.second_at = b.offset - a.offset;
      scratch_bytes += len;
    } else {
      st.requests.push_back({a.offset, nullptr, 1024});
      st.requests.push_back({b.offset, nullptr, 1024});
      st.request_drive.push_back(a.d);
      st.request_drive.push_back(b.d);
      p.second = p.first + 1;
      scratch_bytes += 2048;
    }
    plan.push_back(p);
  }
  // With nothing planned no read is issued, but the result still tells whether room ran out.
  if (plan.empty()) return all;
  // Requests are laid end to end in scratch in request order, and where[i] is request i's start.
  // Buffers are pointed at only after the resize, which may move scratch.
  st.scratch.resize(static_cast<std::size_t>(scratch_bytes));
  std::uint64_t at = 0;
  std::vector<std::uint64_t> where(st.requests.size());
  for (std::size_t i = 0; i < st.requests.size(); ++i) {
    where[i] = at;
    st.requests[i].buf = st.scratch.data() + at;
    at += st.requests[i].len;
  }
  advise_drives(v, image::access::random);
  st.read_requests();
  // Only a read that returned exactly len bytes counts.
  auto complete = [&](std::size_t r) {
    return st.requests[r].result == static_cast<std::int64_t>(st.requests[r].len);
  };
  // When a pair shares one request, both halves depend on that one result, so either both are
  // stored or neither is.
  for (const planned& p : plan) {
    if (complete(p.first)) st.put(p.cluster, st.scratch.data() + where[p.first], tag);
    if (complete(p.second))
      st.put(p.cluster + 1, st.scratch.data() + where[p.second] + p.second_at, tag);
  }
  return all;
}

// A pair takes two slots, so the count is halved, rounding down: 15395 free slots take 7697 pairs.
std::size_t read_ahead_room(const volume_state& v) {
  return store_of(v) ? store->room() / 2 : 0;
}

// The pointer stays valid while the store lives, but its bytes may change once the cluster is
// dropped and its slot reused.
const std::uint8_t* read_ahead_bytes(const volume_state& v, std::uint64_t cluster) {
  if (!store_of(v)) return nullptr;
  auto it = store->slot_of.find(cluster);
  return it == store->slot_of.end() ? nullptr : store->slot_bytes(it->second);
}

// No volume is checked: the drop acts on whichever volume the store holds.
void forget_inode_pair(std::uint64_t cluster) {
  if (!store) return;
  store->drop(cluster);
  store->drop(cluster + 1);
}

// held() makes the call cheap when the tag holds nothing; otherwise the whole map is scanned.
// Clusters are collected first, because drop erases from slot_of while the loop would still be
// walking it.
void forget_read_ahead(int tag) {
  if (!store || tag < 0 || store->held(tag) == 0) return;
  std::vector<std::uint64_t> gone;
  for (const auto& [cluster, slot] : store->slot_of)
    if (store->tag_of[slot] == tag) gone.push_back(cluster);
  for (std::uint64_t c : gone) store->drop(c);
}

void map_drives(volume_state& v) {
  for (auto& d : v.drives)
    if (d) d->map_view();
}

void unmap_drives(volume_state& v) {
  for (auto& d : v.drives)
    if (d) d->unmap_view();
}

// A partial cluster at the end counts. For example, 10240 bytes held with a partition offset of
// 1024 and clusters of 4096 leave 9216 bytes: 2 full clusters plus a part, so 3.
std::uint64_t clusters_on_drives(const volume_state& v) {
  std::optional<std::uint64_t> held =
      volume_bytes_held(v.drives[0] ? v.drives[0]->size() : -1,
                        v.drives[1] ? v.drives[1]->size() : -1, v.span_start);
  if (!held) return UINT64_MAX;
  std::uint64_t end = *held;
  if (end <= v.partition_offset) return 0;
  // With a cluster size of 0, every cluster maps to the partition's start, so exactly one cluster
  // is counted.
  if (v.cluster_size == 0) return 1;
  std::uint64_t bytes = end - v.partition_offset;
  return bytes / v.cluster_size + (bytes % v.cluster_size != 0);
}

// A result of -1 goes to fatal_system. Any other position than the one asked for, such as a device
// stopping at its end, is fatal with both values shown.
std::uint64_t seek_to(image::drive& d, std::uint64_t position) {
  std::int64_t reached = d.seek(position);
  if (reached == -1) fatal_system("File seek error");
  if (static_cast<std::uint64_t>(reached) != position)
    fatal("File seek error: wanted %" PRIu64 " got %" PRIu64 "\n", position,
          static_cast<std::uint64_t>(reached));
  return position;
}

namespace {

/// read_cluster; with `checked`, a read error returns false instead of failing fatally.
bool read_cluster_as(const volume_state& v, std::uint8_t* buf, std::uint64_t count,
                     std::uint64_t cluster, bool checked) {
  // A cluster equal to the limit passes; only a greater one fails.
  if (cluster > v.cluster_count)
    fatal("Tried to read cluster %" PRIu64 ", but the limit is %" PRIu64 "\n", cluster,
          v.cluster_count);
  // The sources are tried in order: store, then view, then seek and read.
  if (read_from_store(v, buf, count, cluster)) return true;
  drive_pos at = locate(v, cluster_position(v, cluster));
  // A view holds only bytes of a regular file, where every position can be reached.
  if (count > 0 && read_from_view(buf, count, at)) return true;
  // Devices refuse positions past their end, or stay where they are: the seek tells.
  seek_to(*at.d, at.offset);
  // A zero read is fatal even when checked. A negative read returns false only in checked mode.
  for (std::uint64_t got = 0; got < count;) {  // short reads are accepted
    std::int64_t n = at.d->read(buf + got, count - got);
    if (n == 0) fatal("EOF reading cluster %" PRIu64 "\n", cluster);
    if (n < 0 && checked) return false;
    if (n < 0) fatal_system("Cluster read error");
    got += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

void read_cluster(const volume_state& v, std::uint8_t* buf, std::uint64_t count,
                  std::uint64_t cluster) {
  read_cluster_as(v, buf, count, cluster, false);
}

bool read_cluster_checked(const volume_state& v, std::uint8_t* buf, std::uint64_t count,
                          std::uint64_t cluster) {
  return read_cluster_as(v, buf, count, cluster, true);
}

std::uint8_t read_cluster_first_byte(const volume_state& v, std::uint64_t count,
                                     std::uint64_t cluster) {
  // The fast paths need a cluster within the limit and a nonzero count. The store is consulted
  // only for counts up to 1024, the size of a slot.
  if (cluster <= v.cluster_count && count > 0) {
    if (const std::uint8_t* p = count <= 1024 ? read_ahead_bytes(v, cluster) : nullptr) return p[0];
    drive_pos at = locate(v, cluster_position(v, cluster));
    // Both ends are copied as one touch of the range: it is they that the view must hold.
    std::uint8_t first, last;
    if (at.d->view_copy(at.offset, &first, 1) && at.d->view_copy(at.offset + count - 1, &last, 1))
      return first;
  }
  // Any fallback lands here, so count must not exceed 4096. read_cluster repeats the bound test
  // and reports every failure itself.
  std::uint8_t buf[4096];
  read_cluster(v, buf, count, cluster);
  return buf[0];
}

void read_inode_prefix(const volume_state& v, std::uint8_t* buf, std::uint64_t used,
                       std::uint64_t cluster) {
  // The fast paths need 1 ≤ used ≤ 1024. The view path also copies byte 1023, so a range the view
  // cannot wholly hold falls back as a full read would.
  if (cluster <= v.cluster_count && used > 0 && used <= 1024) {
    if (read_from_store(v, buf, used, cluster)) return;
    drive_pos at = locate(v, cluster_position(v, cluster));
    std::uint8_t last;
    if (at.d->view_copy(at.offset, buf, static_cast<std::size_t>(used)) &&
        at.d->view_copy(at.offset + 1023, &last, 1))
      return;
  }
  // The fallback reads all 1024 bytes, so buf must hold 1024 even when used is smaller.
  read_cluster(v, buf, 1024, cluster);
}
