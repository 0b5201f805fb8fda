// sd-capture: writes a generated beacon SD capture, for trying the import card by hand.
//
//   sd-capture OUT [--records N] [--stray B] [--step S]
//
// N records (1000 unless given) one S seconds after the other (1 unless given; 0: all at one
// time), then B stray bytes (0 unless given), as a power cut mid-write leaves them.
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/sd_captures.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sd-capture OUT [--records N] [--stray B] [--step S]\n");
    return 2;
  }
  quibo::testsupport::SDCaptureSpec spec;
  for (int i = 2; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--records") == 0) {
      spec.records = v;
    } else if (std::strcmp(argv[i], "--stray") == 0) {
      spec.strayBytes = v % quibo::testsupport::kSDRecordBytes;
    } else if (std::strcmp(argv[i], "--step") == 0) {
      spec.stepSeconds = static_cast<std::uint32_t>(v);
    } else {
      std::fprintf(stderr, "sd-capture: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  QFile f(QString::fromLocal8Bit(argv[1]));
  const QByteArray bytes = quibo::testsupport::SDCaptureBytes(spec);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
    std::fprintf(stderr, "sd-capture: %s: %s\n", argv[1], f.errorString().toLocal8Bit().constData());
    return 1;
  }
  std::printf("%s: %d records, %lld bytes\n", argv[1], spec.records,
              static_cast<long long>(bytes.size()));
  return 0;
}
