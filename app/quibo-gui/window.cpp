#include "quibo-gui/window.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "version/version.h"

namespace quibo::gui {

void SetupApplication(QApplication& app) {
  app.setApplicationName(QString::fromLatin1(kWindowTitle));
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
}

std::unique_ptr<QMainWindow> NewMainWindow() {
  auto w = std::make_unique<QMainWindow>();
  w->setObjectName(QStringLiteral("mainWindow"));
  w->setWindowTitle(QString::fromLatin1(kWindowTitle));

  auto* central = new QWidget;
  central->setObjectName(QStringLiteral("central"));
  auto* layout = new QVBoxLayout(central);
  auto* title = new QLabel(QString::fromLatin1(kWindowTitle));
  title->setObjectName(QStringLiteral("titleLabel"));
  title->setAlignment(Qt::AlignCenter);
  QFont f = title->font();
  f.setPointSize(f.pointSize() * 2);
  title->setFont(f);
  auto* ver = new QLabel(QString::fromStdString(version::Full()));
  ver->setObjectName(QStringLiteral("versionLabel"));
  ver->setAlignment(Qt::AlignCenter);
  ver->setTextFormat(Qt::PlainText);
  layout->addStretch();
  layout->addWidget(title);
  layout->addWidget(ver);
  layout->addStretch();
  w->setCentralWidget(central);
  w->resize(1024, 640);
  return w;
}

}  // namespace quibo::gui
