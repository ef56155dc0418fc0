// The export's two writers.
#include "export/report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/console.h"

namespace {

using nlohmann::json;

// The trailing return is reached only for a value outside the enum.
const char* status_name(show_status s) {
  switch (s) {
    case show_status::exported: return "exported";
    case show_status::planned: return "planned";
    case show_status::checked: return "checked";
    case show_status::missing: return "missing";
    case show_status::failed: return "failed";
  }
  return "";
}

// Three decimals, so 8 gives "8.000"; the 32-byte buffer holds any double printed this way that a
// playing time will reach.
std::string seconds_text(double s) {
  char t[32];
  std::snprintf(t, sizeof t, "%.3f", s);
  return t;
}

// A header line per show, then indented lines in a fixed order: files, decode summary, warnings,
// errors.
class text_writer final : public export_writer {
 public:
  void show(const show_outcome& o) override {
    console::out("%s -> %s\n", o.show.file.c_str(), o.name.empty() ? "(no name)" : o.name.c_str());
    for (const std::string& p : o.written) console::out("  written: %s\n", p.c_str());
    for (const std::string& p : o.existing) console::out("  complete already: %s\n", p.c_str());
    for (const std::string& p : o.planned) console::out("  would write: %s\n", p.c_str());
    // The decode summary is printed only for a checked show; gaps and messages are listed under it
    // either way.
    if (o.status == show_status::checked) {
      const media_result& m = o.media;
      if (m.decode_errors == 0 && m.gaps.empty())
        console::out("  plays cleanly: %s of playing time, no decode errors, no timestamp gaps\n",
                     playing_time(m.seconds).c_str());
      else
        console::out("  %llu decode errors, %zu timestamp gaps in %s of playing time\n",
                     static_cast<unsigned long long>(m.decode_errors), m.gaps.size(),
                     playing_time(m.seconds).c_str());
      // A checked show is only decoded, so a gap that goes back is printed without the clause
      // about moving the packets behind.
      for (const timestamp_gap& g : m.gaps) console::out("  gap: %s\n", gap_text(g, false).c_str());
      for (const std::string& e : m.decode_messages) console::out("  decode error: %s\n", e.c_str());
    }
    for (const std::string& w : o.warnings) console::out("  warning: %s\n", w.c_str());
    for (const std::string& e : o.errors) console::out("  error: %s\n", e.c_str());
  }

  void finish(const export_totals& t) override {
    console::out("%llu shows: %llu files written, %llu complete already, %llu planned; %llu not done\n",
                 static_cast<unsigned long long>(t.shows), static_cast<unsigned long long>(t.written),
                 static_cast<unsigned long long>(t.existing), static_cast<unsigned long long>(t.planned),
                 static_cast<unsigned long long>(t.not_done));
  }
};

// One JSON object per line for each show, then a summary object; the "type" key tells the two
// apart.
class json_writer final : public export_writer {
 public:
  void show(const show_outcome& o) override {
    const show_info& s = o.show;
    json j = {{"type", "show"}, {"status", status_name(o.status)}, {"file", s.file},
              {"file_number", s.file_number}, {"listed", s.listed}, {"title", s.title}};
    // name, duration_seconds and planned appear only when present; written and existing are always
    // written, as empty arrays when there are none.
    if (!o.name.empty()) j["name"] = o.name;
    if (s.listed) j["duration_seconds"] = s.duration;
    j["written"] = o.written;
    j["existing"] = o.existing;
    if (!o.planned.empty()) j["planned"] = o.planned;
    json tags = json::object();
    // Tags with the same key collapse into one member, the later value replacing the earlier.
    for (const auto& t : o.tags) tags[t.first] = t.second;
    j["tags"] = tags;
    if (o.has_media) {
      const media_result& m = o.media;
      // Rounded to milliseconds: 12.34567 becomes 12.346.
      j["playing_seconds"] = std::round(m.seconds * 1000) / 1000;
      j["packets"] = m.packets;
      j["generated_timestamps"] = m.generated;
      json gaps = json::array();
      for (const timestamp_gap& g : m.gaps)
        gaps.push_back({{"stream", g.stream}, {"at", std::round(g.at * 1000) / 1000},
                        {"jump", std::round(g.jump * 1000) / 1000}});
      j["gaps"] = gaps;
      // Outside --check the media fields appear without decode_errors and decode_messages.
      if (o.status == show_status::checked) {
        j["decode_errors"] = m.decode_errors;
        j["decode_messages"] = m.decode_messages;
      }
    }
    j["warnings"] = o.warnings;
    j["errors"] = o.errors;
    emit(j);
  }

  void finish(const export_totals& t) override {
    emit({{"type", "summary"}, {"shows", t.shows}, {"written", t.written},
          {"existing", t.existing}, {"planned", t.planned}, {"not_done", t.not_done}});
  }

 private:
  static void emit(const json& j) {
    // Texts are UTF-8 already; a template given in other bytes still gives valid JSON.
    std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
    console::out("%s\n", line.c_str());
  }
};

}  // namespace

// A negative jump prints as going back by its absolute value, e.g. audio, jump -1.5, at 65 gives
// "audio timestamps go back 1.500 s at 0:01:05.000"; a zero jump takes the ahead branch.
std::string gap_text(const timestamp_gap& g, bool moved) {
  if (g.jump < 0)
    return g.stream + " timestamps go back " + seconds_text(-g.jump) + " s at " + playing_time(g.at) +
           (moved ? "; the packets behind follow on" : "");
  return g.stream + " timestamps jump " + seconds_text(g.jump) + " s ahead at " + playing_time(g.at);
}

// Each call makes a new writer owned by the caller.
std::unique_ptr<export_writer> make_text_writer() { return std::make_unique<text_writer>(); }
std::unique_ptr<export_writer> make_json_writer() { return std::make_unique<json_writer>(); }
