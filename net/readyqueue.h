#pragma once

#include <QPointer>
#include <QtGlobal>

#include <algorithm>
#include <deque>
#include <set>
#include <tuple>
#include <unordered_map>

class TcpConnection;

// The connections with data waiting, served address by address. Each turn is
// charged to its address by what it cost (one, plus one for every
// BytesPerTurn bytes it sent, to however many connections), and the address
// charged least so far goes next; an address that becomes ready starts level
// with the turn now running. So one
// address with many connections, or one connection whose texts go to many,
// gets its share of the event loop and no more, and an address that has just
// become ready waits for at most the turn that runs. Connections of one
// address take their turns in the order they became ready.
class ReadyQueue
{
public:
    static constexpr qint64 BytesPerTurn = 256;

    bool empty() const { return m_order.empty(); }

    void push(TcpConnection *c, quint32 address)
    {
        Address &a = m_addresses[address];
        a.queue.push_back(c);
        if (!a.inTurn && a.queue.size() == 1)
        {
            a.start = std::max(a.start, m_clock);
            m_order.emplace(a.start, m_seq++, address);
        }
    }

    // The next connection to serve (null when it went away meanwhile); its
    // address's turn runs until finish().
    QPointer<TcpConnection> take(quint32 *address)
    {
        const auto next = m_order.begin();
        *address = std::get<2>(*next);
        m_order.erase(next);
        Address &a = m_addresses[*address];
        a.inTurn = true;
        m_clock = std::max(m_clock, a.start);
        QPointer<TcpConnection> c = std::move(a.queue.front());
        a.queue.pop_front();
        return c;
    }

    void finish(quint32 address, qint64 cost)
    {
        const auto it = m_addresses.find(address);
        if (it == m_addresses.end())
            return;
        Address &a = it->second;
        a.inTurn = false;
        a.start += cost;
        if (a.queue.empty())
            m_addresses.erase(it); // idle: it starts level when it comes back
        else
            m_order.emplace(a.start, m_seq++, address);
    }

private:
    struct Address
    {
        std::deque<QPointer<TcpConnection>> queue;
        qint64 start = 0; // what it has been charged, on the queue's clock
        bool inTurn = false;
    };

    std::unordered_map<quint32, Address> m_addresses;       // those with connections waiting or in turn
    std::set<std::tuple<qint64, quint64, quint32>> m_order; // (start, arrival, address), least first
    qint64 m_clock = 0;                                     // the start of the turn running or last run
    quint64 m_seq = 0;
};
