// Building the mounted tree: the walk's visitor turns entry paths into nodes, and the
// show list adds the by-title names.
#include "mount/tree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "fs/lookup.h"
#include "ops/ops.h"
#include "ops/show_list.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "volume/format.h"

namespace {

constexpr std::size_t max_name = 255;  // bytes in a name on common local file systems

/// Turns the walk's entry paths ("./dir/name") into nodes. Paths are built by the walk
/// from their parent's path, so the parent is always found by the text before the last
/// '/', unless it was left out, and then its entries are too.
class tree_builder : public walk_visitor {
 public:
  tree_builder(const volume_state& v, mount_tree& t) : v_(v), tree_(t) { dirs_.emplace(".", 0); }

  void directory(const char* path) override {
    std::uint32_t parent;
    std::string_view name;
    if (!split(path, parent, name)) return;
    std::int64_t existing = tree_.find(parent, name);
    if (existing >= 0) {
      // extract-all cannot create it and goes on into what is there: a directory gets
      // the entries, a file takes none (their copies fail).
      if (tree_.node(static_cast<std::uint32_t>(existing)).is_dir)
        dirs_.emplace(path, static_cast<std::uint32_t>(existing));
      return;
    }
    dirs_.emplace(path, tree_.add_node(parent, std::string(name), true));
  }

  void file(const walk_entry& e) override {
    const char* path = e.path;
    std::uint32_t parent;
    std::string_view name;
    if (!split(path, parent, name)) return;
    if (tree_.find(parent, name) >= 0) return;  // "already exists.  Skipping."
    std::uint32_t node = tree_.add_node(parent, std::string(name), false);
    file_map& f = tree_.mutable_node(node).file;
    f = map_file(v_, e.extents, e.extent_count, e.length);
    decide_framing(f, path);
  }

 private:
  /// The directory node and the name of `path`'s last component; false when either is
  /// missing (a parent left out, or a name cut away by the path limit).
  bool split(const char* path, std::uint32_t& parent, std::string_view& name) {
    std::string_view p(path);
    std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == p.size()) return false;
    auto it = dirs_.find(std::string(p.substr(0, slash)));
    if (it == dirs_.end()) return false;
    parent = it->second;
    name = p.substr(slash + 1);
    return true;
  }

  const volume_state& v_;
  mount_tree& tree_;
  std::unordered_map<std::string, std::uint32_t> dirs_;  // walk path -> directory node
};

/// `name` with " (k)" put before its extension (the last '.' that is not the first
/// character), cut in front of that so the whole stays within max_name bytes.
std::string numbered(const std::string& name, int k) {
  std::size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string::npos) dot = name.size();
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  std::string mark = " (" + std::to_string(k) + ")";
  std::size_t room = max_name - ext.size() - mark.size();
  if (stem.size() > room) stem.resize(room);
  return stem + mark + ext;
}

}  // namespace

bool is_refused(unsigned char c) {
  return c < 32 || c == 127 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
         c == '"' || c == '<' || c == '>' || c == '|';
}

mount_tree::mount_tree() {
  nodes_.emplace_back();
  nodes_[0].is_dir = true;
}

std::int64_t mount_tree::find(std::uint32_t dir, std::string_view name) const {
  const std::vector<dir_entry>& e = nodes_[dir].entries;
  if (sorted_) {
    auto it = std::lower_bound(e.begin(), e.end(), name,
                               [](const dir_entry& d, std::string_view n) { return d.name < n; });
    if (it == e.end() || it->name != name) return -1;
    return it->node;
  }
  for (const dir_entry& d : e)
    if (d.name == name) return std::int64_t{d.node};
  return -1;
}

std::int64_t mount_tree::find_path(std::string_view path) const {
  std::int64_t cur = 0;
  while (!path.empty() && cur >= 0) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty()) continue;
    if (!nodes_[static_cast<std::uint32_t>(cur)].is_dir) return -1;
    cur = find(static_cast<std::uint32_t>(cur), part);
  }
  return cur;
}

std::uint32_t mount_tree::add_node(std::uint32_t parent, const std::string& name, bool is_dir) {
  auto i = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_.back().is_dir = is_dir;
  nodes_.back().parent = parent;
  nodes_[parent].entries.push_back({name, i});
  sorted_ = false;
  return i;
}

