#pragma once

#include "flatindex.h"

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <vector>

// The server's client connections, newest first, and the one cursor that
// every walk over them shares. A walk by address goes straight from one
// connection of that address to the next: the list keeps, for each address,
// a chain of its connections newest first, its head found by a hash of the
// address, so a text for one address costs the connections it goes to, not
// all of them. A dotted IPv4 address (at most 15 characters) fits two machine
// words, compared at once. The list never touches what it holds.
template <class T> class ConnectionList
{
public:
    int size() const { return int(m_items.size()); }
    const std::vector<T *> &items() const { return m_items; }

    // The newest stands first; a walk in progress stays on its item.
    void pushNewest(T *item, const QByteArray &address)
    {
        Entry entry;
        entry.seq = ++m_lastSeq;
        if (makeKey(address, entry.key))
        {
            if (quint64 *head = m_index.find(entry.key))
            {
                entry.older = *head;
                *head = entry.seq;
            }
            else
                m_index.put(entry.key, entry.seq);
        }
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
        Key key;
        // No address is longer than a dotted IPv4 one: such a target matches none.
        const quint64 *head = makeKey(address, key) ? m_index.find(key) : nullptr;
        if (head)
        {
            quint64 next = 0;
            if (m_cursor >= 0 && m_entries[size_t(m_cursor)].key == key)
                next = m_entries[size_t(m_cursor)].older; // the walk goes on along the chain
            else
            {
                // From the newest of the address to the first one past the cursor.
                const quint64 past = m_cursor >= 0 ? m_entries[size_t(m_cursor)].seq : ~quint64(0);
                next = *head;
                while (next != 0 && next >= past)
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
    // Zero-padded, with its length in the last byte; 0xff there for an
    // address too long to be one, which stays out of the index.
    struct Key
    {
        quint64 words[2] = {};
        bool operator==(const Key &other) const { return words[0] == other.words[0] && words[1] == other.words[1]; }
        bool indexed() const { return quint8(words[1] >> 56) != 0xff; }
    };
    struct KeyHash
    {
        quint64 operator()(const Key &key) const
        {
            const quint64 mixed = (key.words[0] * 0x9e3779b97f4a7c15ull) ^ (key.words[1] * 0xc2b2ae3d27d4eb4full);
            return mixed ^ (mixed >> 29);
        }
    };
    // An item's place in the index: its arrival number (the list is in
    // falling order of them) and that of the next older item of its address
    // (0: none).
    struct Entry
    {
        Key key;
        quint64 seq = 0;
        quint64 older = 0;
    };

    static bool makeKey(const QByteArray &address, Key &key)
    {
        key = Key();
        unsigned char bytes[sizeof key.words] = {};
        const bool fits = address.size() < qsizetype(sizeof bytes);
        if (fits)
            std::memcpy(bytes, address.constData(), size_t(address.size()));
        bytes[sizeof bytes - 1] = fits ? quint8(address.size()) : 0xff;
        std::memcpy(key.words, bytes, sizeof bytes);
        return fits;
    }
    // The index of the item with this arrival number, which is in the list.
    int indexOf(quint64 seq) const
    {
        const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), seq,
                                         [](const Entry &entry, quint64 s) { return entry.seq > s; });
        return int(it - m_entries.begin());
    }
    // Takes the item out of its address's chain.
    void unlink(const Entry &entry)
    {
        if (!entry.key.indexed())
            return;
        quint64 *head = m_index.find(entry.key);
        if (*head == entry.seq)
        {
            if (entry.older != 0)
                *head = entry.older;
            else
                m_index.erase(entry.key);
            return;
        }
        for (quint64 at = *head;;)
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

    std::vector<T *> m_items;
    std::vector<Entry> m_entries;                   // the items' places in the index, same order
    FlatIndex<Key, quint64, KeyHash> m_index;       // address -> arrival number of its newest item
    quint64 m_lastSeq = 0;
    int m_cursor = -1;                              // -1: before the first
};
