/*
 * Moves long-lived widgets between short-lived columns and a hidden holder. A new box takes the
 * widgets over on construction, and its destructor gives back those it still has. Old and new
 * columns may overlap, so the parent decides who owns a widget.
 */
#include "quibo-gui/mesh/keep.h"

#include <QPointer>
#include <QVBoxLayout>
#include <vector>

#include "quibo-gui/mesh/mesh.h"
#include "quibo-gui/shell/ui.h"

namespace quibo::gui {

namespace {

class keptBox : public QWidget {
 public:
  keptBox(QWidget* keeper, std::initializer_list<QWidget*> kept, float gap) : keeper_(keeper) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(static_cast<int>(gap));
    for (QWidget* w : kept) {
      if (!w) continue;
      kept_.emplace_back(w);
      v->addWidget(w);  // re-parents w from the old column (or the holder)
      // Needed because a widget coming from the holder was hidden explicitly and would stay so.
      w->show();
    }
  }
  // Runs before QWidget's destructor deletes the children.
  ~keptBox() override {
    for (const QPointer<QWidget>& w : kept_) {
      // A null pointer means the widget was deleted elsewhere; another parent means a newer box
      // has it, and taking it back would empty that column.
      if (!w || w->parentWidget() != this) continue;  // moved on to a newer column already
      w->hide();
      w->setParent(keeper_);
    }
  }

 private:
  QPointer<QWidget> keeper_;
  std::vector<QPointer<QWidget>> kept_;
};

}  // namespace

QWidget* meshKeeper(Ui& ui) {
  MeshState& m = *ui.mesh;
  if (!m.keeper) {
    m.keeper = std::make_unique<QWidget>();
    m.keeper->setObjectName(QStringLiteral("meshKeeper"));
    m.keeper->hide();
  }
  return m.keeper.get();
}

QWidget* newKeptBox(Ui& ui, std::initializer_list<QWidget*> kept, float gap) {
  return new keptBox(meshKeeper(ui), kept, gap);
}

QWidget* keptAlone(Ui& ui, QWidget* w) { return newKeptBox(ui, {w}); }

}  // namespace quibo::gui
