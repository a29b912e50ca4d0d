#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QList>

// The roster as the server window's list box shows it: one row per connected
// client, its address as the bytes its connection holds. A row shares those
// bytes, so it costs one QByteArray in the list and no heap of its own; its
// text is decoded only when a view or a screen reader asks for it.
class RosterModel : public QAbstractListModel
{
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Shows exactly these rows. An arrival adds one row on top of the rows
    // already shown: then that row is inserted; any other change is one reset.
    void setRows(const QList<QByteArray> &rows);
    // Removes all rows, in one reset.
    void clear();
    const QList<QByteArray> &rows() const { return m_rows; }

private:
    QList<QByteArray> m_rows;
};
