/* The till's copy of its own row of the central base's client list: the central base keeps it
   up to date at every run; uuid is the identity the till reports. */

CREATE TABLE t_rep_kasses (
    id                INTEGER NOT NULL PRIMARY KEY,
    uuid              CHAR(16) CHARACTER SET OCTETS,
    connection_string VARCHAR(512),
    user_name         VARCHAR(63),
    user_password     VARCHAR(63),
    ts                TIMESTAMP,
    is_active         SMALLINT,
    stop_running      SMALLINT,
    is_turned_off     SMALLINT,
    mac               VARCHAR(1024)
);
COMMIT;
