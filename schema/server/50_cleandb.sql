/* Progress of the nightly cleaning of a central base: one row per cleaning step (id 1 to 7),
   json_text holding the step's progress record as indented JSON. */

CREATE TABLE t_clean_db_log (
    id        INTEGER NOT NULL PRIMARY KEY,
    json_text VARCHAR(2000)
);
COMMIT;
