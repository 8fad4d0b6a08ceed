/* Users of the retail system. Each has a database account of the same login on every server
   of the chain; user_keyword is its password, last_doc the user's last document number. */

CREATE TABLE t_users (
    user_id       INTEGER NOT NULL PRIMARY KEY,
    user_login    VARCHAR(63) NOT NULL,
    user_keyword  VARCHAR(63),
    last_doc      INTEGER DEFAULT 0
);
COMMIT;
