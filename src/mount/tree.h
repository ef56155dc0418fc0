// The mounted tree: the recorder's directories and files under the local names that
// extract-all gives them, and the shows directory that names recordings by title.
// Built once before mounting and never changed, so any thread may read it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fs/inode.h"
#include "mount/file_map.h"
#include "volume/volume.h"

/// Time given to entries that no show record dates: 1970-01-01 00:00:00 UTC.
constexpr std::int64_t undated = 0;

struct dir_entry {
  std::string name;
  std::uint32_t node;
};

struct tree_node {
  bool is_dir = false;
  std::uint32_t parent = 0;         // the root is its own parent
  std::vector<dir_entry> entries;   // directories: sorted by name
  file_map file;                    // files
  std::int64_t time = undated;
  std::uint32_t links = 1;          // names that lead to it
};

class mount_tree {
 public:
  /// An empty root directory (node 0).
  mount_tree();

  std::size_t size() const { return nodes_.size(); }
  const tree_node& node(std::uint32_t i) const { return nodes_[i]; }
  /// The node that `name` names in directory `dir`, or -1.
  std::int64_t find(std::uint32_t dir, std::string_view name) const;
  /// The node at a path of local names separated by '/' ("" is the root), or -1.
  std::int64_t find_path(std::string_view path) const;

  /// The recorder's tree of `v` below `root`, walked as extract-all walks it: same checks,
  /// same reports on the error stream, same local names. A name taken already is left
  /// to its first owner, as extract-all skips an existing file (a directory met again
  /// gets the later entries too). Fails fatally only where the walk does.
  /// The files' pieces point at the drives of `v`, which must outlive the tree's reads.
  void add_recorder_tree(volume_state& v, const inode& root, std::uint64_t root_cluster);

  /// Adds directory `name` below the root, named as it is or, when the recorder has
  /// an entry of that name, with " (titles)" behind it; its node.
  std::uint32_t add_show_directory(const std::string& name);
  /// Links file `target` into directory `dir` as `wanted` made distinct from the names
  /// there (" (2)", " (3)" ... before the extension). The name used.
  std::string add_link(std::uint32_t dir, const std::string& wanted, std::uint32_t target);

  /// Sorts every directory's entries by name; call once when building is done.
  void finish();

  // Used while building; node indices stay valid.
  std::uint32_t add_node(std::uint32_t parent, const std::string& name, bool is_dir);
  tree_node& mutable_node(std::uint32_t i) { return nodes_[i]; }

 private:
  std::vector<tree_node> nodes_;
  bool sorted_ = false;
};

/// A file name for a show: "<title> (<YYYY-MM-DD HH.MM>).mpg", local time as -d prints
/// it, or "(unknown time)" when the time cannot be converted. Characters that local
/// file systems refuse (control characters, / \ : * ? " < > |) become "_", an empty
/// title becomes "Untitled", and a long title is cut so the name fits 255 bytes. Pure.
std::string show_file_name(std::string_view title, std::int64_t recorded_time);

/// True for a byte that local file systems refuse in a name (Windows' list, and
/// control characters): show names turn each into "_". Pure.
bool is_refused(unsigned char c);

/// Every file of the tree by name, as the shows directory finds a show's recording: a
/// name in the recorder's video directory first, else the first file of that name met
/// anywhere, leaving out what lies below node `skip` (-1: nothing). Pure.
std::unordered_map<std::string, std::uint32_t> recordings_by_name(const mount_tree& tree,
                                                                  std::int64_t skip = -1);

/// Adds the shows directory: one entry per record -d prints, named by show_file_name,
/// opening the recording its file number names ("%d.mpg" in the recorder's video
/// directory, else the first file of that name in the tree), dated by the record.
/// Records whose recording is missing are reported on the error stream and left out.
/// No show list gives an empty directory. The list is read from `v`. Fails fatally only
/// where -d does.
void add_shows(const volume_state& v, mount_tree& tree, const inode& root);
