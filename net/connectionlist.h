#pragma once

#include "flatindex.h"

#include <QByteArray>

#include <algorithm>
#include <limits>
#include <vector>

// The server's client connections, newest first, and the one cursor that
// every walk over them shares. A walk by address goes straight from one
// connection of that address to the next: the list keeps, for each address,
// a chain of its connections newest first, its head found by a hash of the
// address, so a text for one address costs the connections it goes to, not
// all of them. Addresses are dotted IPv4 text, the component's own form
// (no leading zeros), and are indexed as the 32-bit numbers they spell, one
// to one; a text in any other form matches nothing. The list never touches
// what it holds. Seq numbers the arrivals; once it runs out they are numbered
// again from the oldest.
template <class T, class Seq = quint32> class ConnectionList
{
public:
    int size() const { return int(m_items.size()); }
    const std::vector<T *> &items() const { return m_items; }

    // The newest stands first; a walk in progress stays on its item.
    void pushNewest(T *item, const QByteArray &address)
    {
        if (m_lastSeq == std::numeric_limits<Seq>::max())
            renumber();
        Entry entry;
        entry.seq = ++m_lastSeq;
        entry.indexed = parse(address, &entry.ipv4);
        if (entry.indexed)
            link(entry);
        m_items.insert(m_items.begin(), item);
        m_entries.insert(m_entries.begin(), entry);
        if (m_cursor >= 0)
            ++m_cursor;
    }
    // Out of the list; a walk in progress stays on the item it stood on, and
    // its next step goes on from there.
    bool remove(T *item)
    {
        const auto it = std::find(m_items.begin(), m_items.end(), item);
        if (it == m_items.end())
            return false;
        const int index = int(it - m_items.begin());
        unlink(m_entries[size_t(index)]);
        m_items.erase(it);
        m_entries.erase(m_entries.begin() + index);
        if (index <= m_cursor)
            --m_cursor;
        return true;
    }
    std::vector<T *> takeAll()
    {
        std::vector<T *> all;
        all.swap(m_items);
        m_entries.clear();
        m_index.clear();
        m_cursor = -1;
        return all;
    }

    // The cursor stands before the first item after a reset, and again after
    // a step that found nothing more.
    void resetCursor() { m_cursor = -1; }
    bool step()
    {
        if (m_cursor + 1 < size())
        {
            ++m_cursor;
            return true;
        }
        m_cursor = -1;
        return false;
    }
    // Steps to the next item whose address is exactly these bytes.
    bool stepTo(const QByteArray &address)
    {
        quint32 ipv4 = 0;
        const Seq *head = parse(address, &ipv4) ? m_index.find(ipv4) : nullptr;
        if (head)
        {
            Seq next = 0;
            const Entry *at = m_cursor >= 0 ? &m_entries[size_t(m_cursor)] : nullptr;
            if (at && at->indexed && at->ipv4 == ipv4)
                next = at->older; // the walk goes on along the chain
            else
            {
                // From the newest of the address to the first one past the cursor.
                next = *head;
                while (at && next != 0 && next >= at->seq)
                    next = m_entries[size_t(indexOf(next))].older;
            }
            if (next != 0)
            {
                m_cursor = indexOf(next);
                return true;
            }
        }
        m_cursor = -1;
        return false;
    }
    T *cursor() const { return m_cursor >= 0 && m_cursor < size() ? m_items[size_t(m_cursor)] : nullptr; }

private:
    // An item's place in the index: its arrival number (the list is in
    // falling order of them) and that of the next older item of its address
    // (0: none).
    struct Entry
    {
        quint32 ipv4 = 0;
        Seq seq = 0;
        Seq older = 0;
        bool indexed = false;
    };
    struct AddressHash
    {
        quint64 operator()(quint32 ipv4) const { return quint64(ipv4) * 0x9e3779b97f4a7c15ull; }
    };

    // The number a dotted IPv4 text spells: four fields of 0 to 255, without
    // leading zeros; false for any other text.
    static bool parse(const QByteArray &text, quint32 *ipv4)
    {
        const char *p = text.constData();
        const char *const end = p + text.size();
        quint32 value = 0;
        for (int field = 0; field < 4; ++field)
        {
            if (field > 0 && (p == end || *p++ != '.'))
                return false;
            const char *const first = p;
            unsigned number = 0;
            while (p != end && *p >= '0' && *p <= '9' && p - first < 3)
                number = number * 10 + unsigned(*p++ - '0');
            if (p == first || number > 255 || (*first == '0' && p - first > 1))
                return false;
            value = value << 8 | number;
        }
        *ipv4 = value;
        return p == end;
    }
    // The index of the item with this arrival number, which is in the list.
    int indexOf(Seq seq) const
    {
        const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), seq,
                                         [](const Entry &entry, Seq s) { return entry.seq > s; });
        return int(it - m_entries.begin());
    }
    // The item becomes the newest of its address's chain.
    void link(Entry &entry)
    {
        if (Seq *head = m_index.find(entry.ipv4))
        {
            entry.older = *head;
            *head = entry.seq;
        }
        else
            m_index.put(entry.ipv4, entry.seq);
    }
    // Takes the item out of its address's chain.
    void unlink(const Entry &entry)
    {
        if (!entry.indexed)
            return;
        Seq *head = m_index.find(entry.ipv4);
        if (*head == entry.seq)
        {
            if (entry.older != 0)
                *head = entry.older;
            else
                m_index.erase(entry.ipv4);
            return;
        }
        for (Seq at = *head;;)
        {
            Entry &newer = m_entries[size_t(indexOf(at))];
            if (newer.older == entry.seq)
            {
                newer.older = entry.older;
                return;
            }
            at = newer.older;
        }
    }
    // Numbers the items again from 1, the oldest first, and rebuilds the chains.
    void renumber()
    {
        m_index.clear();
        m_lastSeq = 0;
        for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it)
        {
            it->seq = ++m_lastSeq;
            it->older = 0;
            if (it->indexed)
                link(*it);
        }
    }

    std::vector<T *> m_items;
    std::vector<Entry> m_entries;                 // the items' places in the index, same order
    FlatIndex<quint32, Seq, AddressHash> m_index; // address -> arrival number of its newest item
    Seq m_lastSeq = 0;
    int m_cursor = -1; // -1: before the first
};
