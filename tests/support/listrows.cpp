/*
 * Reads the display text straight from the model, below the view's root index; the view must
 * already have a model.
 */
#include "listrows.h"

#include <QAbstractItemModel>
#include <QListView>

QStringList ListRows(const QListView *view)
{
    QStringList out;
    const QAbstractItemModel *model = view->model();
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row)
        out.append(model->index(row, view->modelColumn(), view->rootIndex()).data().toString());
    return out;
}
