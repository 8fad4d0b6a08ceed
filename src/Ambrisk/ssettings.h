// Replication settings handed to every manager and peer.
#pragma once

struct sSettings
{
    int sleepTime = 180;            // seconds between two direct runs
    int recordCountToCommit = 500;  // rows per commit
    int logLevel = 0;
    int waitForReadyRead = 100;     // milliseconds per read of an HTTP body
    int logResetSeconds = 5400;     // log rotation period
    int stallTimeout = 120;         // seconds a call to a client base may wait for its answer (0: no limit)
    int connectTimeout = 15;        // seconds an open of a client base may take (0: the client library's limit)
    int lateCommitWindow = 600;     // seconds a transaction may stay open without a read by TS missing its rows
    int documentsSeconds = 60;      // seconds the documents step may go on with further batches for one till
};
