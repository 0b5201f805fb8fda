#include "quibo-gui/shell/buildinfo.h"

namespace quibo::gui::buildinfo {

std::string Stamp = "0.0.0-dev+dev";

namespace {
// The released stamp; defined after Stamp in this file, so it runs after Stamp's initialiser.
[[maybe_unused]] const bool kStampSet = (Stamp = "0.1.43+52", true);
}  // namespace

std::pair<std::string, std::string> split(const std::string& stamp) {
  const std::size_t plus = stamp.find('+');
  if (plus == std::string::npos) return {stamp, "dev"};
  return {stamp.substr(0, plus), stamp.substr(plus + 1)};
}

std::string Version() { return split(Stamp).first; }
std::string Build() { return split(Stamp).second; }

std::string FooterText() { return "Quibo Relay " + Version() + " \u00b7 build " + Build(); }

}  // namespace quibo::gui::buildinfo

namespace quibo::gui {

std::string buildTag(const std::string& stamp) {
  const auto [version, build] = buildinfo::split(stamp);
  if (build == "dev") return "dev";
  return "v" + version + " (build " + build + ")";
}

}  // namespace quibo::gui
