// The default dialogs show outside text as given, never as markup.
#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <gtest/gtest.h>

#include "quibo-gui/mesh/dialogs.h"

namespace quibo::gui {
namespace {

// Null means none or several, so a dialog opened twice fails the caller's check too.
QMessageBox* onlyBox(QWidget& parent) {
  const QList<QMessageBox*> boxes = parent.findChildren<QMessageBox*>();
  return boxes.size() == 1 ? boxes.front() : nullptr;
}

TEST(MeshDialogs, ErrorAndInformationShowPlainText) {
  struct Case {
    bool error;
    std::string title, text, wantTitle;
  };
  const Case cases[] = {
      {true, "", "Bluetooth scan failed: <b>no adapter</b> & more", "Error"},
      {false, "No gateway found", "No gateway\n<i>in range</i>", "No gateway found"},
  };
  const DialogPresenter d = NewDialogPresenter();
  for (const Case& c : cases) {
    // A fresh parent for each row keeps earlier boxes out of the count. The presenter must return
    // with the box still open, or the checks below would not be reached.
    QWidget parent;
    if (c.error) {
      d.error(&parent, c.text);
    } else {
      d.info(&parent, c.title, c.text);
    }
    QMessageBox* box = onlyBox(parent);
    ASSERT_NE(box, nullptr) << c.text;
    // text() returns the raw string in either format, so only this check shows that <b> is not
    // rendered as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), c.text);
    EXPECT_EQ(box->windowTitle().toStdString(), c.wantTitle);
    EXPECT_EQ(box->icon(), c.error ? QMessageBox::Critical : QMessageBox::Information);
    box->close();
  }
}

}  // namespace
}  // namespace quibo::gui
