#pragma once

// The rules behind the radio provisioning card, free of widgets: the settings record, the band
// table and its presets, the option lists, the changed fields, the warning a change earns, the
// apply decision and the exact bytes sent for each target.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sensormesh/codec.h"

namespace quibo::gui {

struct diffRow {
  std::string Field;
  std::string Old;  // the live value
  std::string New;  // the form's
};

// One set of radio parameters: the gateway's live values, or the edited form.
struct radioSettings {
  double freqMHz = 0;
  double bwKHz = 0;
  int sf = 0;
  int cr = 0;  // the n of 4/n
  // Whole seconds. 32 bits, so that the poll interval's nanoseconds, tripled for the Bluetooth
  // liveness limit, still fit in 64 bits.
  std::int32_t interval = 0;

  bool freqValid() const { return freqMHz > 0; }
  // The changed fields against live, in a fixed order.
  std::vector<diffRow> diff(const radioSettings& live) const;
};

enum applyAction { applyNoop = 0, applyArmConfirm = 1, applyProceed = 2 };

struct meshWarning {
  std::string text;
  bool show = false;
};

struct meshFreqGroup {
  std::string Band;
  std::vector<std::string> Freqs;
};

// The interval last applied through the card, shown as live (GUI thread).
extern int meshPollSeconds;

const std::vector<meshFreqGroup>& meshFreqGroups();
const std::vector<std::string>& meshBWOpts();
const std::vector<std::string>& meshSFOpts();
const std::vector<std::string>& meshCROpts();

radioSettings liveRadioSettings(const sensormesh::SelfInfo& si);
std::string meshBand(double mhz);
bool bandChanged(const radioSettings& live, const radioSettings& form);
// Frequency, spreading factor or bandwidth differ (coding rate and interval do not count).
bool meshParamsChanged(const radioSettings& live, const radioSettings& form);
applyAction nextApplyAction(const radioSettings& live, const radioSettings& form, bool confirmed);
meshWarning meshChangeWarning(const std::string& target, const radioSettings& live,
                              const radioSettings& form, bool hasChanges);
// "beacon": the text command line with CR LF; any other target: the 14-byte set-radio frame.
Bytes radioApplyBytes(const std::string& target, const radioSettings& form);

struct meshFreqChoices {
  std::vector<std::string> labels;
  std::map<std::string, double> mhz;
};
meshFreqChoices meshFreqOptions(double liveMHz);
std::vector<std::string> optsWithLive(const std::vector<std::string>& opts, const std::string& live);
std::string freqLabelFor(const std::vector<std::string>& labels,
                         const std::map<std::string, double>& mhz, double value);

// Reading a choice back. The frequency is the label's mapped value (0 when unknown); bandwidth,
// spreading factor and interval leave the form unchanged when the text does not read.
double freqForLabel(const std::map<std::string, double>& mhz, const std::string& label);
void readBWText(radioSettings& form, const std::string& text);
void readSFText(radioSettings& form, const std::string& text);
void readIntervalText(radioSettings& form, const std::string& text);
int parseCR(const std::string& text);

// The shortest text that reads back as the number, never with an exponent.
std::string trimNum(double v);
std::string fmtUnit(double v, const std::string& unit);
std::string crDisplay(int n);

}  // namespace quibo::gui
