#pragma once

#include "flatindex.h"

#include <QtGlobal>

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>
#include <vector>

class TcpConnection;

// The connections with data waiting, served address by address. Each turn is
// charged to its address by what it cost (one, plus one for every
// BytesPerTurn bytes it sent, to however many connections), and the address
// charged least so far goes next; an address that becomes ready starts level
// with the turn now running. So one address with many connections, or one
// connection whose texts go to many, gets its share of the event loop and no
// more, and an address that has just become ready waits for at most the turn
// that runs. Connections of one address take their turns in the order they
// became ready.
//
// Most of the time one address at a time is ready: it is held on its own,
// with no index, queue or order touched. The moment a second connection
// becomes ready, that address moves into the full structures as it stands
// (its charge, its turn), and the new one joins it there. Those are flat
// arrays reused from turn to turn, so a turn allocates nothing once they have
// grown.
//
// The order is kept in two parts. Every address charged no more than the
// clock (the turn now running) is level with it: those wait first come,
// first served, in a plain queue, which is where a busy relay's addresses
// are, each served once and gone. Only an address charged beyond the clock
// waits in a heap. Nothing ever waits below the clock, and the clock moves on
// only once nobody is level with it; whoever waits in the heap at the clock's
// own charge came before everyone in the plain queue. So the least charged,
// then the earliest, goes next, as with one heap.
template <class T> class BasicReadyQueue
{
public:
    static constexpr qint64 BytesPerTurn = 256;

    // True when no connection waits for a turn (one may be in its turn).
    bool empty() const
    {
        return m_levelHead == m_level.size() && m_later.empty() && !(m_solo.active && m_solo.waiting && !m_solo.inTurn);
    }

    void push(T *c, quint32 address)
    {
        if (m_solo.active)
        {
            // The next connection of the address in its turn: it waits for
            // that turn to end, as in the full structures.
            if (m_solo.address == address && !m_solo.waiting)
            {
                m_solo.connection = c;
                m_solo.waiting = true;
                return;
            }
            spillSolo();
        }
        else if (m_byAddress.size() == 0)
        {
            m_solo.active = true;
            m_solo.address = address;
            m_solo.connection = c;
            m_solo.waiting = true;
            m_solo.inTurn = false;
            m_solo.start = m_clock;
            return;
        }
        const quint32 index = recordFor(address);
        Record &r = m_records[index];
        const bool wasIdle = r.head < 0;
        append(index, c);
        if (!r.inTurn && wasIdle)
        {
            r.start = std::max(r.start, m_clock);
            pushOrder(r.start, index);
        }
    }

    // The next connection to serve (null when it went away meanwhile); its
    // address's turn runs until finish(). Only when not empty().
    T *take(quint32 *address)
    {
        if (m_solo.active)
        {
            *address = m_solo.address;
            m_solo.inTurn = true;
            m_solo.waiting = false;
            m_clock = std::max(m_clock, m_solo.start);
            return std::exchange(m_solo.connection, nullptr);
        }
        quint32 index;
        if (!m_later.empty() && (m_later.front().start == m_clock || m_levelHead == m_level.size()))
        {
            std::pop_heap(m_later.begin(), m_later.end(), later);
            index = m_later.back().record;
            m_later.pop_back();
        }
        else
        {
            index = m_level[m_levelHead++];
            dropTaken();
        }
        return takeFrom(index, address);
    }

    // The connection is going away: wherever it waits, its turn finds nobody.
    void forget(const T *c)
    {
        if (m_solo.connection == c)
            m_solo.connection = nullptr;
        for (Node &n : m_nodes)
        {
            if (n.connection == c)
                n.connection = nullptr;
        }
    }

    // Every connection that waits for a turn.
    template <class F> void forEachWaiting(F &&f) const
    {
        if (m_solo.active && m_solo.connection)
            f(m_solo.connection);
        for (const Node &n : m_nodes)
        {
            if (n.connection)
                f(n.connection);
        }
    }

    void finish(quint32 address, qint64 cost)
    {
        if (m_solo.active && m_solo.address == address && m_solo.inTurn)
        {
            m_solo.inTurn = false;
            m_solo.start += cost;
            if (!m_solo.waiting)
                m_solo.active = false; // idle: it starts level when it comes back
            return;
        }
        // The record of the turn that runs; any other address has no turn to end.
        const quint32 index = m_turn;
        if (index >= m_records.size() || m_records[index].address != address || !m_records[index].inTurn)
            return;
        m_turn = NoTurn;
        Record &r = m_records[index];
        r.inTurn = false;
        r.start += cost;
        if (r.head >= 0)
            pushOrder(r.start, index);
        else
        {
            // Idle: it starts level when it comes back.
            m_byAddress.erase(address);
            r = Record();
            m_freeRecords.push_back(index);
        }
    }

private:
    // An address with connections waiting or in its turn.
    struct Record
    {
        qint64 start = 0; // what it has been charged, on the queue's clock
        int head = -1;    // its waiting connections, oldest first (nodes)
        int tail = -1;
        quint32 address = 0;
        bool inTurn = false;
    };
    struct Node
    {
        T *connection = nullptr;
        int next = -1;
    };
    // An address charged beyond the clock, by its record: charged least
    // first, then the earliest.
    struct Turn
    {
        qint64 start;
        quint64 seq;
        quint32 record;
    };
    static constexpr quint32 NoTurn = quint32(-1);
    static bool later(const Turn &a, const Turn &b) { return std::tie(a.start, a.seq) > std::tie(b.start, b.seq); }
    struct AddressHash
    {
        quint64 operator()(quint32 address) const { return quint64(address) * 0x9e3779b97f4a7c15ull; }
    };
    // The one address held on its own, while no other is ready.
    struct Solo
    {
        bool active = false;
        bool waiting = false; // its connection waits for a turn
        bool inTurn = false;
        quint32 address = 0;
        qint64 start = 0;
        T *connection = nullptr;
    };

    // What was taken leaves the plain queue once it is all or half of it, so
    // a queue that never runs empty does not grow.
    void dropTaken()
    {
        if (m_levelHead == m_level.size())
            m_level.clear();
        else if (m_levelHead >= 64 && m_levelHead * 2 >= m_level.size())
            m_level.erase(m_level.begin(), m_level.begin() + std::ptrdiff_t(m_levelHead));
        else
            return;
        m_levelHead = 0;
    }
    T *takeFrom(quint32 index, quint32 *address)
    {
        Record &r = m_records[index];
        *address = r.address;
        m_turn = index;
        r.inTurn = true;
        m_clock = std::max(m_clock, r.start);
        return popFront(r);
    }
    void pushOrder(qint64 start, quint32 record)
    {
        if (start == m_clock)
        {
            m_level.push_back(record);
            return;
        }
        m_later.push_back(Turn{start, m_seq++, record});
        std::push_heap(m_later.begin(), m_later.end(), later);
    }
    quint32 recordFor(quint32 address)
    {
        if (const quint32 *slot = m_byAddress.find(address))
            return *slot - 1;
        quint32 index;
        if (!m_freeRecords.empty())
        {
            index = m_freeRecords.back();
            m_freeRecords.pop_back();
        }
        else
        {
            index = quint32(m_records.size());
            m_records.emplace_back();
        }
        m_records[index].address = address;
        m_byAddress.insert(address, index + 1);
        return index;
    }
    void append(quint32 index, T *c)
    {
        int node = m_freeNode;
        if (node >= 0)
            m_freeNode = m_nodes[size_t(node)].next;
        else
        {
            node = int(m_nodes.size());
            m_nodes.emplace_back();
        }
        m_nodes[size_t(node)].connection = c;
        m_nodes[size_t(node)].next = -1;
        Record &r = m_records[index];
        if (r.tail >= 0)
            m_nodes[size_t(r.tail)].next = node;
        else
            r.head = node;
        r.tail = node;
    }
    T *popFront(Record &r)
    {
        const int node = r.head;
        Node &n = m_nodes[size_t(node)];
        T *c = std::exchange(n.connection, nullptr);
        r.head = n.next;
        if (r.head < 0)
            r.tail = -1;
        n.next = m_freeNode;
        m_freeNode = node;
        return c;
    }
    // The solo address joins the full structures as it stands.
    void spillSolo()
    {
        m_solo.active = false;
        const quint32 index = recordFor(m_solo.address);
        m_records[index].start = m_solo.start;
        m_records[index].inTurn = m_solo.inTurn;
        if (m_solo.inTurn)
            m_turn = index;
        if (m_solo.waiting)
        {
            append(index, m_solo.connection);
            if (!m_solo.inTurn)
                pushOrder(m_solo.start, index);
        }
        m_solo.connection = nullptr;
        m_solo.waiting = false;
    }

    Solo m_solo;
    FlatIndex<quint32, quint32, AddressHash> m_byAddress; // address -> its record's index + 1
    std::vector<Record> m_records;
    std::vector<quint32> m_freeRecords;
    std::vector<Node> m_nodes;
    int m_freeNode = -1; // reused nodes, linked through next
    // The ready addresses not in their turn, by record: those level with the
    // clock in the order they came (from m_levelHead on), those charged
    // beyond it in a heap, least charged on top.
    std::vector<quint32> m_level;
    size_t m_levelHead = 0;
    std::vector<Turn> m_later;
    quint32 m_turn = NoTurn; // the record in its turn
    qint64 m_clock = 0;      // the start of the turn running or last run
    quint64 m_seq = 0;
};

using ReadyQueue = BasicReadyQueue<TcpConnection>;
