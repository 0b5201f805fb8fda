// The radio card's rules: bands, presets, changed fields, warnings, the apply decision and the
// bytes for each target.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/radio_rules.h"
#include "sensormesh/commands.h"

namespace quibo::gui {
namespace {

// Prints bytes as two-digit uppercase hex with single spaces between them and none at the ends, so
// a frame can be compared with a readable literal. The high four bits come first: 149 gives "95".
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Builds settings in the order frequency in MHz, bandwidth in kHz, spreading factor, coding rate,
// interval in seconds. The tests rely on these defaults, so changing one also changes the expected
// bytes below.
radioSettings eu(double mhz = 869.525, double bw = 250, int sf = 11, int cr = 5, int interval = 8) {
  return radioSettings{mhz, bw, sf, cr, interval};
}

TEST(MeshRadioRules, WorkedExampleBytesForEachTarget) {
  const radioSettings f = eu();
  // Multi-byte values are little-endian. 95 44 0D 00 is 0x000D4495 = 869525 kHz, and 90 D0 03 00
  // is 0x0003D090 = 250000 Hz. The last two bytes are spreading factor 11 and coding rate 5. The
  // interval of 8 appears nowhere in the frame.
  EXPECT_EQ(hex(radioApplyBytes("gateway", f)), "3C 0B 00 0B 95 44 0D 00 90 D0 03 00 0B 05");
  const Bytes line = radioApplyBytes("beacon", f);
  EXPECT_EQ(std::string(line.begin(), line.end()), "set radio 869.525,250,11,5\r\n");
  // Any target but the beacon gets the frame.
  EXPECT_EQ(radioApplyBytes("", f), radioApplyBytes("gateway", f));
}

// The frame carries whole numbers, so fractional inputs must survive the scaling: 868.1 MHz
// becomes 868100 and 62.5 kHz becomes 62500. The beacon's text line keeps the unscaled decimals
// instead.
TEST(MeshRadioRules, UnitsScaledToKilohertzAndHertz) {
  struct Case {
    double mhz, bw;
    std::uint32_t khz, hz;
  } cases[] = {
      {868.1, 62.5, 868100, 62500},
      {869.525, 250, 869525, 250000},
      {915.0, 125, 915000, 125000},
      {433.175, 500, 433175, 500000},
  };
  for (const Case& c : cases) {
    const Bytes b = radioApplyBytes("gateway", eu(c.mhz, c.bw, 9, 7));
    // An assertion rather than an expectation, because the lines below index up to b[13].
    ASSERT_EQ(b.size(), 14u);
    // Reassembles the little-endian value. The top byte is widened to unsigned first, since a byte
    // promotes to int and a value of 128 or more shifted by 24 would not fit in it.
    const std::uint32_t khz = b[4] | b[5] << 8 | b[6] << 16 | std::uint32_t(b[7]) << 24;
    const std::uint32_t hz = b[8] | b[9] << 8 | b[10] << 16 | std::uint32_t(b[11]) << 24;
    EXPECT_EQ(khz, c.khz) << c.mhz;
    EXPECT_EQ(hz, c.hz) << c.bw;
    EXPECT_EQ(b[12], 9);
    EXPECT_EQ(b[13], 7);
    const Bytes line = radioApplyBytes("beacon", eu(c.mhz, c.bw, 9, 7));
    EXPECT_EQ(std::string(line.begin(), line.end()),
              "set radio " + trimNum(c.mhz) + "," + trimNum(c.bw) + ",9,7\r\n");
  }
}

// The text has no trailing zeros and no exponent, even at 1e21 and 1e-7 where default number
// formatting would switch to one. This matters because the same text goes into the beacon's
// command and the option labels.
TEST(MeshRadioRules, TrimNumIsTheShortestPlainText) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{868.1, "868.1"}, {62.5, "62.5"},   {125, "125"},       {905, "905"},
               {905.0, "905"},   {869.525, "869.525"}, {0, "0"},       {41.7, "41.7"},
               {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-3.25, "-3.25"}};
  for (const Case& c : cases) EXPECT_EQ(trimNum(c.v), c.text);
  EXPECT_EQ(fmtUnit(869.525, "MHz"), "869.525 MHz");
  EXPECT_EQ(fmtUnit(62.5, "kHz"), "62.5 kHz");
  EXPECT_EQ(crDisplay(5), "4/5");
}

