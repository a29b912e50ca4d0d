#pragma once

#include <QStringList>

class QListView;

// The texts of a list view's rows, top to bottom, as its model gives them to
// be shown: what the server's roster or any other list box holds.
QStringList ListRows(const QListView *view);
