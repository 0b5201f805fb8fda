// Start-up to first frame: the shell (previewing a relay session) against a bare Qt Widgets
// program showing an empty window of the same size. Both end at their first paint; each run is
// a fresh process and the two kinds alternate.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

// In a namespace of its own: the window benchmarks compile as one unit.
namespace {
namespace gui_bench_startup {

constexpr int kRuns = 20;

// A 1920 x 1080 offscreen screen: the shell keeps to its screen, and the platform's default
// screen (800 x 600) would give it a smaller window than the bare one.
QString screenConfig(const QTemporaryDir& tmp) {
  const QString path = tmp.path() + "/screen.json";
  QFile f(path);
  if (f.open(QIODevice::WriteOnly)) {
    f.write(R"({"screens": [{"name": "bench", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
            R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  }
  return path;
}

QProcessEnvironment baseEnv(const QTemporaryDir& tmp) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("QT_SCALE_FACTOR"));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"),
             QStringLiteral("offscreen:configfile=") + screenConfig(tmp));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), tmp.path() + "/xdg");
  env.insert(QStringLiteral("QUIBO_CONFIG_DIR"), tmp.path() + "/cfg");
  env.insert(QStringLiteral("QUIBO_NO_KEYRING"), QStringLiteral("1"));
  env.insert(QStringLiteral("QUIBO_GUI_PREVIEW"), QStringLiteral("relaying"));
  env.insert(QStringLiteral("QUIBO_GUI_EXIT_AFTER_FIRST_PAINT"), QStringLiteral("1"));
  return env;
}

// Milliseconds from start to exit, or -1 when the program failed.
double timeRun(const QString& program, const QStringList& args, const QProcessEnvironment& env,
               QByteArray* err = nullptr) {
  QProcess p;
  p.setProcessEnvironment(env);
  QElapsedTimer t;
  t.start();
  p.start(program, args);
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
  if (err) *err = p.readAllStandardError();
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  static int argc = 1;
  static char arg0[] = "gui_bench";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

  QTemporaryDir tmp;
  const QProcessEnvironment env = baseEnv(tmp);
  const QString shell = QStringLiteral(QUIBO_GUI_EXE);
  const QString bare = QStringLiteral(QUIBO_BARE_WINDOW_EXE);

  // The shell's window height, from its layout dump.
  QProcessEnvironment dumpEnv = env;
  dumpEnv.insert(QStringLiteral("QUIBO_GUI_DEBUG_LAYOUT"), QStringLiteral("1"));
  QByteArray err;
  if (timeRun(shell, {}, dumpEnv, &err) < 0) {
    state.SkipWithError("the shell did not reach its first paint");
    return;
  }
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("windowLogicalH=(\\d+\\.\\d)")).match(QString::fromUtf8(err));
  if (!m.hasMatch()) {
    state.SkipWithError("no layout dump");
    return;
  }
  const int height = static_cast<int>(std::ceil(m.captured(1).toDouble()));
  const QStringList bareArgs{QStringLiteral("1398"), QString::number(height)};

  for (auto _ : state) {
    std::vector<double> shellMs, bareMs;
    for (int i = 0; i < kRuns; ++i) {
      const double s = timeRun(shell, {}, env);
      const double b = timeRun(bare, bareArgs, env);
      if (s < 0 || b < 0) {
        state.SkipWithError("a run failed");
        return;
      }
      shellMs.push_back(s);
      bareMs.push_back(b);
    }
    const double ms = median(shellMs);
    const double base = median(bareMs);
    state.counters["shell_ms"] = ms;
    state.counters["bare_ms"] = base;
    state.counters["ratio"] = ms / base;
    state.counters["height"] = height;
  }
}


BENCHMARK(BM_StartupToFirstPaint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace gui_bench_startup
}  // namespace
