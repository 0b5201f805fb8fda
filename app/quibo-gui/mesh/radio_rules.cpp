/*
 * Compares a form's radio settings with the live ones and derives from that the rows to show, the
 * warning text and the next apply step. For a gateway, the warning and the demand for confirmation
 * both rest on meshParamsChanged, so they appear for the same edits. Numbers are compared as exact
 * doubles, which works because presets and typed text go through the same parser. The one mutable
 * value kept here is meshPollSeconds, which stands in for a live interval.
 */
#include "quibo-gui/mesh/radio_rules.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "base/double_text.h"
#include "sensormesh/commands.h"

namespace quibo::gui {
namespace {

// Returns a view into the caller's text, so the result must not outlive it. The listed characters
// are tested directly, which keeps the outcome independent of the locale.
std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text as a decimal integer of the type (an optional sign first).
template <typename T>
bool readInt(std::string_view s, T& out) {
  // from_chars takes a minus but no plus, so one leading plus is dropped here. "+7" reads as 7,
  // while "+-7" keeps its plus and fails.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", and ec reports a value too large for T. The
  // output is written after all checks, so a failed read leaves it as it was.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  out = v;
  return true;
}

// The whole text as a finite decimal number.
bool readNumber(std::string_view s, double& out) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also accepts "inf" and "nan", which would otherwise get through as settings. An
  // exponent is fine on input: "1e3" reads as 1000.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v)) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

int meshPollSeconds = 8;

const std::vector<meshFreqGroup>& meshFreqGroups() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The frequencies stay as text so that a label shows "905.0" as written here, where trimNum
  // would shorten it.
  static const std::vector<meshFreqGroup> g = {
      {"EU 868", {"868.1", "868.3", "868.5", "869.525", "869.6"}},
      {"US 915", {"902.3", "905.0", "915.0", "923.3", "927.0"}},
      {"433", {"433.175", "434.0"}},
      {"CN 470", {"470.3", "486.3"}},
  };
  return g;
}
const std::vector<std::string>& meshBWOpts() {
  static const std::vector<std::string> o = {"62.5", "125", "250", "500"};
  return o;
}
const std::vector<std::string>& meshSFOpts() {
  static const std::vector<std::string> o = {"7", "8", "9", "10", "11", "12"};
  return o;
}
const std::vector<std::string>& meshCROpts() {
  static const std::vector<std::string> o = {"4/5", "4/6", "4/7", "4/8"};
  return o;
}

std::string trimNum(double v) { return PlainDouble(v); }
std::string fmtUnit(double v, const std::string& unit) { return trimNum(v) + " " + unit; }
std::string crDisplay(int n) { return "4/" + std::to_string(n); }

radioSettings liveRadioSettings(const sensormesh::SelfInfo& si) {
  radioSettings r;
  r.freqMHz = si.FreqMHz;
  r.bwKHz = si.BWkHz;
  r.sf = si.SF;
  r.cr = si.CR;
  // The interval comes from the last applied value and not from the device's SelfInfo, so an
  // untouched form shows no difference in it.
  r.interval = meshPollSeconds;
  return r;
}

// The limits are inclusive, and a frequency between bands gets a name of its own: 869.525 gives
// "EU 868", 900 gives "band ?".
std::string meshBand(double f) {
  // Written as a negation so that NaN lands here together with zero and negative values.
  if (!(f > 0)) return "?";
  if (f >= 863 && f <= 870) return "EU 868";
  if (f >= 902 && f <= 928) return "US 915";
  if (f >= 433 && f <= 435) return "433";
  if (f >= 470 && f <= 510) return "CN 470";
  return "band ?";
}

bool bandChanged(const radioSettings& live, const radioSettings& form) {
  // Band names are compared, not distances: 868.1 to 869.525 stays in one band, 868.1 to 915
  // changes it.
  return meshBand(live.freqMHz) != meshBand(form.freqMHz);
}

bool meshParamsChanged(const radioSettings& live, const radioSettings& form) {
  return live.freqMHz != form.freqMHz || live.sf != form.sf || live.bwKHz != form.bwKHz;
}

// The object itself is the form, so its values land in New and those of the argument in Old. An
// empty result means nothing to apply, which nextApplyAction relies on.
std::vector<diffRow> radioSettings::diff(const radioSettings& live) const {
  std::vector<diffRow> rows;
  if (freqMHz != live.freqMHz) {
    rows.push_back({"Frequency", fmtUnit(live.freqMHz, "MHz"), fmtUnit(freqMHz, "MHz")});
  }
  if (bwKHz != live.bwKHz) {
    rows.push_back({"Bandwidth", fmtUnit(live.bwKHz, "kHz"), fmtUnit(bwKHz, "kHz")});
  }
  if (sf != live.sf) {
    rows.push_back({"Spreading factor", "SF" + std::to_string(live.sf), "SF" + std::to_string(sf)});
  }
  if (cr != live.cr) rows.push_back({"Coding rate", crDisplay(live.cr), crDisplay(cr)});
  if (interval != live.interval) {
    rows.push_back({"Telemetry interval", std::to_string(live.interval) + "s",
                    std::to_string(interval) + "s"});
  }
  return rows;
}

// Keeps no state: the caller remembers whether the user has confirmed and passes that in. An
// interval edit from 8 to 10 proceeds at once, while SF 9 to 10 first gives applyArmConfirm and
// proceeds when called again with confirmed true.
applyAction nextApplyAction(const radioSettings& live, const radioSettings& form, bool confirmed) {
  if (form.diff(live).empty() || !form.freqValid()) return applyNoop;
  if (meshParamsChanged(live, form) && !confirmed) return applyArmConfirm;
  return applyProceed;
}

meshWarning meshChangeWarning(const std::string& target, const radioSettings& live,
                              const radioSettings& form, bool hasChanges) {
  if (!hasChanges) return {};
  // Tested before the parameters, so a target other than the gateway gets this warning for every
  // kind of change, even one to the interval alone.
  if (target != "gateway") {
    return {"Gateway-only: radio params do NOT propagate over the mesh. To change a beacon or "
            "repeater, connect to that board directly (USB) and reconfigure/re-flash it — "
            "applying here will not reach a field node.",
            true};
  }
  if (!meshParamsChanged(live, form)) return {};
  if (!bandChanged(live, form)) {
    return {"Changes the LoRa modulation (SF/BW/CR). The gateway can only talk to nodes on the "
            "SAME params, so every beacon/repeater must be reconfigured to match or they go "
            "unreachable (a split mesh).",
            true};
  }
  const std::string from = meshBand(live.freqMHz), to = meshBand(form.freqMHz);
  return {"Band change: " + from + " → " + to + ". Every beacon/repeater stays on " + from +
              " and stops being heard until each is reconfigured onto the new band.",
          true};
}

Bytes radioApplyBytes(const std::string& target, const radioSettings& form) {
  if (target == "beacon") {
    // For 869.525 MHz, 62.5 kHz, SF 8 and coding rate 4/5 the line is "set radio
    // 869.525,62.5,8,5". trimNum keeps exponents out of it.
    return sensormesh::CliCmd("set radio " + trimNum(form.freqMHz) + "," + trimNum(form.bwKHz) +
                              "," + std::to_string(form.sf) + "," + std::to_string(form.cr));
  }
  // The frame takes sf and cr as single bytes, so both must already lie within 0 to 255. The cast
  // keeps the low eight bits, which would turn 300 into 44.
  return sensormesh::CmdSetRadioParams(form.freqMHz, form.bwKHz,
                                       static_cast<std::uint8_t>(form.sf),
                                       static_cast<std::uint8_t>(form.cr));
}

// Labels keep the display order, and the map gives each label its number, so nothing has to parse
// a label again.
meshFreqChoices meshFreqOptions(double liveMHz) {
  meshFreqChoices c;
  bool found = false;
  for (const meshFreqGroup& g : meshFreqGroups()) {
    for (const std::string& f : g.Freqs) {
      const std::string label = g.Band + " · " + f;
      double mhz = 0;
      readNumber(f, mhz);
      c.labels.push_back(label);
      c.mhz[label] = mhz;
      if (mhz == liveMHz) found = true;
    }
  }
  // A live frequency outside the presets goes first, so the form can still show it: 869.618 adds
  // "EU 868 · 869.618". Zero, meaning no valid frequency, adds nothing.
  if (!found && liveMHz > 0) {
    const std::string label = meshBand(liveMHz) + " · " + trimNum(liveMHz);
    c.labels.insert(c.labels.begin(), label);
    c.mhz[label] = liveMHz;
  }
  return c;
}

// The match is by text, so live must be formatted like the options: "125" is found, "125.0" would
// be added in front as a separate entry.
std::vector<std::string> optsWithLive(const std::vector<std::string>& opts,
                                      const std::string& live) {
  for (const std::string& o : opts) {
    if (o == live) return opts;
  }
  std::vector<std::string> out;
  out.reserve(opts.size() + 1);
  out.push_back(live);
  out.insert(out.end(), opts.begin(), opts.end());
  return out;
}

// The inverse of freqForLabel. The first label in display order with exactly this value wins, and
// an empty string means that none has it.
std::string freqLabelFor(const std::vector<std::string>& labels,
                         const std::map<std::string, double>& mhz, double value) {
  for (const std::string& l : labels) {
    auto it = mhz.find(l);
    if (it != mhz.end() && it->second == value) return l;
  }
  return "";
}

double freqForLabel(const std::map<std::string, double>& mhz, const std::string& label) {
  auto it = mhz.find(label);
  return it == mhz.end() ? 0 : it->second;
}

void readBWText(radioSettings& form, const std::string& text) {
  double v = 0;
  if (readNumber(text, v)) form.bwKHz = v;
}

void readSFText(radioSettings& form, const std::string& text) {
  int v = 0;
  if (readInt(text, v)) form.sf = v;
}

void readIntervalText(radioSettings& form, const std::string& text) {
  std::int32_t v = 0;
  // Trimmed first, so " 15 " reads as 15. No range is checked here.
  if (readInt(trimSpace(text), v)) form.interval = v;
}

// Reads what crDisplay writes, and a bare number too: "4/5" and "5" both give 5. Text that does
// not read, such as "4/x", gives 0.
int parseCR(const std::string& text) {
  std::string_view s = text;
  const std::size_t slash = s.find('/');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  int v = 0;
  return readInt(trimSpace(s), v) ? v : 0;
}

}  // namespace quibo::gui
