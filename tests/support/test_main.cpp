// The main of every test executable: a Qt core application on the test thread, so sockets,
// timers and queued calls work, then GoogleTest.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "base/thread_exit.h"

int main(int argc, char** argv) {
  quibo::OrderThreadExitCleanup();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