// Both edges belong to a band: 863 and 870 are EU 868, while 870.1 is outside. A positive
// frequency in no band gives "band ?", whereas zero or a negative one gives a bare "?".
TEST(MeshRadioRules, BandTable) {
  struct Case {
    double f;
    const char* band;
  } cases[] = {{870, "EU 868"},   {863, "EU 868"}, {870.1, "band ?"}, {0, "?"},
               {-5, "?"},         {435, "433"},    {433, "433"},      {510, "CN 470"},
               {470, "CN 470"},   {902, "US 915"}, {928, "US 915"},   {600, "band ?"}};
  for (const Case& c : cases) EXPECT_EQ(meshBand(c.f), c.band) << c.f;
}

TEST(MeshRadioRules, FrequencyOptions) {
  // A numeric match: 915 MHz selects the preset written 915.0.
  meshFreqChoices c = meshFreqOptions(915);
  // 915 is already among the 14 presets, so nothing is added. The label keeps the preset's
  // spelling "915.0", although trimNum would write "915".
  EXPECT_EQ(c.labels.size(), 14u);
  EXPECT_EQ(c.labels.front(), "EU 868 · 868.1");
  EXPECT_EQ(freqLabelFor(c.labels, c.mhz, 915), "US 915 · 915.0");
  EXPECT_EQ(freqForLabel(c.mhz, "EU 868 · 869.525"), 869.525);
  EXPECT_EQ(freqForLabel(c.mhz, "nothing"), 0);

  // A live frequency that is no preset is put in front with its own band label, making 15 entries,
  // so the select can show what the radio is using.
  c = meshFreqOptions(869.4);
  ASSERT_EQ(c.labels.size(), 15u);
  EXPECT_EQ(c.labels.front(), "EU 868 · 869.4");
  EXPECT_EQ(freqLabelFor(c.labels, c.mhz, 869.4), "EU 868 · 869.4");

  c = meshFreqOptions(600);
  EXPECT_EQ(c.labels.front(), "band ? · 600");

  // Zero means no known frequency: no entry is added and no label is selected.
  c = meshFreqOptions(0);
  EXPECT_EQ(c.labels.size(), 14u);
  EXPECT_EQ(freqLabelFor(c.labels, c.mhz, 0), "");

  // The record's frequency (kHz / 1000) matches the preset text read as a number.
  sensormesh::SelfInfo si;
  // Dividing 869525 by 1000.0 rounds to the same double as reading "869.525", so the lookup finds
  // the preset instead of adding a near-duplicate.
  si.FreqMHz = 869525 / 1000.0;
  c = meshFreqOptions(si.FreqMHz);
  EXPECT_EQ(freqLabelFor(c.labels, c.mhz, si.FreqMHz), "EU 868 · 869.525");
}

// A live value absent from the fixed choices goes first, and one already present leaves the list
// as it was.
TEST(MeshRadioRules, OptionsWithLive) {
  EXPECT_EQ(optsWithLive(meshBWOpts(), trimNum(41.7)),
            (std::vector<std::string>{"41.7", "62.5", "125", "250", "500"}));
  EXPECT_EQ(optsWithLive(meshCROpts(), crDisplay(5)), meshCROpts());
  EXPECT_EQ(optsWithLive(meshSFOpts(), "6").front(), "6");
}

