// Which peers a service talks to: a list of IPv4/IPv6 addresses and CIDR ranges, checked
// on the accepted socket before anything else happens to it. A service listening on all
// addresses gets its IPv4 peers as IPv4-mapped IPv6 addresses (::ffff:a.b.c.d); addresses
// and ranges are all compared in that 128-bit form, so "127.0.0.1" admits such a peer.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QVector>

class PeerFilter
{
public:
    // A comma-separated list; blanks around an entry do not count. A blank text admits every
    // address. False, with the reason naming the bad entry in `error`, when an entry is not
    // an address or an address/prefix range (bits after the prefix must be 0); the filter
    // then stays as it was.
    bool parse(QString const& text, QString* error);

    bool admitsAll() const { return m_ranges.isEmpty(); }
    bool admits(QHostAddress const& peer) const;

    // The address as an operator reads it: an IPv4-mapped one in its IPv4 form.
    static QString text(QHostAddress const& address);

private:
    struct Range
    {
        Q_IPV6ADDR network;
        int prefix; // bits, 0..128
    };
    static bool parseEntry(QString const& entry, Range* range, QString* error);

    QVector<Range> m_ranges;
};

// Which refused connections are logged: each address at most once a minute, and at most
// `maxAddresses` addresses a minute, so that a flood cannot fill the log; refusals beyond
// that are counted and reported in one line a minute.
class RefusalLog
{
public:
    static constexpr qint64 intervalMs = 60 * 1000;
    static constexpr int maxAddresses = 256;

    // The lines to write for a refused `peer` on `port`; `nowMs` comes from a monotonic clock.
    QStringList refused(QHostAddress const& peer, quint16 port, qint64 nowMs);

private:
    // Addresses logged within the last interval, with the time they were logged.
    QHash<QByteArray, qint64> m_logged;
    int m_unlogged = 0;
    qint64 m_unloggedSince = 0;
};
