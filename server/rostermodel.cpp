#include "rostermodel.h"

#include <algorithm>

int RosterModel::rowCount(const QModelIndex &parent) const
{
    // A list: only the root has rows.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant RosterModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.model() != this || index.row() >= m_rows.size())
        return QVariant();
    // An address is dotted decimal: ASCII.
    return QString::fromLatin1(m_rows.at(index.row()));
}

void RosterModel::setRows(const QList<QByteArray> &rows)
{
    if (rows.size() == m_rows.size() + 1 && std::equal(m_rows.cbegin(), m_rows.cend(), rows.cbegin() + 1))
    {
        beginInsertRows(QModelIndex(), 0, 0);
        m_rows = rows;
        endInsertRows();
        return;
    }
    beginResetModel();
    m_rows = rows;
    endResetModel();
}

void RosterModel::clear()
{
    beginResetModel();
    // Not clear(): that keeps the list's capacity.
    m_rows = QList<QByteArray>();
    endResetModel();
}
