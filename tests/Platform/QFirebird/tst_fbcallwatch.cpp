// The watch's own thread, without a server: it starts with the first watched attachment and ends with the last, and
// a detach never waits on another attachment that is still watched. The handles are stand-ins: no call is marked,
// so the watch never cancels anything on them.
#include "fbcallwatch.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class TestFbCallWatch : public QObject
{
    Q_OBJECT

private slots:
    // One thread gives up its last watched attachment in a tight loop while another keeps taking one and holding it
    // until the first has gone round three more times. A detach that waited for the other's attachment to go would
    // hold both until the deadline.
    void detachDoesNotWaitForAnotherAttachment()
    {
        std::mutex mutex;
        std::condition_variable changed;
        long detaches = 0;
        bool done = false;
        int stuck = 0;
        int holds = 0;

        std::thread holder([&] {
            FbCallWatch watch;
            watch.setLimit(3600, QString());
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
            while (std::chrono::steady_clock::now() < end) {
                watch.attach(isc_db_handle(2));
                std::unique_lock<std::mutex> lock(mutex);
                const long seen = detaches;
                // Ten seconds stand for never: three rounds of the other loop take microseconds.
                if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return detaches >= seen + 3; }))
                    ++stuck;
                ++holds;
                lock.unlock();
                watch.detach();
            }
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        });

        FbCallWatch watch;
        watch.setLimit(3600, QString());
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (done)
                    break;
            }
            watch.attach(isc_db_handle(1));
            watch.detach();
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++detaches;
            }
            changed.notify_all();
        }
        holder.join();
        QVERIFY2(stuck == 0, qPrintable(QStringLiteral("%1 of %2 detaches waited for the other attachment to go")
                                            .arg(stuck)
                                            .arg(holds)));
        QVERIFY2(holds > 100, qPrintable(QString::number(holds)));
    }
};

QTEST_GUILESS_MAIN(TestFbCallWatch)
#include "tst_fbcallwatch.moc"
