#pragma once

// Progress lines for standard output ("[sim/mavlink] ...", "[videofeed] ..."). The desktop
// program turns fd 1 into a pipe its console reads, so each line goes out in one write and lines
// of several threads never interleave. Tests swap the sink to collect the lines.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quibo {

// Receives one line at a time, without its newline.
using StdoutSink = std::function<void(std::string_view line)>;

// Replaces the sink and returns the previous one; an empty sink restores standard output.
StdoutSink SetStdoutSink(StdoutSink sink);

// Writes line and a newline (a trailing newline in line is not doubled).
void WriteStdoutLine(std::string_view line);

// Collects every standard-output line written while it lives; the previous sink comes back at
// destruction. Safe to read while other threads write.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::vector<std::string> Lines() const;
  void Clear();

 private:
  struct state;
  state* s_;
  StdoutSink prev_;
};

}  // namespace quibo
