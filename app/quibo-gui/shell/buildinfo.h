#pragma once

// The build stamp shown in the window, the console and the run log: "<version>+<build>".

#include <string>
#include <utility>

namespace quibo::gui::buildinfo {

// Set by this package's start-up code; tests may replace it.
extern std::string Stamp;

// Version before the first "+", build after it; without a "+" the build is "dev".
std::pair<std::string, std::string> split(const std::string& stamp);

std::string Version();
std::string Build();

// "Quibo Relay <version> · build <build>"
std::string FooterText();

}  // namespace quibo::gui::buildinfo

namespace quibo::gui {

// The tab bar's tag: "dev" for a development build, else "v<version> (build <build>)".
std::string buildTag(const std::string& stamp = buildinfo::Stamp);

}  // namespace quibo::gui
