// JSON Lines on the standard output: one object per listed file, show, unlinked inode
// and reported problem, and a summary object when the run completes. The schema is in
// the README. Text that is not valid UTF-8 keeps its exact bytes in a parallel field.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "ops/damage.h"
#include "ops/report.h"
#include "ops/vocabulary.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

using json = nlohmann::ordered_json;  // keys in the order written

/// Standard base64 (RFC 4648, with padding) of `s`.
std::string base64(const std::string& s) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((s.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= s.size(); i += 3) {
    auto v = static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]) << 16 |
                                        static_cast<unsigned char>(s[i + 1]) << 8 |
                                        static_cast<unsigned char>(s[i + 2]));
    for (int shift : {18, 12, 6, 0}) out += digits[(v >> shift) & 63];
  }
  std::size_t rest = s.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]) << 16);
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1]) << 8);
  out += digits[(v >> 18) & 63];
  out += digits[(v >> 12) & 63];
  out += rest == 2 ? digits[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

/// True when the JSON library takes `s` as UTF-8 without replacing anything.
bool is_utf8(const std::string& s) {
  try {
    (void)json(s).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

/// Sets `key` to the text; when it is not valid UTF-8, the text shows U+FFFD for each
/// invalid sequence and `key`_b64 holds the exact bytes.
void put_text(json& j, const char* key, const char* p, std::size_t n) {
  std::string s(p, n);
  bool exact = is_utf8(s);
  j[key] = s;
  if (!exact) j[std::string(key) + "_b64"] = base64(s);
}
void put_text(json& j, const char* key, const char* p) {
  put_text(j, key, p, std::char_traits<char>::length(p));
}


class json_writer final : public report_writer {
 public:
  void file(const listed_file& f) override {
    json j = {{"type", "file"}};
    put_text(j, "path", f.path);
    j["size"] = f.length;
    j["cluster"] = f.cluster;
    std::uint64_t clusters = 0;
    json extents = extent_array(f.extents, f.extent_count, clusters);
    j["clusters"] = clusters;
    j["extent_count"] = f.extent_count;
    j["extents"] = std::move(extents);
    ++files_;
    bytes_ += f.length;
    emit(j);
  }

  void show(const show_entry& s) override {
    json j = {{"type", "show"}, {"file", std::to_string(s.file_number) + ".mpg"},
              {"file_number", s.file_number}};
    put_text(j, "title", s.title, static_cast<std::size_t>(s.title_length));
    put_text(j, "description", s.description, static_cast<std::size_t>(s.description_length));
    put_text(j, "source_name", s.source_name, static_cast<std::size_t>(s.source_name_length));
    put_text(j, "source_detail", s.source_detail,
             static_cast<std::size_t>(s.source_detail_length));
    j["recorded_time"] = s.recorded_time;
    j["recorded"] = iso8601_utc(s.recorded_time);
    char when[32];
    if (platform::local_time_text(s.recorded_time, when))
      j["recorded_local"] = when;
    else
      j["recorded_local"] = nullptr;
    j["duration_seconds"] = s.duration;
    j["minutes"] = show_minutes(s.duration);
    j["quality_code"] = s.quality;
    j["quality"] = quality_name(s.quality);
    j["show_type_code"] = s.show_type;
    j["show_type"] = show_type_name(s.show_type);
    ++shows_;
    emit(j);
  }

  void unlinked_scan() override {}

  void unlinked(std::uint64_t cluster, const inode& n) override {
    json j = {{"type", "unlinked"}, {"cluster", cluster}, {"endptr", endptr(n)}};
    j["kind"] = is_directory(n) ? "directory" : "file";
    if (!is_directory(n)) {
      std::uint64_t clusters = 0;
      j["extent_count"] = extent_total(n);
      j["extents"] = extent_array(extent_table(n), extent_total(n), clusters);
      j["size"] = file_length(n);
    }
    put_text(j, "name", name_of(n), ::strnlen(name_of(n), 255));
    ++unlinked_;
    emit(j);
  }

  void found_problem(const problem& p) override {
    json j = {{"type", "problem"}, {"problem", words_of(p.kind).json_name}, {"cluster", p.cluster}};
    put_text(j, "path", p.path);
    if (p.field) {
      j["field"] = p.field;
      j["value"] = p.value;
    }
    ++problems_;
    emit(j);
  }

  void recovered(const recovered_file& r) override {
    static const char* const names[] = {"intact", "partly reused", "lost", "directory", "short",
                                        "skipped"};
    json j = {{"type", "recovered"},
              {"cluster", r.cluster},
              {"status", names[static_cast<int>(r.status)]}};
    put_text(j, "path", r.local_path);
    if (r.status != recovery_status::directory) j["size"] = r.length;
    if (r.status == recovery_status::short_copy) j["copied"] = r.copied;
    if (r.status == recovery_status::partly_reused ||
        (r.status == recovery_status::short_copy && r.zeroed && !r.zeroed->empty())) {
      json ranges = json::array();
      for (const byte_range& b : *r.zeroed) ranges.push_back({{"from", b.from}, {"to", b.to - 1}});
      j["zeroed"] = ranges;
    }
    emit(j);
  }

  void recovery_done(const recovery_totals& t) override {
    json j = {{"type", "recovery_summary"},
              {"recovered", t.intact + t.partly_reused + t.short_copies},
              {"intact", t.intact},
              {"partly_reused", t.partly_reused}};
    if (t.short_copies > 0) j["short"] = t.short_copies;  // as the text counts them
    j["lost"] = t.lost;
    j["directories"] = t.directories;
    if (t.skipped > 0) j["skipped"] = t.skipped;
    emit(j);
  }

  void damaged(const damaged_file& f) override {
    json j = {{"type", "damaged_file"}};
    put_text(j, "path", f.local_path);
    j["size"] = f.length;
    j["damage"] = damage_json(f.damage);
    emit(j);
  }

  void finish() override {
    json j = {{"type", "summary"}, {"files", files_}, {"bytes", nullptr}, {"shows", shows_},
              {"unlinked", unlinked_}, {"problems", problems_}};
    if (bytes_ <= UINT64_MAX) {
      j["bytes"] = static_cast<std::uint64_t>(bytes_);
      emit(j);
      return;
    }
    // The sum of the listed sizes may pass 2^64, which the library's numbers do not hold:
    // its exact digits go in as a JSON number of their own.
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string slot = "\"bytes\":null";
    line.replace(line.find(slot), slot.size(), "\"bytes\":" + decimal(bytes_));
    console::out("%s\n", line.c_str());
  }

 private:
  /// `n` entries of an extent table as [{"start": cluster, "count": clusters}, ...];
  /// their counts summed into `clusters`.
  static json extent_array(const std::uint8_t* table, std::int32_t n, std::uint64_t& clusters) {
    json extents = json::array();
    for (std::int32_t k = 0; k < n; ++k) {
      const std::uint8_t* e = table + 16 * k;
      extents.push_back({{"start", be64(e)}, {"count", be64(e + 8)}});
      clusters += be64(e + 8);
    }
    return extents;
  }

  static std::string decimal(unsigned __int128 v) {
    std::string digits;
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return digits;
  }

  static void emit(const json& j) {
    console::out("%s\n", j.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
  }

  std::uint64_t files_ = 0, shows_ = 0, unlinked_ = 0, problems_ = 0;
  unsigned __int128 bytes_ = 0;  // would need 2^64 files of 2^64 bytes to wrap
};

}  // namespace

std::unique_ptr<report_writer> make_json_report() { return std::make_unique<json_writer>(); }
