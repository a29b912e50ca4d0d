#pragma once

#include <QtGlobal>

#include <cstddef>
#include <vector>

// A map from small keys to small values held in one flat array: open
// addressing with linear probing, and removal by shifting the later entries of
// a run back, so no removed entry is left behind to be probed past. Once it
// has grown to its size, lookups, insertions and removals allocate nothing.
// A value equal to V() marks a free slot, so no stored value may be V().
// Hash(key) gives a well-mixed 64-bit number; the slot is taken from its top bits.
template <class K, class V, class Hash> class FlatIndex
{
public:
    int size() const { return m_count; }

    // The key's value, or null; valid until the next put or erase.
    V *find(const K &key)
    {
        if (m_count == 0)
            return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask())
        {
            Slot &slot = m_slots[i];
            if (slot.value == V())
                return nullptr;
            if (slot.key == key)
                return &slot.value;
        }
    }

    // Sets the key's value (never V()), inserting the key when absent.
    void put(const K &key, const V &value)
    {
        if (V *held = find(key))
        {
            *held = value;
            return;
        }
        insert(key, value);
    }

    // Inserts a key that find() did not find, with its value (never V()).
    void insert(const K &key, const V &value)
    {
        // At most three quarters full, so every probe ends soon at a free slot.
        if (size_t(m_count + 1) * 4 > m_slots.size() * 3)
            grow();
        place(key, value);
        ++m_count;
    }

    void erase(const K &key)
    {
        if (m_count == 0)
            return;
        size_t hole = home(key);
        for (;; hole = (hole + 1) & mask())
        {
            if (m_slots[hole].value == V())
                return;
            if (m_slots[hole].key == key)
                break;
        }
        // Each later entry of the run whose probe passes over the hole moves
        // into it, and its own slot becomes the hole.
        for (size_t j = (hole + 1) & mask(); m_slots[j].value != V(); j = (j + 1) & mask())
        {
            const size_t from = home(m_slots[j].key);
            if (((j - from) & mask()) >= ((j - hole) & mask()))
            {
                m_slots[hole] = m_slots[j];
                hole = j;
            }
        }
        m_slots[hole] = Slot();
        --m_count;
    }

    void clear()
    {
        m_slots.clear();
        m_shift = 64;
        m_count = 0;
    }

private:
    struct Slot
    {
        K key{};
        V value{};
    };

    size_t mask() const { return m_slots.size() - 1; }
    size_t home(const K &key) const { return size_t(quint64(Hash()(key)) >> m_shift); }
    void place(const K &key, const V &value)
    {
        size_t i = home(key);
        while (m_slots[i].value != V())
            i = (i + 1) & mask();
        m_slots[i] = Slot{key, value};
    }
    void grow()
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        const size_t capacity = old.empty() ? 16 : old.size() * 2;
        m_slots.assign(capacity, Slot());
        m_shift = 64;
        for (size_t s = capacity; s > 1; s >>= 1)
            --m_shift;
        for (const Slot &slot : old)
            if (slot.value != V())
                place(slot.key, slot.value);
    }

    std::vector<Slot> m_slots; // a power of two of them, or none
    int m_shift = 64;          // 64 - log2(slots)
    int m_count = 0;
};
