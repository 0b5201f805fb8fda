// Texts derived from names and ids. They work by code point, never cutting a character.
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include "quibo-gui/account/names.h"

namespace quibo::gui {
namespace {

// The first code point of s (one or two UTF-16 units).
QString firstChar(const QString& s) {
  if (s.isEmpty()) return {};
  if (s.at(0).isHighSurrogate() && s.size() > 1 && s.at(1).isLowSurrogate()) return s.left(2);
  return s.left(1);
}

QStringList words(const QString& s) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"));
  return s.split(blanks, Qt::SkipEmptyParts);
}

}  // namespace

std::string initialsOfName(const std::string& name) {
  const QStringList w = words(QString::fromStdString(name));
  if (w.isEmpty()) return "?";
  QString out = firstChar(w.at(0));
  if (w.size() > 1) out += firstChar(w.at(1));
  return out.toUpper().toStdString();
}

std::string nameFromEmail(const std::string& email) {
  QString s = QString::fromStdString(email).trimmed();
  if (const qsizetype at = s.indexOf(QLatin1Char('@')); at >= 0) s = s.left(at);
  if (s.isEmpty()) return "Account";
  const QString first = firstChar(s);
  return (first.toUpper() + s.mid(first.size())).toStdString();
}

std::string shortDep(const std::string& id) {
  if (id.size() <= 11) return id;
  std::size_t cut = 8;
  // Back up to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return id.substr(0, cut) + "\u2026";
}

std::string titleWords(const std::string& s) {
  const QString in = QString::fromStdString(s);
  QString out;
  bool atStart = true;
  for (qsizetype i = 0; i < in.size();) {
    const QString c = firstChar(in.mid(i, 2));
    if (c.at(0).isSpace()) {
      atStart = true;
      out += c;
    } else {
      out += atStart ? c.toUpper() : c;
      atStart = false;
    }
    i += c.size();
  }
  return out.toStdString();
}

}  // namespace quibo::gui
