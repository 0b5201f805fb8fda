#pragma once

// Widgets of the mesh column that outlive its rebuilds. The column is built anew on every tab
// switch and render; the gateway host, the transport switch, the link diagram and the node table
// are made once and moved into each new column. A kept box hands its kept widgets back to one
// hidden holder when it is deleted, so the old column's deletion never takes them along.

#include <QWidget>
#include <initializer_list>

namespace quibo::gui {

class Ui;

// A column of the kept widgets (at full width, gap apart), each re-parented from wherever it was.
// When the box goes, the kept widgets move to the hidden holder instead of being deleted.
QWidget* newKeptBox(Ui& ui, std::initializer_list<QWidget*> kept, float gap = 0);
// w alone in a kept box.
QWidget* keptAlone(Ui& ui, QWidget* w);
// The hidden holder (made on first use; a child of nothing, deleted with the mesh state).
QWidget* meshKeeper(Ui& ui);

}  // namespace quibo::gui
