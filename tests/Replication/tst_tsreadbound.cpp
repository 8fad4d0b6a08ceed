// What a real base tells about its open transactions, and what is kept of it: the shop export's bound (the start
// of the oldest read-write transaction open, never more than the window back, the window itself when an older
// transaction of another login may be open); the source point of a copy by time stamp (every login is told every
// active transaction, whose number is the RDB$RECORD_VERSION of the rows it writes; a restore gives the base another
// creation time); and where a copy stands from one read to the next (TsCopyState), kept in the server base.
#include "Replication/ReplSql/sqlbase.h"
#include "Replication/ReplSql/tscopystate.h"
#include "Replication/ReplSql/tsreadbound.h"
#include "Replication/ReplSql/tssourcepoint.h"

#include "fbconnection.h"
#include "fbtestdb.h"
#include "replsqltest.h"
#include "testaccounts.h"

#include <QCoreApplication>
#include <QScopedPointer>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

namespace {
// The window in seconds given to TsReadBound::of and TsCopyState; a copy read at 60 with no usable
// state gets lateFrom 60 - 600 = -540.
const int window = 600;

// The start of the transaction that `connection` holds, as the bound gives it (to the millisecond).
QDateTime heldStart(FbConnection& connection)
{
    // Reads the start of the connection's own current transaction from mon$transactions; an
    // invalid QDateTime when the query fails or finds no row, which the callers check.
    QSqlQuery query(connection.db());
    if (!query.exec(QStringLiteral("select mon$timestamp from mon$transactions where mon$transaction_id = "
                                   "current_transaction"))
        || !query.next())
        return QDateTime();
    return query.value(0).toDateTime();
}

qint64 heldNumber(FbConnection& connection)
{
    // The number of the connection's current transaction, or -1 when it cannot be read;
    // sourcePoint relies on -1 being in no active list and below any next number.
    QSqlQuery query(connection.db());
    if (!query.exec(QStringLiteral("select current_transaction from rdb$database")) || !query.next())
        return -1;
    return query.value(0).toLongLong();
}

// Fixed clock values for the built points: every time in the copyState rows is written as seconds
// from noon, and `created` is the creation time each built point carries, so only rows that change
// it stand for another base.
const QDateTime noon(QDate(2026, 12, 13), QTime(12, 0));
const QDateTime created(QDate(2026, 1, 1), QTime(8, 0));
const QString bases = QStringLiteral("127.0.0.1:/till.fdb -> 127.0.0.1:/rep.fdb");

// `oldestInteresting` 0: the transactions in limbo are known.
TsSourcePoint pointAt(int seconds, qint64 next, QList<qint64> const& active, QList<qint64> const& limbo = {},
                      qint64 oldestInteresting = 0)
{
    // Builds a known, listed point: oldest is the first active number, or `next` when none is
    // active, so pointAt(0, 100, {90, 95}) has oldest 90; a nonzero oldestInteresting marks limbo
    // as unknown.
    TsSourcePoint point;
    point.known = true;
    point.now = noon.addSecs(seconds);
    point.created = created;
    point.next = next;
    point.active = active;
    point.listed = true;
    point.oldest = active.isEmpty() ? next : active.first();
    point.limbo = limbo;
    point.limboKnown = oldestInteresting == 0;
    point.oldestInteresting = oldestInteresting;
    return point;
}

// Whose rows a read after `point` takes again: "in (<listed>)", ">= <n>", joined by " or ".
QString versions(TsSourcePoint const& point)
{
    // For the state `last` of copyState_data this gives "in (90, 95) or >= 100"; the "in" part
    // drops out when no number is uncommitted, the ">=" part when uncommittedSince is not above 0,
    // and both missing give an empty string.
    QStringList parts;
    QStringList numbers;
    for (const qint64 number : point.uncommitted())
        numbers << QString::number(number);
    if (!numbers.isEmpty())
        parts << QStringLiteral("in (") + numbers.join(QLatin1String(", ")) + QLatin1Char(')');
    if (point.uncommittedSince() > 0)
        parts << QStringLiteral(">= ") + QString::number(point.uncommittedSince());
    return parts.join(QLatin1String(" or "));
}

QString stamp(QDateTime const& time)
{
    // Seconds from noon, so noon.addSecs(-30) prints "-30"; "-" for an invalid time.
    return time.isValid() ? QString::number(noon.secsTo(time)) : QStringLiteral("-");
}
}

