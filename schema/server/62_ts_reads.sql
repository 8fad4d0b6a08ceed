/* Where each copy by time stamp stands on its source base, one row per client base, scenario
   step and copy ("<source table> -> <destination table>", and the object value when the step
   names one). The replication keeps it so that no stop, failed run or restart loses a row whose
   transaction committed late: the source's creation time (a restored base has another), its
   clock and the transaction numbers that had started at the copy's last read, the transactions
   active or in limbo there then (blank-separated; NULL: every number from oldest_active on;
   the rows of every transaction numbered next_transaction or more are read again too), from which
   stamp their rows may lie below the mark, and since when the oldest of them is known to be
   active; and the destination's mark the last read went on from, when that read was whole (every
   row it took reached the destination, no row cap cut it), else NULL. The rep family keeps
   t_rep_ts_reads, the slv family t_slv_ts_reads. */

CREATE TABLE t_rep_ts_reads (
    client_id         INTEGER NOT NULL,
    scenario_id       INTEGER NOT NULL,
    step_id           INTEGER NOT NULL,
    copy_name         VARCHAR(500) NOT NULL,
    bases             VARCHAR(4000),
    source_created    TIMESTAMP,
    read_at           TIMESTAMP,
    next_transaction  BIGINT,
    active            VARCHAR(16000),
    oldest_active     BIGINT,
    late_from         TIMESTAMP,
    oldest_since      TIMESTAMP,
    read_from         VARCHAR(30),
    CONSTRAINT t_rep_ts_reads_pk PRIMARY KEY (client_id, scenario_id, step_id, copy_name)
);

CREATE TABLE t_slv_ts_reads (
    client_id         INTEGER NOT NULL,
    scenario_id       INTEGER NOT NULL,
    step_id           INTEGER NOT NULL,
    copy_name         VARCHAR(500) NOT NULL,
    bases             VARCHAR(4000),
    source_created    TIMESTAMP,
    read_at           TIMESTAMP,
    next_transaction  BIGINT,
    active            VARCHAR(16000),
    oldest_active     BIGINT,
    late_from         TIMESTAMP,
    oldest_since      TIMESTAMP,
    read_from         VARCHAR(30),
    CONSTRAINT t_slv_ts_reads_pk PRIMARY KEY (client_id, scenario_id, step_id, copy_name)
);
COMMIT;
