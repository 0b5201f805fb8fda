// The SD-card import card's texts: counts, spans and sizes, and the lines built from them.
#include <cstdio>
#include <map>

#include "clilog/format.h"
#include "quibo-gui/mesh/sd_import.h"

namespace quibo::gui {

std::string commaInt(std::int64_t n) {
  // The magnitude as unsigned, so the most negative value has one too.
  const std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(mag);
  std::string out = n < 0 ? "-" : "";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: 1234567 has six left at index 1
    // and three at index 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Fractions of a second are dropped, so half a second reads "0s", while zero or less gives a dash.
// 3725 seconds read "1h 2m 5s" and 125 seconds "2m 05s".
std::string humanDuration(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "\u2014";
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const long long h = s / 3600, m = (s % 3600) / 60, r = s % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %lldm %llds", h, m, r);
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %02llds", m, r);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", r);
  }
  return buf;
}

std::string humanBytes(std::int64_t b) {
  char buf[64];
  // Negative counts also end here and are printed as plain bytes.
  if (b < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(b));
    return buf;
  }
  // The largest unit that leaves a quotient below 1024 (before rounding, so 1048575 bytes reads
  // "1024.0 KB").
  static constexpr char kUnits[] = "KMGT";
  std::int64_t div = 1024;
  std::size_t unit = 0;
  // The bound leaves out the string's closing zero, so the unit stops at T. For 5000000 bytes the
  // first quotient is 4882, so div moves on to 1048576 and the text is "4.8 MB".
  while (unit + 1 < sizeof kUnits - 1 && b / div >= 1024) {
    div *= 1024;
    ++unit;
  }
  return clilog::Format("%.1f %cB", static_cast<double>(b) / static_cast<double>(div), kUnits[unit]);
}

std::string baseName(const std::string& path) {
  // Either kind of slash ends the folder part, whatever the platform. A path that ends in a slash
  // gives an empty name.
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string sdTruncatedText(std::int64_t records, std::int64_t expected) {
  return "\u26a0 Truncated tail \u2014 power cut mid-write at record " + commaInt(records) +
         " of ~" + commaInt(expected) +
         ". Recovered the records up to the cut; the tail past it is unrecoverable.";
}

std::string sdUploadedText(const serverapi::SDImportResult& r) {
  return "Uploaded \u2713 \u2014 " + commaInt(r.Imported) + " imported, " + commaInt(r.Skipped) +
         " already present" + (r.Truncated ? " (truncated tail)" : "") +
         ". Reconciled the SD tier against live LoRa data.";
}

// Returns one entry for each asset in the same order, which uploadSection relies on when it pairs
// them by index.
std::vector<std::string> sdAssetEntries(const std::vector<serverapi::AssetBrief>& assets) {
  std::map<std::string, int> uses;
  // Labels are counted in a pass of their own, so that the first of two equal ones gets its ID as
  // well: two assets labelled "Roof" become "Roof (a1)" and "Roof (b2)".
  for (const serverapi::AssetBrief& a : assets) ++uses[a.Label];
  std::vector<std::string> out;
  out.reserve(assets.size());
  for (const serverapi::AssetBrief& a : assets) {
    if (a.Label.empty()) {
      out.push_back(a.ID);
    } else if (uses[a.Label] > 1) {
      out.push_back(a.Label + " (" + a.ID + ")");
    } else {
      out.push_back(a.Label);
    }
  }
  return out;
}

}  // namespace quibo::gui