// Unreadable coding rates give 0, while the bandwidth, spreading factor and interval readers leave
// the field at its previous value.
TEST(MeshRadioRules, ReadingChoicesBack) {
  struct CR {
    const char* text;
    int n;
  } crs[] = {{"4/7", 7}, {"6", 6}, {"4/x", 0}, {" 4/ 8 ", 8}, {"", 0}, {"4/5/6", 0}};
  for (const CR& c : crs) EXPECT_EQ(parseCR(c.text), c.n) << c.text;

  radioSettings f = eu();
  readBWText(f, "62.5");
  EXPECT_EQ(f.bwKHz, 62.5);
  // Neither text may replace the 62.5 read just before. "inf" is refused although number parsers
  // commonly accept it.
  readBWText(f, "wide");
  readBWText(f, "inf");
  EXPECT_EQ(f.bwKHz, 62.5);
  readSFText(f, "9");
  readSFText(f, "9.5");
  EXPECT_EQ(f.sf, 9);

  // The rows share one settings object and depend on their order. "abc" expects 30 because " 30 "
  // came before it, and the last three expect the 12 left by "+12". One above INT_MAX is clamped,
  // but the twenty-digit number is rejected.
  struct Interval {
    const char* text;
    int want;
  } intervals[] = {{" 30 ", 30},          {"abc", 30},  {"2147483647", INT_MAX},
                   {"2147483648", INT_MAX}, {"-5", -5}, {"+12", 12},
                   {"99999999999999999999", 12}, {"", 12}, {"1e3", 12}};
  for (const Interval& i : intervals) {
    readIntervalText(f, i.text);
    EXPECT_EQ(f.interval, i.want) << i.text;
  }
}

// The largest interval the entry reads still gives a poll period whose Bluetooth liveness limit
// (three periods) is a positive 64-bit count.
TEST(MeshRadioRules, LargestIntervalKeepsTheLivenessLimitInRange) {
  radioSettings f = eu();
  readIntervalText(f, "2147483647");
  sensormesh::SetPollSeconds(f.interval);
  EXPECT_EQ(sensormesh::PollInterval(), std::chrono::seconds(INT_MAX));
  // Three times INT_MAX is 6442450941 seconds, which would overflow if multiplied as a 32-bit int.
  // Multiplying the chrono duration keeps it in range.
  EXPECT_EQ(meshBLELiveness(), std::chrono::seconds(INT_MAX) * 3);
  EXPECT_GT(meshBLELiveness().count(), 0);
  // The poll period is process-wide, so it is put back to 8 for the tests that follow.
  sensormesh::SetPollSeconds(8);
}

TEST(MeshRadioRules, ChangedFieldsInOrder) {
  const radioSettings live = eu(868.1, 125, 9, 5, 8);
  radioSettings form = eu(869.525, 62.5, 12, 8, 30);
  // The object supplies the new values and the argument the old ones, so swapping the two would
  // reverse each row.
  const std::vector<diffRow> rows = form.diff(live);
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::vector<std::string>> want = {
      {"Frequency", "868.1 MHz", "869.525 MHz"}, {"Bandwidth", "125 kHz", "62.5 kHz"},
      {"Spreading factor", "SF9", "SF12"},       {"Coding rate", "4/5", "4/8"},
      {"Telemetry interval", "8s", "30s"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{rows[i].Field, rows[i].Old, rows[i].New}), want[i]);
  }
  EXPECT_TRUE(live.diff(live).empty());
}

