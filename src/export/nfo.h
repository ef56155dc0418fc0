// The NFO sidecar that Kodi and Jellyfin read beside a video: XML 1.0 in UTF-8.
#pragma once
#include <string>

#include "export/show_info.h"

/// `text` (UTF-8) as XML character data: & < > " ' escaped, and characters XML 1.0 does
/// not allow at all (control characters other than tab, line feed and carriage return)
/// replaced by U+FFFD. Pure.
std::string xml_text(const std::string& text);

/// True when the show is written as an episode (<episodedetails>): a repeating show,
/// recorded episode after episode of one series. Everything else is a <movie>. Pure.
bool is_episode(const show_info& s);

/// The whole NFO document for the show. Pure.
std::string nfo_document(const show_info& s);
