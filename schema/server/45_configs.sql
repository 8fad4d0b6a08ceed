/* Configuration rows that a central base hands down to its tills: one per module and marker. */

CREATE TABLE t_configs (
    config_id  INTEGER NOT NULL PRIMARY KEY,
    module     VARCHAR(63),
    marker     VARCHAR(255),
    descript   VARCHAR(1024)
);
COMMIT;
