/* Users of the retail system as the till knows them: login, password of the database account
   of that login, and the user's last document number. */

CREATE TABLE t_users (
    user_id       INTEGER NOT NULL PRIMARY KEY,
    user_login    VARCHAR(63) NOT NULL,
    user_keyword  VARCHAR(63),
    last_doc      INTEGER DEFAULT 0
);
COMMIT;
