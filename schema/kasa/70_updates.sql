/* The updates already applied to a till base by its server's update runner, which works in
   the base as the local till account RSKASA. */

CREATE TABLE tu_updates (
    id             INTEGER NOT NULL PRIMARY KEY,
    name           VARCHAR(100),
    descriptions   VARCHAR(1024),
    file_name      VARCHAR(255),
    type_prg       SMALLINT DEFAULT 0,
    sql_run_count  INTEGER,
    mode_id        SMALLINT
);
GRANT SELECT, INSERT ON tu_updates TO USER RSKASA;
COMMIT;