// Lets TsCopyState be a QTest data column fetched with QFETCH.
Q_DECLARE_METATYPE(TsCopyState)

class TestTsReadBound : public QObject
{
    Q_OBJECT

    QScopedPointer<FbTestDb> m_base;
    // Accounts made under the "LC" prefix; removeAll runs at start and end so a login left by an
    // earlier run does not survive.
    TestAccounts m_accounts{QStringLiteral("LC")};
    // The pid makes the password differ from one run to the next.
    const QString m_password = QStringLiteral("Lc-%1").arg(QCoreApplication::applicationPid());

    QString login() const { return m_accounts.name(QStringLiteral("till")); }
    // The caller owns the returned connection; each use here holds it in a QScopedPointer.
    FbConnection* asLogin() { return new FbConnection(m_base->path(), login(), m_password); }

private slots:
    void initTestCase()
    {
        FB_REQUIRE_SERVER();
        m_base.reset(new FbTestDb({FbTestDb::schemaFile(QStringLiteral("server/62_ts_reads.sql"))},
                                  QStringLiteral("tsbound")));
        QVERIFY2(m_base->isValid(), qPrintable(m_base->error()));
        m_accounts.removeAll();
        // Creates the login, then, as the administrator, the table lc that held transactions write
        // to, granted to that login so its own transactions can write too.
        FbServiceUser user;
        user.userName = login().toStdString();
        user.password = m_password.toStdString();
        TestAccounts::admin()->addUser(user);
        FbConnection setup(*m_base);
        const QString failed = setup.exec({QStringLiteral("create table lc (id integer, ts timestamp)"),
                                           QStringLiteral("grant all on lc to ") + login()});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
    }

    void cleanupTestCase()
    {
        m_base.reset();
        m_accounts.removeAll();
    }

    void bound_data()
    {
        QTest::addColumn<bool>("asAdministrator");
        QTest::addColumn<QString>("held"); // "": nothing, "write", "read only"
        QTest::addColumn<bool>("heldByAdministrator");
        QTest::addColumn<QString>("until"); // "own start", "held start", "window"

        // The bound is expected to be the reader's own start, the held transaction's start, or now
        // minus the window; the window only when the reader is a login other than the held
        // transaction's one.
        QTest::newRow("administrator, nothing open: its own start") << true << "" << true << "own start";
        QTest::newRow("administrator, a write open: its start") << true << "write" << true << "held start";
        QTest::newRow("administrator, a read-only transaction does not count")
            << true << "read only" << true << "own start";
        QTest::newRow("other login, nothing open: its own start") << false << "" << true << "own start";
        QTest::newRow("other login, an older write of its own user: its start")
            << false << "write" << false << "held start";
        QTest::newRow("other login, an older write of another login: the window behind the clock")
            << false << "write" << true << "window";
    }