void mount_tree::add_recorder_tree(volume_state& v, const inode& root,
                                   std::uint64_t root_cluster) {
  tree_builder b(v, *this);
  walk_directory(v, root, ".", root_cluster, text_report(), b);
}

std::uint32_t mount_tree::add_show_directory(const std::string& name) {
  std::string n = name;
  for (int k = 1; find(0, n) >= 0; ++k) n = k == 1 ? name + " (titles)" : numbered(name + " (titles)", k);
  return add_node(0, n, true);
}

std::string mount_tree::add_link(std::uint32_t dir, const std::string& wanted,
                                 std::uint32_t target) {
  std::string n = wanted;
  for (int k = 2; find(dir, n) >= 0; ++k) n = numbered(wanted, k);
  nodes_[dir].entries.push_back({n, target});
  ++nodes_[target].links;
  sorted_ = false;
  return n;
}

void mount_tree::finish() {
  for (tree_node& n : nodes_) {
    if (!n.is_dir) continue;
    std::sort(n.entries.begin(), n.entries.end(),
              [](const dir_entry& a, const dir_entry& b) { return a.name < b.name; });
    n.links = 2;
    for (const dir_entry& e : n.entries)
      if (nodes_[e.node].is_dir) ++n.links;
  }
  sorted_ = true;
}

std::string show_file_name(std::string_view title, std::int64_t recorded_time) {
  char when[32] = "(unknown time)";
  std::time_t t = static_cast<std::time_t>(recorded_time);
  std::tm local{};
  if (localtime_r(&t, &local) && local.tm_year + 1900 >= 0 && local.tm_year + 1900 <= 9999)
    std::snprintf(when, sizeof when, "(%04d-%02d-%02d %02d.%02d)", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  std::string tail = std::string(" ") + when + ".mpg";
  std::string name(title.empty() ? std::string_view("Untitled") : title);
  for (char& c : name)
    if (is_refused(static_cast<unsigned char>(c))) c = '_';
  if (name.size() > max_name - tail.size()) name.resize(max_name - tail.size());
  return name + tail;
}

std::unordered_map<std::string, std::uint32_t> recordings_by_name(const mount_tree& tree,
                                                                  std::int64_t skip) {
  // The video directory first, then the first of each name met anywhere in the tree.
  std::unordered_map<std::string, std::uint32_t> by_name;
  std::vector<std::uint32_t> todo{0};
  std::int64_t video = tree.find(0, "video");
  if (video >= 0 && tree.node(static_cast<std::uint32_t>(video)).is_dir)
    todo.insert(todo.begin(), static_cast<std::uint32_t>(video));
  for (std::size_t i = 0; i < todo.size(); ++i) {
    for (const dir_entry& e : tree.node(todo[i]).entries) {
      if (e.node == skip) continue;
      if (tree.node(e.node).is_dir)
        todo.push_back(e.node);
      else
        by_name.emplace(e.name, e.node);
    }
  }
  return by_name;
}

void add_shows(const volume_state& v, mount_tree& tree, const inode& root) {
  std::uint32_t dir = tree.add_show_directory("shows");
  std::uint64_t list = find_path(v, root, show_list_path);
  if (list == 0) return;
  std::unordered_map<std::string, std::uint32_t> by_name = recordings_by_name(tree, dir);

  try {
    for_each_listed_show(v, list, [&](const std::uint8_t* r) {
      char file[32];
      std::snprintf(file, sizeof file, "%d.mpg", show_file_number(r));
      show_text title = show_title(r);
      std::string_view text(reinterpret_cast<const char*>(r + title.offset), title.length);
      auto it = by_name.find(file);
      if (it == by_name.end()) {
        console::err("No recording %s for the show \"%.*s\"; not in shows/\n", file,
                     static_cast<int>(text.size()), text.data());
        return;
      }
      std::int64_t when = show_recorded_time(r);
      tree_node& target = tree.mutable_node(it->second);
      if (target.links == 1) target.time = when;  // the first record that names it
      tree.add_link(dir, show_file_name(text, when), it->second);
    });
  } catch (const fatal_exit&) {
    // The message is out; the shows found so far stay, and the tree is mounted anyway.
  }
}