// The apply decision and the warning, by target and by what changed.
TEST(MeshRadioRules, ActionAndWarningByChangeAndTarget) {
  // The baseline the cases differ from. Changes to frequency, bandwidth or spreading factor need a
  // confirmation first; coding rate or interval alone goes straight through.
  const radioSettings live = eu(868.1, 250, 11, 5, 8);
  const std::string modulation = "Changes the LoRa modulation";
  const std::string band = "Band change: EU 868 → US 915. Every beacon/repeater stays on EU 868 and";
  const std::string gatewayOnly = "Gateway-only: radio params do NOT propagate over the mesh.";
  struct Case {
    const char* what;
    radioSettings form;
    applyAction unconfirmed, confirmed;
    std::string gatewayWarning;  // empty: none
  } cases[] = {
      {"nothing", live, applyNoop, applyNoop, ""},
      {"coding rate", eu(868.1, 250, 11, 7, 8), applyProceed, applyProceed, ""},
      {"interval", eu(868.1, 250, 11, 5, 30), applyProceed, applyProceed, ""},
      {"spreading factor", eu(868.1, 250, 9, 5, 8), applyArmConfirm, applyProceed, modulation},
      {"bandwidth", eu(868.1, 62.5, 11, 5, 8), applyArmConfirm, applyProceed, modulation},
      {"frequency in band", eu(869.525, 250, 11, 5, 8), applyArmConfirm, applyProceed, modulation},
      {"band", eu(915.0, 250, 11, 5, 8), applyArmConfirm, applyProceed, band},
      {"frequency 0", eu(0, 250, 9, 5, 30), applyNoop, applyNoop, "Band change: EU 868 → ?."},
  };
  // The "frequency 0" case does nothing even when confirmed, although three fields differ, yet its
  // warning is still shown. A band change also outranks the modulation text when both apply.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool changes = !c.form.diff(live).empty();
    EXPECT_EQ(nextApplyAction(live, c.form, false), c.unconfirmed);
    EXPECT_EQ(nextApplyAction(live, c.form, true), c.confirmed);
    const meshWarning g = meshChangeWarning("gateway", live, c.form, changes);
    if (c.gatewayWarning.empty() || !changes) {
      EXPECT_FALSE(g.show) << g.text;
    } else {
      EXPECT_TRUE(g.show);
      // Searching backwards from position 0 can match only at the start, so this checks the prefix
      // and leaves the rest of the wording free.
      EXPECT_EQ(g.text.rfind(c.gatewayWarning, 0), 0u) << g.text;
    }
    const meshWarning b = meshChangeWarning("beacon", live, c.form, changes);
    // The beacon target warns on each kind of change, including those for which the gateway stays
    // quiet, such as the interval.
    EXPECT_EQ(b.show, changes);
    if (changes) {
      EXPECT_EQ(b.text.rfind(gatewayOnly, 0), 0u) << b.text;
    }
  }
  EXPECT_EQ(meshChangeWarning("gateway", live, eu(915.0), true).text,
            "Band change: EU 868 → US 915. Every beacon/repeater stays on EU 868 and stops being "
            "heard until each is reconfigured onto the new band.");
}

// Only the interval changed: the gateway still gets the full set-radio command with the
// unchanged radio values.
TEST(MeshRadioRules, IntervalOnlyStillSendsTheRadioValues) {
  const radioSettings live = eu();
  radioSettings form = live;
  form.interval = 30;
  ASSERT_EQ(form.diff(live).size(), 1u);
  EXPECT_EQ(nextApplyAction(live, form, false), applyProceed);
  // The same bytes as in the worked example, since the interval is not part of the frame.
  EXPECT_EQ(hex(radioApplyBytes("gateway", form)), "3C 0B 00 0B 95 44 0D 00 90 D0 03 00 0B 05");
}

TEST(MeshRadioRules, LiveSettingsFromTheRecord) {
  sensormesh::SelfInfo si;
  si.FreqMHz = 868.1;
  si.BWkHz = 62.5;
  si.SF = 12;
  si.CR = 8;
  // The interval comes from this global, not from the record. 17 differs from the usual 8, so a
  // default cannot pass for it, and the global is restored before the checks.
  meshPollSeconds = 17;
  const radioSettings r = liveRadioSettings(si);
  meshPollSeconds = 8;
  EXPECT_EQ(r.freqMHz, 868.1);
  EXPECT_EQ(r.bwKHz, 62.5);
  EXPECT_EQ(r.sf, 12);
  EXPECT_EQ(r.cr, 8);
  EXPECT_EQ(r.interval, 17);
}

}  // namespace
}  // namespace quibo::gui
