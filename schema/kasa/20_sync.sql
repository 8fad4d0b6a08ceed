/* Sync marks of a till: the central base sets row n + 1 when scenario n ran through. */

CREATE TABLE TL_SYNC (
    ID       INTEGER NOT NULL PRIMARY KEY,
    SYNC_NO  INTEGER,
    TS       TIMESTAMP
);
COMMIT;
