#pragma once

#include "flatindex.h"

#include <QByteArray>

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

// The server's client connections, newest first, and the one cursor that
// every walk over them shares. Each item has a slot of its own while it is
// listed, and each slot links to the next older one, so the cursor is a
// slot: it stays on its item through the arrivals and departures of others,
// and a step follows one link. A walk by address goes straight from one item
// of that address to the next: each slot also links to the next older one of
// its address, the newest found by a hash of the address, so a text for one
// address costs the connections it goes to, not all of them. Addresses are
// dotted IPv4 text, the component's own form (no leading zeros), and are
// indexed as the 32-bit numbers they spell, one to one; a text in any other
// form matches nothing. The list never touches what it holds. Seq numbers the
// arrivals, so that a walk coming from an item of another address knows where
// it joins that address's chain; once it runs out they are numbered again
// from the oldest.
template <class T, class Seq = quint32> class ConnectionList
{
public:
    // An address to walk to, read once for a whole walk.
    class Target
    {
    public:
        explicit Target(const QByteArray &address) : m_indexed(parse(address, &m_ipv4)) {}

    private:
        friend class ConnectionList;
        quint32 m_ipv4 = 0;
        bool m_indexed = false;
    };

    ConnectionList() : m_slots(1) {}

    int size() const { return m_size; }
    // The slots held for items, listed or free: never more than the most
    // items ever listed at once since the list was last emptied by takeAll.
    int slotsHeld() const { return int(m_slots.size()) - 1; }
    // The items newest first, copied.
    std::vector<T *> items() const
    {
        std::vector<T *> all;
        all.reserve(size_t(m_size));
        for (Link at = m_slots[Ends].older; at != Ends; at = m_slots[at].older)
            all.push_back(m_slots[at].item);
        return all;
    }

    // The newest stands first; a walk in progress stays on its item.
    void pushNewest(T *item, const QByteArray &address)
    {
        if (m_lastSeq == std::numeric_limits<Seq>::max())
            renumber();
        const Link at = takeSlot();
        Slot &slot = m_slots[at];
        slot.item = item;
        slot.seq = ++m_lastSeq;
        slot.older = m_slots[Ends].older;
        m_slots[Ends].older = at;
        if (parse(address, &slot.ipv4))
            link(at);
        else
            slot.olderSame = NoChain;
        ++m_size;
    }
    // Out of the list; a walk in progress stays on the item it stood on, and
    // its next step goes on from there: from its newer neighbour, which the
    // cursor stands on now.
    bool remove(T *item)
    {
        Link newer = Ends;
        Link at = m_slots[Ends].older;
        while (at != Ends && m_slots[at].item != item)
            newer = std::exchange(at, m_slots[at].older);
        if (at == Ends)
            return false;
        Slot &slot = m_slots[at];
        if (slot.olderSame != NoChain)
            unlink(at);
        m_slots[newer].older = slot.older;
        if (m_cursor == at)
            m_cursor = newer;
        slot = Slot();
        slot.older = m_free;
        m_free = at;
        --m_size;
        return true;
    }
    std::vector<T *> takeAll()
    {
        std::vector<T *> all = items();
        std::vector<Slot>(1).swap(m_slots);
        m_free = Ends;
        m_size = 0;
        m_index.clear();
        m_cursor = Ends;
        return all;
    }

    // The cursor stands before the first item after a reset, and again after
    // a step that found nothing more.
    void resetCursor() { m_cursor = Ends; }
    bool step()
    {
        m_cursor = m_slots[m_cursor].older;
        return m_cursor != Ends;
    }
    // Steps to the next item whose address is exactly these bytes.
    bool stepTo(const QByteArray &address) { return stepTo(Target(address)); }
    bool stepTo(const Target &target)
    {
        Link next = Ends;
        if (target.m_indexed)
        {
            const Slot &at = m_slots[m_cursor];
            if (m_cursor != Ends && at.olderSame != NoChain && at.ipv4 == target.m_ipv4)
                next = at.olderSame; // the walk goes on along the chain
            else if (const Link *newest = m_index.find(target.m_ipv4))
            {
                // From the newest of the address to the first one past the cursor.
                next = *newest;
                if (m_cursor != Ends)
                    while (next != Ends && m_slots[next].seq >= at.seq)
                        next = m_slots[next].olderSame;
            }
        }
        m_cursor = next;
        return next != Ends;
    }
    T *cursor() const { return m_slots[m_cursor].item; }

private:
    // A slot's number. Slot Ends is no item's: its older link is the newest
    // item; as a link it means none, and the cursor on it stands before the
    // first item.
    using Link = quint32;
    static constexpr Link Ends = 0;
    // The chain link of an item whose address is in no chain: not dotted IPv4.
    static constexpr Link NoChain = std::numeric_limits<Link>::max();
    // An item, its arrival number (newer ones have higher numbers), the next
    // older item, and the next older one of its address. A free slot links
    // to the next free one as its older. Three words: every idle client
    // holds one.
    struct Slot
    {
        T *item = nullptr;
        quint32 ipv4 = 0;
        Seq seq = 0;
        Link older = Ends;
        Link olderSame = Ends;
    };
    struct AddressHash
    {
        quint64 operator()(quint32 ipv4) const { return quint64(ipv4) * 0x9e3779b97f4a7c15ull; }
    };

    // The number a dotted IPv4 text spells: four fields of 0 to 255, without
    // leading zeros; false for any other text. Every walk by address reads
    // one, so it is read from a copy ended by a NUL (neither digit nor dot),
    // made of two 8-byte halves that may overlap: no read checks for the end.
    // The shortest text, seven bytes, is copied as it is: its halves would
    // reach a byte before the text and before the copy.
    static bool parse(const QByteArray &text, quint32 *ipv4)
    {
        const qsizetype size = text.size();
        if (size < 7 || size > 15)
            return false;
        unsigned char copy[16];
        if (size >= 8)
        {
            std::memcpy(copy, text.constData(), 8);
            std::memcpy(copy + size - 8, text.constData() + size - 8, 8);
        }
        else
            std::memcpy(copy, text.constData(), size_t(size));
        copy[size] = 0;
        const unsigned char *p = copy;
        quint32 value = 0;
        for (int field = 0;; ++field)
        {
            unsigned digit = unsigned(*p - '0');
            if (digit > 9)
                return false;
            unsigned number = digit;
            // A second and a third digit, never after a leading 0.
            if ((digit = unsigned(*++p - '0')) <= 9)
            {
                if (number == 0)
                    return false;
                number = number * 10 + digit;
                if ((digit = unsigned(*++p - '0')) <= 9)
                {
                    number = number * 10 + digit;
                    ++p;
                    if (number > 255)
                        return false;
                }
            }
            value = value << 8 | number;
            if (field == 3)
                break;
            if (*p++ != '.')
                return false;
        }
        *ipv4 = value;
        return p == copy + size;
    }
    Link takeSlot()
    {
        if (m_free != Ends)
            return std::exchange(m_free, m_slots[m_free].older);
        m_slots.emplace_back();
        return Link(m_slots.size() - 1);
    }
    // The item becomes the newest of its address's chain.
    void link(Link at)
    {
        Slot &slot = m_slots[at];
        if (Link *newest = m_index.find(slot.ipv4))
        {
            slot.olderSame = *newest;
            *newest = at;
        }
        else
        {
            slot.olderSame = Ends;
            m_index.put(slot.ipv4, at);
        }
    }
    // Takes the item out of its address's chain.
    void unlink(Link at)
    {
        const Slot &slot = m_slots[at];
        Link *newest = m_index.find(slot.ipv4);
        if (*newest == at)
        {
            if (slot.olderSame != Ends)
                *newest = slot.olderSame;
            else
                m_index.erase(slot.ipv4);
            return;
        }
        for (Link newer = *newest;; newer = m_slots[newer].olderSame)
        {
            if (m_slots[newer].olderSame == at)
            {
                m_slots[newer].olderSame = slot.olderSame;
                return;
            }
        }
    }
    // Numbers the items again from 1, the oldest first; the order stays.
    void renumber()
    {
        m_lastSeq = Seq(m_size);
        Seq seq = m_lastSeq;
        for (Link at = m_slots[Ends].older; at != Ends; at = m_slots[at].older)
            m_slots[at].seq = seq--;
    }

    std::vector<Slot> m_slots;                     // slot Ends first
    FlatIndex<quint32, Link, AddressHash> m_index; // address -> slot of its newest item
    Link m_free = Ends;                            // the first free slot
    int m_size = 0;
    Seq m_lastSeq = 0;
    Link m_cursor = Ends;
};
