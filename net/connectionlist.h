#pragma once

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <vector>

// The server's client connections, newest first, and the one cursor that
// every walk over them shares. A walk by address runs over a compact copy of
// the addresses: a dotted IPv4 address (at most 15 characters) fits two
// machine words, compared at once. The list never touches what it holds.
template <class T> class ConnectionList
{
public:
    int size() const { return int(m_items.size()); }
    const std::vector<T *> &items() const { return m_items; }

    // The newest stands first; a walk in progress stays on its item.
    void pushNewest(T *item, const QByteArray &address)
    {
        m_items.insert(m_items.begin(), item);
        Key key;
        makeKey(address, key);
        m_keys.insert(m_keys.begin(), key);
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
        m_items.erase(it);
        m_keys.erase(m_keys.begin() + index);
        if (index <= m_cursor)
            --m_cursor;
        return true;
    }
    std::vector<T *> takeAll()
    {
        std::vector<T *> all;
        all.swap(m_items);
        m_keys.clear();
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
        if (makeKey(address, key))
        {
            for (int i = m_cursor + 1; i < size(); ++i)
            {
                if (m_keys[size_t(i)] == key)
                {
                    m_cursor = i;
                    return true;
                }
            }
        }
        m_cursor = -1;
        return false;
    }
    T *cursor() const { return m_cursor >= 0 && m_cursor < size() ? m_items[size_t(m_cursor)] : nullptr; }

private:
    // Zero-padded, with its length in the last byte.
    struct Key
    {
        quint64 words[2] = {};
        bool operator==(const Key &other) const { return words[0] == other.words[0] && words[1] == other.words[1]; }
    };
    static bool makeKey(const QByteArray &address, Key &key)
    {
        key = Key();
        char bytes[sizeof key.words] = {};
        if (address.size() >= qsizetype(sizeof bytes))
            return false;
        std::memcpy(bytes, address.constData(), size_t(address.size()));
        bytes[sizeof bytes - 1] = char(address.size());
        std::memcpy(key.words, bytes, sizeof bytes);
        return true;
    }

    std::vector<T *> m_items;
    std::vector<Key> m_keys; // the items' addresses, same order
    int m_cursor = -1;       // -1: before the first
};
