// The radio card's rules on arbitrary radio records and form texts: none may crash, the bytes
// for a target are always the 14-byte set-radio frame or one text line ending CR LF, and every
// number text reads back as its number.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "quibo-gui/mesh/radio_rules.h"
#include "sensormesh/codec.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkBytes(const std::string& target, const quibo::gui::radioSettings& form) {
  const quibo::Bytes b = quibo::gui::radioApplyBytes(target, form);
  if (target == "beacon") {
    const std::string line(b.begin(), b.end());
    check(line.rfind("set radio ", 0) == 0);
    check(line.size() >= 12 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    check(line.find_first_of("\r\n") == line.size() - 2);
    return;
  }
  check(b.size() == 14);
  check(b[0] == 0x3C && b[1] == 11 && b[2] == 0 && b[3] == 0x0B);
  check(b[12] == static_cast<std::uint8_t>(form.sf) && b[13] == static_cast<std::uint8_t>(form.cr));
}

void checkNumber(double v) {
  if (!std::isfinite(v)) return;
  const std::string t = quibo::gui::trimNum(v);
  check(t.find_first_of("eE") == std::string::npos);
  check(std::strtod(t.c_str(), nullptr) == v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quibo::gui;
  if (size < 2) return 0;
  const std::string target = data[0] & 1 ? "beacon" : (data[0] & 2 ? "gateway" : "other");
  const bool confirmed = data[0] & 4;
  // The radio's record: 58 bytes (zero-padded) after the flags byte.
  quibo::Bytes rec(data + 1, data + std::min<std::size_t>(size, 59));
  rec.resize(58, 0);
  rec[0] = quibo::sensormesh::pktSelfInfo;
  const std::optional<quibo::sensormesh::SelfInfo> si = quibo::sensormesh::ParseSelfInfo(rec);
  check(si.has_value());
  // The form's texts: newline-separated after the record.
  std::vector<std::string> texts;
  std::string cur;
  for (std::size_t i = 59; i < size; ++i) {
    if (data[i] == '\n') {
      texts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  texts.push_back(cur);
  texts.resize(6);

  const radioSettings live = liveRadioSettings(*si);
  checkNumber(live.freqMHz);
  checkNumber(live.bwKHz);
  const meshFreqChoices freq = meshFreqOptions(live.freqMHz);
  const std::string liveLabel = freqLabelFor(freq.labels, freq.mhz, live.freqMHz);
  // The live frequency is always among the options once the radio has one.
  check(liveLabel.empty() == !(live.freqMHz > 0));
  const std::vector<std::string> bw = optsWithLive(meshBWOpts(), trimNum(live.bwKHz));
  check(bw.size() == meshBWOpts().size() || bw.front() == trimNum(live.bwKHz));

  radioSettings form = live;
  // A chosen frequency label: a typed one, or one of the options by index.
  form.freqMHz = freqForLabel(freq.mhz, texts[0]);
  if (!texts[5].empty()) {
    form.freqMHz = freqForLabel(freq.mhz, freq.labels[static_cast<unsigned char>(texts[5][0]) % freq.labels.size()]);
  }
  readBWText(form, texts[1]);
  readSFText(form, texts[2]);
  form.cr = parseCR(texts[3]);
  readIntervalText(form, texts[4]);
  checkNumber(form.bwKHz);
  // The poll period's nanoseconds, tripled, stay in range for every interval the entry reads.
  const std::chrono::nanoseconds poll = std::chrono::seconds(form.interval);
  check(form.interval <= 0 || (poll * 3).count() > 0);

  const std::vector<diffRow> rows = form.diff(live);
  check(rows.size() <= 5);
  for (const bool c : {confirmed, !confirmed}) {
    const applyAction a = nextApplyAction(live, form, c);
    if (rows.empty() || !form.freqValid()) check(a == applyNoop);
    if (a == applyArmConfirm) check(!c && meshParamsChanged(live, form));
  }
  const meshWarning w = meshChangeWarning(target, live, form, !rows.empty());
  check(w.show == !w.text.empty());
  if (rows.empty()) check(!w.show);
  (void)meshBand(form.freqMHz);
  checkBytes(target, form);
  checkBytes("beacon", form);
  checkBytes("gateway", form);
  return 0;
}
