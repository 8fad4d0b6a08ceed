/*
 * Parses an allow-list of addresses and CIDR ranges into 128-bit network and prefix pairs, tests
 * peers against it, and limits the log lines written for refused peers. Every address is first
 * widened to 16 bytes by wide, with IPv4 placed in the ::ffff:0:0/96 block and its prefix raised
 * by 96, so one prefix comparison serves both families. RefusalLog keys its last-logged times by
 * those same 16 bytes and keeps one counter for refusals it logs only as a total.
 */
#include "Ambrisk/Network/Server/peerfilter.h"

#include <QRegularExpression>

#include <cstring>

namespace {
// The 128-bit form of an address: an IPv4 one as its IPv4-mapped IPv6 address.
Q_IPV6ADDR wide(QHostAddress const& address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return address.toIPv6Address();
    Q_IPV6ADDR bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    const quint32 v4 = address.toIPv4Address();
    for (int i = 0; i < 4; ++i)
        bytes[12 + i] = quint8(v4 >> (24 - 8 * i));
    return bytes;
}

bool isMapped(Q_IPV6ADDR const& bytes)
{
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0)
            return false;
    return bytes[10] == 0xff && bytes[11] == 0xff;
}

bool bitSet(Q_IPV6ADDR const& bytes, int bit)
{
    // Bit 0 is the top bit of byte 0: bit 97 is (bytes[12] >> 6) & 1.
    return (bytes[bit / 8] >> (7 - bit % 8)) & 1;
}
}

bool PeerFilter::parse(QString const& text, QString* error)
{
    // Collected apart from m_ranges, which is replaced only once every entry has parsed.
    QVector<Range> ranges;
    if (!text.trimmed().isEmpty()) {
        for (QString const& entry : text.split(QLatin1Char(','))) {
            Range range;
            if (!parseEntry(entry.trimmed(), &range, error))
                return false;
            ranges.append(range);
        }
    }
    m_ranges = ranges;
    return true;
}

bool PeerFilter::parseEntry(QString const& entry, Range* range, QString* error)
{
    if (entry.isEmpty()) {
        *error = QStringLiteral("an entry is empty");
        return false;
    }
    // More than one slash gives more than two parts, refused below with the address message.
    const QStringList parts = entry.split(QLatin1Char('/'));
    const QString address = parts.first();
    // Dotted decimal only: the short and octal forms some tools read differently are refused.
    static const QRegularExpression ipv4(QStringLiteral("^(0|[1-9][0-9]{0,2})(\\.(0|[1-9][0-9]{0,2})){3}$"));
    QHostAddress parsed;
    bool known = false;
    // A colon means IPv6; an entry with a '%' zone is refused outright.
    if (address.contains(QLatin1Char(':')))
        known = !address.contains(QLatin1Char('%')) && parsed.setAddress(address)
            && parsed.protocol() == QAbstractSocket::IPv6Protocol;
    else if (ipv4.match(address).hasMatch())
        known = parsed.setAddress(address) && parsed.protocol() == QAbstractSocket::IPv4Protocol;
    if (!known || parts.size() > 2) {
        *error = QStringLiteral("'%1' is not an IPv4 or IPv6 address or range").arg(entry);
        return false;
    }
    const bool v4 = parsed.protocol() == QAbstractSocket::IPv4Protocol;
    const int bits = v4 ? 32 : 128;
    int prefix = bits;
    if (parts.size() == 2) {
        // One to three digits only: "/" with nothing after it, a sign or a blank fails, and "/33"
        // on an IPv4 address fails the range test.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
        prefix = parts.at(1).toInt();
        if (!digits.match(parts.at(1)).hasMatch() || prefix > bits) {
            *error = QStringLiteral("'%1': the prefix length must be 0 to %2").arg(entry).arg(bits);
            return false;
        }
    }
    range->network = wide(parsed);
    range->prefix = v4 ? 96 + prefix : prefix;
    for (int bit = range->prefix; bit < 128; ++bit) {
        if (bitSet(range->network, bit)) {
            *error = QStringLiteral("'%1': the address has bits set after its /%2 prefix").arg(entry).arg(prefix);
            return false;
        }
    }
    return true;
}

bool PeerFilter::admits(QHostAddress const& peer) const
{
    if (m_ranges.isEmpty())
        return true;
    const Q_IPV6ADDR bytes = wide(peer);
    for (Range const& range : m_ranges) {
        // A prefix of 100 compares 12 whole bytes, then the top 4 bits of byte 12 under the mask
        // 0xf0; a prefix of 104 compares 13 whole bytes and nothing more.
        const int whole = range.prefix / 8;
        const int rest = range.prefix % 8;
        if (std::memcmp(bytes.c, range.network.c, size_t(whole)) != 0)
            continue;
        const quint8 mask = quint8(0xff << (8 - rest));
        // When rest is 0, the test stops before reading bytes[whole], so a /128 never reads byte
        // 16. An exact compare under the mask is enough because parseEntry keeps every host bit of
        // the network at 0.
        if (rest == 0 || (bytes[whole] & mask) == range.network[whole])
            return true;
    }
    return false;
}

QString PeerFilter::text(QHostAddress const& address)
{
    const Q_IPV6ADDR bytes = wide(address);
    // An IPv4-mapped peer is shown as a.b.c.d, which is how the allow-list writes it.
    if (isMapped(bytes))
        return QHostAddress(address.toIPv4Address()).toString();
    return address.toString();
}

QStringList RefusalLog::refused(QHostAddress const& peer, quint16 port, qint64 nowMs)
{
    QStringList lines;
    const Q_IPV6ADDR bytes = wide(peer);
    // The 16 widened bytes are the key, so an IPv4 peer and its mapped form share one entry.
    const QByteArray key(reinterpret_cast<char const*>(bytes.c), 16);
    const auto known = m_logged.constFind(key);
    const bool seen = known != m_logged.constEnd();
    // Logged less than an interval ago: nothing is written and nothing is counted.
    if (seen && nowMs - known.value() < intervalMs)
        return lines;
    // A new address on a full table first drops every entry an interval old or older; the refusal
    // is counted instead of logged only if that frees no room.
    if (!seen && m_logged.size() >= maxAddresses) {
        for (auto it = m_logged.begin(); it != m_logged.end();) {
            if (nowMs - it.value() >= intervalMs)
                it = m_logged.erase(it);
            else
                ++it;
        }
    }
    if (seen || m_logged.size() < maxAddresses) {
        m_logged.insert(key, nowMs);
        lines << QStringLiteral("refused peer %1: not in AllowedPeers of port %2").arg(PeerFilter::text(peer)).arg(port);
    } else {
        // The summary's window starts at the first refusal counted.
        if (m_unlogged == 0)
            m_unloggedSince = nowMs;
        ++m_unlogged;
    }
    // The summary goes out only with a later refusal. Example: 300 new addresses within a second
    // log 256 and count 44; a refusal from a new address a minute later finds the old entries
    // expired, logs that address and writes "refused 44 more connections…".
    if (m_unlogged > 0 && nowMs - m_unloggedSince >= intervalMs) {
        lines << QStringLiteral("refused %1 more connections from other peers not in AllowedPeers of port %2")
                     .arg(m_unlogged)
                     .arg(port);
        m_unlogged = 0;
    }
    return lines;
}