    // The shop export's bound.
    void bound()
    {
        QFETCH(bool, asAdministrator);
        QFETCH(QString, held);
        QFETCH(bool, heldByAdministrator);
        QFETCH(QString, until);

        QScopedPointer<FbConnection> holder;
        // For "read only" the administrator's connection uses the read-only transaction
        // parameters, so its held select stands for a transaction that does not write.
        if (heldByAdministrator)
            holder.reset(new FbConnection(*m_base, QStringLiteral("CHARSET=WIN1251"),
                                          held == QLatin1String("read only")
                                              ? QStringLiteral("TAM=amRead, TIL=ilConcurrency, TLR=lrWait, TFF=0")
                                              : QString()));
        else
            holder.reset(asLogin());
        QDateTime heldAt;
        if (!held.isEmpty()) {
            // The held statement's transaction stays open until the rollback after the bound is
            // taken; heldStart gives its start, the value compared for "held start".
            const QString failed = holder->hold({held == QLatin1String("write")
                                                     ? QStringLiteral("insert into lc values (1, current_timestamp)")
                                                     : QStringLiteral("select count(*) from lc")});
            QVERIFY2(failed.isEmpty(), qPrintable(failed));
            heldAt = heldStart(*holder);
            QVERIFY(heldAt.isValid());
        }
        // The held transaction is older than the reader's by at least the clock's step.
        QThread::msleep(5);
        QScopedPointer<FbConnection> reader(asAdministrator ? new FbConnection(*m_base) : asLogin());
        QVERIFY(reader->open());

        // Taken while the held transaction is still open; the rollback right after keeps lc free
        // of the inserted row for later tests.
        const TsReadBound bound = TsReadBound::of(reader->db(), window);
        holder->rollback();

        QVERIFY2(bound.known, qPrintable(bound.error));
        QVERIFY(bound.overdue.isEmpty());
        if (until == QLatin1String("held start"))
            QCOMPARE(bound.until, heldAt);
        else if (until == QLatin1String("window"))
            QCOMPARE(bound.until, bound.now.addSecs(-window));
        else
            QVERIFY2(bound.until <= bound.now && bound.until > bound.now.addSecs(-5)
                         && (!heldAt.isValid() || bound.until > heldAt),
                     qPrintable(bound.untilText()));
        // untilText is until to the millisecond in exactly this format.
        QCOMPARE(bound.untilText(), bound.until.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")));
    }

    // A transaction open longer than the window holds the bound no further back than the window, and is named.
    void olderThanTheWindow()
    {
        // With a window of 1 second and 1.5 s of waiting, the administrator's held insert began
        // beyond the window.
        FbConnection holder(*m_base);
        const QString failed = holder.hold({QStringLiteral("insert into lc values (2, current_timestamp)")});
        QVERIFY2(failed.isEmpty(), qPrintable(failed));
        const qint64 id = heldNumber(holder);
        // Older than a window of one second, whatever the load.
        QThread::msleep(1500);
        FbConnection reader(*m_base);
        QVERIFY(reader.open());

        const TsReadBound bound = TsReadBound::of(reader.db(), 1);
        holder.rollback();

        QVERIFY2(bound.known, qPrintable(bound.error));
        // The bound stops at now minus the window, and overdue names the one held transaction by
        // its number followed by " (SYSDBA, ".
        QCOMPARE(bound.until, bound.now.addSecs(-1));
        QCOMPARE(bound.overdue.size(), 1);
        QVERIFY2(bound.overdue.first().startsWith(QString::number(id) + QStringLiteral(" (SYSDBA, ")),
                 qPrintable(bound.overdue.first()));
    }

    void sourcePoint_data()
    {
        QTest::addColumn<bool>("asAdministrator");
        QTest::addColumn<QString>("held"); // "write", "read only", ""
        QTest::addColumn<bool>("heldByAdministrator");
        QTest::newRow("administrator, a write of its own") << true << "write" << true;
        QTest::newRow("login, a write of another login") << false << "write" << true;
        QTest::newRow("login, a write of its own user") << false << "write" << false;
        QTest::newRow("login, a read-only snapshot of another login") << false << "read only" << true;
        QTest::newRow("login, nothing open") << false << "" << true;
    }

    // Every login is told every active transaction of the base, the next number and the base's creation.
    void sourcePoint()
    {
        QFETCH(bool, asAdministrator);
        QFETCH(QString, held);
        QFETCH(bool, heldByAdministrator);
        QScopedPointer<FbConnection> holder(
            heldByAdministrator ? new FbConnection(*m_base, QStringLiteral("CHARSET=WIN1251"),
                                                   held == QLatin1String("read only")
                                                       ? QStringLiteral("TAM=amRead, TIL=ilConcurrency, TFF=0")
                                                       : QString())
                                : asLogin());
        // -1 when nothing is held, so active must not contain it and next > -1 holds trivially.
        qint64 number = -1;
        if (!held.isEmpty()) {
            QCOMPARE(holder->hold({held == QLatin1String("write")
                                       ? QStringLiteral("insert into lc values (3, current_timestamp)")
                                       : QStringLiteral("select count(*) from lc")}),
                     QString());
            number = heldNumber(*holder);
        }
        QScopedPointer<FbConnection> reader(asAdministrator ? new FbConnection(*m_base) : asLogin());
        QVERIFY(reader->open());
        // A separate administrator connection reads mon$database for the values the point is
        // compared with.
        FbConnection administrator(*m_base);

        const TsSourcePoint point = TsSourcePoint::of(reader->db());
        const QStringList monitored = administrator.rows(
            QStringLiteral("select mon$creation_date, current_timestamp from mon$database"));
        holder->rollback();

        QVERIFY2(point.known, qPrintable(point.error));
        QVERIFY(point.listed);
        // A held transaction is listed whatever its login or access mode.
        QCOMPARE(point.active.contains(number), number > 0);
        QVERIFY(point.next > number);
        // The same invariant pointAt copies: oldest is the first active number, or next when none
        // is active.
        QCOMPARE(point.oldest, point.active.isEmpty() ? point.next : point.active.first());
        QVERIFY(point.limboKnown);
        QCOMPARE(point.limbo, QList<qint64>());
        QVERIFY(point.oldestInteresting > 0 && point.oldestInteresting <= point.oldest);
        // rows joins a row's columns with '|': the first section is the creation date, the second
        // the administrator's current time.
        QCOMPARE(point.created.toString(Qt::ISODateWithMs),
                 QDateTime::fromString(monitored.value(0).section(QLatin1Char('|'), 0, 0), Qt::ISODateWithMs)
                     .toString(Qt::ISODateWithMs));
        const QDateTime now = QDateTime::fromString(monitored.value(0).section(QLatin1Char('|'), 1), Qt::ISODateWithMs);
        // The point's clock is at most 5 seconds behind the later administrator read.
        QVERIFY2(point.now <= now && point.now > now.addSecs(-5), qPrintable(point.now.toString(Qt::ISODateWithMs)));
    }

    // The number of the transaction that wrote a row is the RDB$RECORD_VERSION of the row, for an insert and an
    // update; COMMIT RETAIN gives the transaction a new number, and its rows since then carry that one.
    void rowsCarryTheirTransaction()
    {
        // Row 10 is inserted in one transaction and updated in a second, which also inserts 11, so
        // both rows carry the second number.
        FbConnection writer(*m_base);
        QCOMPARE(writer.hold({QStringLiteral("insert into lc values (10, current_timestamp)")}), QString());
        const qint64 inserting = heldNumber(writer);
        QCOMPARE(writer.commit(), QString());
        QCOMPARE(writer.hold({QStringLiteral("insert into lc values (11, current_timestamp)"),
                              QStringLiteral("update lc set ts = current_timestamp where id = 10")}),
                 QString());
        const qint64 updating = heldNumber(writer);
        // After COMMIT RETAIN the connection runs under `retained`; row 12 carries it, and the
        // point, taken before the final commit, lists `retained` but not `updating`.
        QSqlQuery retain(writer.db());
        QVERIFY(retain.exec(QStringLiteral("commit retain")));
        const qint64 retained = heldNumber(writer);
        QVERIFY(retain.exec(QStringLiteral("insert into lc values (12, current_timestamp)")));
        FbConnection reader(*m_base);
        QVERIFY(reader.open());
        const TsSourcePoint point = TsSourcePoint::of(reader.db());
        QCOMPARE(writer.commit(), QString());

        QVERIFY(retained > updating && updating > inserting);
        QVERIFY(point.active.contains(retained));
        QVERIFY(!point.active.contains(updating));
        QCOMPARE(reader.rows(QStringLiteral("select id, rdb$record_version from lc where id between 10 and 12 "
                                            "order by id")),
                 (QStringList{QStringLiteral("10|%1").arg(updating), QStringLiteral("11|%1").arg(updating),
                              QStringLiteral("12|%1").arg(retained)}));
        // Removes the three rows so later tests see lc as before.
        QCOMPARE(writer.exec({QStringLiteral("delete from lc where id between 10 and 12")}), QString());
    }

    void closedConnection()
    {
        // The connection is never opened, so both lookups must report known false with an error
        // text.
        FbConnection reader(*m_base);
        const TsReadBound bound = TsReadBound::of(reader.db(), window);
        QVERIFY(!bound.known);
        QVERIFY(!bound.error.isEmpty());
        const TsSourcePoint point = TsSourcePoint::of(reader.db());
        QVERIFY(!point.known);
        QVERIFY(!point.error.isEmpty());
    }

    void copyState_data()
    {
        QTest::addColumn<TsCopyState>("before");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<qint64>("next");
        QTest::addColumn<QList<qint64>>("active");
        QTest::addColumn<QList<qint64>>("limbo");
        QTest::addColumn<qint64>("oldestInteresting"); // 0: the transactions in limbo are known
        QTest::addColumn<bool>("complete");
        // "-" for none; times in seconds from noon.
        QTest::addColumn<QString>("readAgain"); // "<from>|<versions>" of `before` when it fits
        QTest::addColumn<QString>("after");     // "<readAt>|<lateFrom>|<versions>|<oldestSince>"

        // The last state: a read at noon with next 100 and 90, 95 active; rows were read again
        // from -30, and the oldest one open since -20.
        TsCopyState last;
        last.present = true;
        last.bases = bases;
        last.point = pointAt(0, 100, {90, 95});
        last.lateFrom = noon.addSecs(-30);
        last.oldestSince = noon.addSecs(-20);
        const QList<qint64> none;

        // With no state the read starts at now minus the window, 60 - 600 = -540; oldestSince is
        // the read's own clock, 60.
        QTest::newRow("no state: the next read starts afresh, its transactions from the window on")
            << TsCopyState() << 60 << qint64(120) << QList<qint64>{110} << none << qint64(0) << true << "-"
            << "60|-540|in (110) or >= 120|60";
        QTest::newRow("a failed run without a state keeps nothing")
            << TsCopyState() << 60 << qint64(120) << QList<qint64>{110} << none << qint64(0) << false << "-" << "-";
        // 90, the oldest of the last read, is still active: lateFrom (-30) and oldestSince (-20)
        // stay.
        QTest::newRow("the oldest one still open: its rows from where they were before")
            << last << 60 << qint64(120) << QList<qint64>{90, 110} << none << qint64(0) << true
            << "-30|in (90, 95) or >= 100" << "60|-30|in (90, 110) or >= 120|-20";
        // 90 ended but 95, also open at the last read, did not: lateFrom stays -30 while
        // oldestSince moves to the last read's clock, 0.
        QTest::newRow("another one was open then too: from the last read on")
            << last << 60 << qint64(120) << QList<qint64>{95, 110} << none << qint64(0) << true
            << "-30|in (90, 95) or >= 100" << "60|-30|in (95, 110) or >= 120|0";
        // None of the last read's numbers is active: lateFrom becomes the last read's clock, 0,
        // and oldestSince this read's, 60.
        QTest::newRow("all begun since the last read: from its clock on")
            << last << 60 << qint64(120) << QList<qint64>{110} << none << qint64(0) << true
            << "-30|in (90, 95) or >= 100" << "60|0|in (110) or >= 120|60";
        QTest::newRow("none open") << last << 60 << qint64(120) << none << none << qint64(0) << true
                                   << "-30|in (90, 95) or >= 100" << "60|0|>= 120|60";
        // A run that is not complete yields a state that is not present, shown as "-", with or
        // without a state before.
        QTest::newRow("a failed run keeps the state before it, which reads again all it had to and more")
            << last << 60 << qint64(120) << QList<qint64>{110} << none << qint64(0) << false
            << "-30|in (90, 95) or >= 100" << "-";
        // 95 in limbo stays among the listed numbers and keeps lateFrom at -30, though only 110 is
        // active.
        QTest::newRow("one of them in limbo: its rows go on being read again, from where they were")
            << last << 60 << qint64(120) << QList<qint64>{110} << QList<qint64>{95} << qint64(0) << true
            << "-30|in (90, 95) or >= 100" << "60|-30|in (95, 110) or >= 120|60";
        // With limbo unknown, versions becomes ">= 80", every number from the oldest interesting
        // on.
        QTest::newRow("in limbo unknown: every number from the oldest not known committed")
            << last << 60 << qint64(120) << QList<qint64>{110} << none << qint64(80) << true
            << "-30|in (90, 95) or >= 100" << "60|-30|>= 80|60";
        TsCopyState old = last;
        old.lateFrom = noon.addSecs(-7200);
        // readAgainFrom caps the start at the window before the last read, 0 - 600 = -600, while
        // the state after keeps lateFrom -7200.
        QTest::newRow("read again no further back than the window before the last read")
            << old << 60 << qint64(120) << QList<qint64>{90} << none << qint64(0) << true
            << "-600|in (90, 95) or >= 100" << "60|-7200|in (90) or >= 120|-20";
        // A later creation time, a last next number above the new one (500 > 120), or another
        // bases text: the state does not fit, shown as "-", and the result is as with no state.
        TsCopyState restored = last;
        restored.point.created = created.addDays(1);
        QTest::newRow("another base: restored") << restored << 60 << qint64(120) << QList<qint64>{110} << none
                                                << qint64(0) << true << "-" << "60|-540|in (110) or >= 120|60";
        TsCopyState back = last;
        back.point.next = 500;
        QTest::newRow("another base: its numbers went back") << back << 60 << qint64(120) << QList<qint64>{110}
                                                             << none << qint64(0) << true << "-"
                                                             << "60|-540|in (110) or >= 120|60";
        TsCopyState elsewhere = last;
        elsewhere.bases = QStringLiteral("127.0.0.1:/other.fdb -> 127.0.0.1:/rep.fdb");
        QTest::newRow("other bases") << elsewhere << 60 << qint64(120) << QList<qint64>{110} << none << qint64(0)
                                     << true << "-" << "60|-540|in (110) or >= 120|60";
        QList<qint64> many;
        // mostListed + 1 active numbers: versions falls back to ">= 1000", the oldest, and
        // lateFrom to the last read's clock, 0.
        for (qint64 n = 1000; n < 1000 + TsCopyState::mostListed + 1; ++n)
            many << n;
        QTest::newRow("too many to list: every number from the oldest on")
            << last << 60 << qint64(3000) << many << none << qint64(0) << true << "-30|in (90, 95) or >= 100"
            << "60|0|>= 1000|60";
    }

    // How a copy's state moves from one read to the next, and what the next read takes again below its mark.
    void copyState()
    {
        QFETCH(TsCopyState, before);
        QFETCH(int, seconds);
        QFETCH(qint64, next);
        QFETCH(QList<qint64>, active);
        QFETCH(QList<qint64>, limbo);
        QFETCH(qint64, oldestInteresting);
        QFETCH(bool, complete);
        QFETCH(QString, readAgain);
        QFETCH(QString, after);
        const TsSourcePoint point = pointAt(seconds, next, active, limbo, oldestInteresting);

        // The readAgain text is built only when the state before fits the new point and bases.
        QCOMPARE(before.fits(point, bases) ? stamp(before.readAgainFrom(window)) + QLatin1Char('|') + versions(before.point)
                                           : QStringLiteral("-"),
                 readAgain);
        const TsCopyState state = before.after(point, bases, complete, window);
        const QStringList parts{stamp(state.point.now), stamp(state.lateFrom), versions(state.point),
                                stamp(state.oldestSince)};
        QCOMPARE(state.present ? parts.join(QLatin1Char('|')) : QStringLiteral("-"), after);
        if (state.present) {
            // The new state fits a point 60 seconds and 10 numbers later on the same bases, and
            // takes its creation time and next number from this point.
            QVERIFY(state.fits(pointAt(seconds + 60, next + 10, active), bases));
            QCOMPARE(state.point.created, created);
            QCOMPARE(state.point.next, next);
        }
    }

    // The state is kept in the server base, one row per copy, and read back as it was written.
    void copyStateKeptInTheBase()
    {
        FbConnection connection(*m_base);
        QVERIFY(connection.open());
        const QString table = TsCopyState::tableOf(0);
        // State of a read at noon with next 120 and 110, 115 active; saved under key, then under
        // other (step 5) once unlisted with no active numbers.
        TsCopyState state = TsCopyState().after(pointAt(0, 120, {110, 115}), bases, true, window);
        const TsCopyState::Key key{3, 1, 4, QStringLiteral("t_sales -> kassa_sales '3'")};
        TsCopyState::Key other = key;
        other.step = 5;
        QString error;
        QVERIFY2(state.save(connection.db(), table, key, &error), qPrintable(error));
        state.point.listed = false;
        state.point.active.clear();
        QVERIFY2(state.save(connection.db(), table, other, &error), qPrintable(error));

        TsCopyState read;
        QVERIFY2(TsCopyState::load(connection.db(), table, key, &read, &error), qPrintable(error));
        QVERIFY(read.present);
        QCOMPARE(versions(read.point), QStringLiteral("in (110, 115) or >= 120"));
        QCOMPARE(read.point.now, noon);
        QCOMPARE(read.lateFrom, noon.addSecs(-window));
        QVERIFY(read.fits(pointAt(60, 130, {}), bases));
        QVERIFY2(TsCopyState::load(connection.db(), table, other, &read, &error), qPrintable(error));
        // The unlisted state reads back as ">= 110", its oldest.
        QCOMPARE(versions(read.point), QStringLiteral(">= 110"));
        // Step 6 was never saved: load still succeeds, but the state is not present.
        other.step = 6;
        QVERIFY2(TsCopyState::load(connection.db(), table, other, &read, &error), qPrintable(error));
        QVERIFY(!read.present);
        // Two rows, one per saved key.
        QCOMPARE(connection.value(QStringLiteral("select count(*) from ") + table), QStringLiteral("2"));

        // A missing table makes load fail, with an error naming the table in upper case.
        QVERIFY(!TsCopyState::load(connection.db(), TsCopyState::tableOf(7) + QStringLiteral("_none"), key, &read,
                                   &error));
        QVERIFY2(error.contains(QStringLiteral("T_SLV_TS_READS_NONE")), qPrintable(error));
    }

    // Kept prepared by the base object whose connections they run on, the load and the save are prepared once for
    // every copy, each binding its own values.
    void statementsKeptByTheirBase()
    {
        TestLogFile logFile;
        sqlBase owner;
        QVERIFY(owner.Init(m_base->description(), logFile.log, 0, QStringLiteral("TSK")));
        const QString table = TsCopyState::tableOf(0);
        // Given owner, the saves and loads below prepare once on each connection and rebind per
        // call: two saves and three loads must make exactly one prepare on writeDB and one on
        // readDB.
        const qint64 readBefore = driverCalls(owner.readDB, QStringLiteral("prepares"));
        const qint64 writeBefore = driverCalls(owner.writeDB, QStringLiteral("prepares"));
        QString error;
        for (const int step : {7, 8}) {
            TsCopyState state = TsCopyState().after(pointAt(step, 120 + step, {110 + step}), bases, true, window);
            state.readFromKept = true;
            // Step 7 is saved with a readFrom text and step 8 with an empty one; both come back as
            // saved.
            state.readFrom = step == 7 ? QStringLiteral("2026-12-13 11:00:07.0000") : QString();
            QVERIFY2(state.save(owner.writeDB, table, {3, 1, step, QStringLiteral("kept")}, &error, &owner),
                     qPrintable(error));
        }
        for (const int step : {7, 8, 9}) {
            TsCopyState read;
            QVERIFY2(TsCopyState::load(owner.readDB, table, {3, 1, step, QStringLiteral("kept")}, &read, &error, true,
                                       &owner),
                     qPrintable(error));
            // Step 9 was never saved, so it is not present, yet readFromKept is still true for it.
            QCOMPARE(read.present, step != 9);
            QVERIFY(read.readFromKept);
            if (step == 9)
                continue;
            QCOMPARE(versions(read.point), QStringLiteral("in (%1) or >= %2").arg(110 + step).arg(120 + step));
            QCOMPARE(read.point.now, noon.addSecs(step));
            QCOMPARE(read.readFrom, step == 7 ? QStringLiteral("2026-12-13 11:00:07.0000") : QString());
        }
        QCOMPARE(driverCalls(owner.readDB, QStringLiteral("prepares")) - readBefore, 1);
        QCOMPARE(driverCalls(owner.writeDB, QStringLiteral("prepares")) - writeBefore, 1);
    }

    // The table the program makes is the reference schema's: the same columns, of the same types, in the same
    // order, and the same key.
    void madeAsTheSchemaHasIt()
    {
        // One base from the server schema files and one empty base, where createSql makes both
        // tables.
        FB_TEST_DB(schema, FbTestDb::schemaFiles(QStringLiteral("server")), QStringLiteral("tss"));
        FB_TEST_DB(made, QStringList(), QStringLiteral("tsm"));
        FbConnection schemaProbe(schema);
        FbConnection madeProbe(made);
        for (const QString& table : {TsCopyState::tableOf(0), TsCopyState::tableOf(1)})
            QCOMPARE(madeProbe.exec({TsCopyState::createSql(table)}), QString());
        const QString columns = QStringLiteral(
            "select trim(r.rdb$relation_name), trim(r.rdb$field_name), f.rdb$field_type, f.rdb$field_length, "
            "r.rdb$null_flag from rdb$relation_fields r join rdb$fields f on f.rdb$field_name = r.rdb$field_source "
            "where r.rdb$relation_name in ('T_REP_TS_READS', 'T_SLV_TS_READS') order by 1, r.rdb$field_position");
        const QString keys = QStringLiteral(
            "select trim(c.rdb$relation_name), trim(s.rdb$field_name) from rdb$relation_constraints c join "
            "rdb$index_segments s on s.rdb$index_name = c.rdb$index_name where c.rdb$constraint_type = 'PRIMARY KEY' "
            "and c.rdb$relation_name in ('T_REP_TS_READS', 'T_SLV_TS_READS') order by 1, s.rdb$field_position");
        QCOMPARE(madeProbe.rows(columns), schemaProbe.rows(columns));
        QCOMPARE(madeProbe.rows(keys), schemaProbe.rows(keys));
        // 26 column rows across the two tables, so the comparison cannot pass on two empty lists.
        QCOMPARE(madeProbe.rows(columns).size(), 26);
    }
};

QTEST_GUILESS_MAIN(TestTsReadBound)
#include "tst_tsreadbound.moc"
