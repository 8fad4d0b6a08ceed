/*
 * Checks two things with Qt Test. First, the scoped and shared pointer wrappers must throw a
 * std::runtime_error with a fixed message when they are dereferenced while null, and must return
 * the held pointer otherwise. Second, ExceptionText must build, wrap and take apart those messages
 * as expected. whatOf turns any such throw into its text, so each case compares one string.
 */
#include "Ambrisk/exceptiontext.h"
#include "Ambrisk/log.h"
#include "Ambrisk/scopedpointerex.h"
#include "Ambrisk/sharedpointerex.h"

#include <QtTest>

#include <functional>

namespace {
// Returns the UTF-8 text of a std::runtime_error thrown by f, or the marker if nothing is thrown.
// Any other exception type is not caught and leaves the test function.
QString whatOf(std::function<void()> const& f)
{
    try {
        f();
    } catch (std::runtime_error const& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no exception>");
}

// The way every throwing operation of the system names itself.
void run()
{
    // The macro supplies the `fn` used on the next line. exceptionTexts expects that name to
    // appear in the message with a "../../src/" prefix and a "::run" suffix.
    AMB_FN("Ambrisk/Network/Server/TcpServerManagerBase");
    ExceptionText::raise(fn, 123, QStringLiteral("Listen port doesn't set"));
}
}

class TestPointers : public QObject
{
    Q_OBJECT
private slots:
    void nullAccessThrows_data()
    {
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("empty");
        QTest::addColumn<QString>("expected");

        // %1 is the accessor the wrapper reports and %2 the line it reports; both are part of the
        // exact text compared.
        const QString nullPointer = QStringLiteral("'%1', line: '%2' descriptions: 'Pointer is null!'.");
        QTest::newRow("scoped data") << "scoped data" << true
                                     << nullPointer.arg("ScopedPointerEx: inline T * data() const").arg(17);
        QTest::newRow("shared data") << "shared data" << true
                                     << nullPointer.arg("SharedPointerEx: inline T * data() const").arg(24);
        QTest::newRow("scoped arrow") << "scoped ->" << true
                                      << nullPointer.arg("ScopedPointerEx: inline T *QScopedPointer::operator->() const").arg(41);
        QTest::newRow("shared arrow") << "shared ->" << true
                                      << nullPointer.arg("SharedPointerEx: inline T *QSharedPointer::operator->() const").arg(48);
        // The weak pointer's owner is reset in this row, so promoting it gives a wrapper holding
        // null, which must throw like the plain shared case.
        QTest::newRow("promoted from an expired weak pointer") << "expired ->" << true
            << nullPointer.arg("SharedPointerEx: inline T *QSharedPointer::operator->() const").arg(48);
        QTest::newRow("scoped data, set") << "scoped data" << false << "<no exception>";
        QTest::newRow("shared data, set") << "shared data" << false << "<no exception>";
        QTest::newRow("scoped arrow, set") << "scoped ->" << false << "<no exception>";
        QTest::newRow("shared arrow, set") << "shared ->" << false << "<no exception>";
        // With a live owner, the promoted pointer must return the owner's object without throwing.
        QTest::newRow("promoted from a live weak pointer") << "expired ->" << false << "<no exception>";
    }

    void nullAccessThrows()
    {
        QFETCH(QString, access);
        QFETCH(bool, empty);
        QFETCH(QString, expected);

        ScopedPointerEx<Log> scoped;
        SharedPointerEx<Log> shared;
        QSharedPointer<Log> owner(new Log);
        const QWeakPointer<Log> weak = owner;
        // Resetting the only strong owner expires weak, which the expired rows need.
        if (empty)
            owner.reset();
        // Null for every empty row. For a live weak row it is the owner's object, so the promoted
        // pointer is compared to it. Otherwise it is a fresh Log that the scoped or shared wrapper
        // takes over.
        Log* const target = empty ? nullptr : (access.startsWith(QLatin1String("expired")) ? owner.data() : new Log);
        if (access.startsWith(QLatin1String("scoped")))
            scoped.reset(target);
        else if (access.startsWith(QLatin1String("shared")))
            shared.reset(target);

        // Starts as null so that, when the accessor throws, got still equals the null target.
        Log* got = nullptr;
        const QString what = whatOf([&] {
            if (access == QLatin1String("scoped data"))
                got = scoped.data();
            else if (access == QLatin1String("shared data"))
                got = shared.data();
            else if (access == QLatin1String("scoped ->"))
                got = scoped.operator->();
            else if (access == QLatin1String("shared ->"))
                got = shared.operator->();
            else
                got = SharedPointerEx<Log>(weak).operator->();
        });
        QCOMPARE(what, expected);
        QCOMPARE(got, target);
    }

    void exceptionTexts()
    {
        const QString what = whatOf(run);
        QCOMPARE(what, QStringLiteral("'../../src/Ambrisk/Network/Server/TcpServerManagerBase::run', line: '123' "
                                      "descriptions: 'Listen port doesn't set'."));
        // error only builds the exception; its text must carry a non-ASCII description through
        // UTF-8 unchanged.
        const std::runtime_error e = ExceptionText::error(QStringLiteral("f"), 7, QStringLiteral("Файл не найден"));
        QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("'f', line: '7' descriptions: 'Файл не найден'."));
        // caught prefixes the place and wraps the whole what() text in quotes of its own, so two
        // quotes meet at the start and at the end.
        QCOMPARE(ExceptionText::caught(QStringLiteral("../../src/Ambrisk/X::run"), e),
                 QStringLiteral("../../src/Ambrisk/X::run exception, description: "
                                "''f', line: '7' descriptions: 'Файл не найден'.'."));
        QCOMPARE(ExceptionText::description(e), QStringLiteral("Файл не найден"));
        // The description is recovered even when it holds quotes and ends in a period of its own.
        QCOMPARE(ExceptionText::description(ExceptionText::error("f", 7, "it's 'quoted'.")),
                 QStringLiteral("it's 'quoted'."));
        // A message without the built format is returned whole.
        QCOMPARE(ExceptionText::description(std::runtime_error("plain")), QStringLiteral("plain"));
    }
};

QTEST_GUILESS_MAIN(TestPointers)
#include "tst_pointers.moc"
