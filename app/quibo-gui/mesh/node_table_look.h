#pragma once

// The node table's measures: sizes, fonts and line heights, and the row heights made of them,
// shared by its layout, hit-testing and painting (node_table*.cpp only).

#include <QFont>
#include <QFontMetricsF>
#include <QString>
#include <algorithm>
#include <string>
#include <vector>

#include "quibo-gui/kit/qtext.h"
#include "quibo-gui/kit/widgets.h"
#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/mesh/pills.h"
#include "sensormesh/model.h"

namespace quibo::gui::tablelook {

constexpr double kTitleH = 22;
constexpr double kCross = 22;
constexpr double kCrossGap = 6;  // between the columns and the "✕"
constexpr double kRowGap = 7;
constexpr double kRowPad = 4;    // above and below a row's cells
constexpr double kChipGap = 9;      // between telemetry chips on a line
constexpr double kChipLineGap = 4;  // between lines of telemetry chips
constexpr double kDotSlot = 19;  // the live dot with its ring
constexpr double kBattW = 44, kBattH = 10;

inline const QString kCrossText = QStringLiteral("✕");

// Fonts and line heights, measured once.
struct metrics {
  QFont name = textFont(true, 13);
  QFont id = monoFont(10);
  QFont pos = monoFont(11.5);
  QFont alt = monoFont(10.5);
  QFont small = textFont(false, 8.5);
  QFont warn = textFont(false, 11.5);
  QFont telem = monoFont(11);
  QFont plain11 = textFont(false, 11);
  QFont age = monoFont(12);
  QFont bigDash = textFont(false, 15);
  QFont ageSub = textFont(false, 9);
  QFont heading = textFont(false, 9.5);
  QFont subHeading = monoFont(8.5);
  QFont title = textFont(true, 13);
  QFont count = monoFont(12);
  QFont countWord = textFont(false, 12);
  QFont polling = textFont(false, 10);
  QFont legend = textFont(false, 10.5);
  QFont emptySub = textFont(false, 12);
  QFont cross = textFont(false, 13);

  static double h(const QFont& f) { return QFontMetricsF(f).height(); }
  static double w(const QFont& f, const QString& s) { return QFontMetricsF(f).horizontalAdvance(s); }

  double nameH = h(name), idH = h(id), posH = h(pos), altH = h(alt), smallH = h(small);
  double warnH = h(warn), telemH = h(telem), plain11H = h(plain11), ageH = h(age);
  double bigDashH = h(bigDash), ageSubH = h(ageSub), headingH = std::max(h(heading), h(subHeading));
  double legendH = h(legend), emptySubH = h(emptySub), titleTextH = h(title);
  double badgeH = meshChipSize(meshBadgeChip(QStringLiteral("Live"), true)).height();
  double pillH = meshChipSize(meshPillChip(QStringLiteral("3D"), QStringLiteral("ok"))).height();

  double nodeCellH() const { return std::max(nameH, idH) + 4 + badgeH; }
  double positionH(const sensormesh::Node& n, bool self, bool cached) const {
    const bool shown = self ? (n.HasPos && n.FixValid) : n.HasPos;
    if (!shown) return self ? warnH : std::max(11.0, warnH);
    double y = posH * 2 + 2;
    if (n.HasAlt) y += 2 + altH;
    if (!self && cached) y += 2 + smallH;
    return y;
  }
  double batteryH(const sensormesh::Node& n) const {
    return n.HasBatt && n.BatteryMV != 0 ? kBattH + 4 + altH : plain11H;
  }
  double readinessH() const { return pillH + 6 + altH; }
  double ageCellH(bool cached) const { return cached ? bigDashH + 2 + ageSubH : ageH; }
  double chipLineH() const { return std::max(12.0, telemH); }
  double chipW(const meshChipText& c) const { return 12 + 5 + w(telem, QString::fromStdString(c.value)); }
  // The telemetry chips on lines no wider than width, whole chips only (a chip wider than the
  // cell has a line of its own); the indices of each line's chips.
  std::vector<std::vector<std::size_t>> chipLines(const std::vector<meshChipText>& chips, double width) const {
    std::vector<std::vector<std::size_t>> lines;
    double x = 0;
    for (std::size_t i = 0; i < chips.size(); ++i) {
      const double cw = chipW(chips[i]);
      if (lines.empty() || (x > 0 && x + kChipGap + cw > width)) {
        lines.emplace_back();
        x = 0;
      } else if (x > 0) {
        x += kChipGap;
      }
      lines.back().push_back(i);
      x += cw;
    }
    return lines;
  }
  double telemetryH(const sensormesh::Node& n, double width) const {
    const std::size_t lines = std::max<std::size_t>(1, chipLines(meshCellTelemetry(n), width).size());
    return static_cast<double>(lines) * chipLineH() + static_cast<double>(lines - 1) * kChipLineGap;
  }
  double rowH(const sensormesh::Node& n, bool self, bool cached, double telemWidth) const {
    double h = std::max({nodeCellH(), positionH(n, self, cached), telemetryH(n, telemWidth),
                         batteryH(n), readinessH(), ageCellH(cached), kCross});
    return h + 2 * kRowPad;
  }
};

inline const metrics& m() {
  static const metrics mm;
  return mm;
}
}  // namespace quibo::gui::tablelook
