/* The till's copy of the central base's configuration rows. */

CREATE TABLE t_configs (
    config_id  INTEGER NOT NULL PRIMARY KEY,
    module     VARCHAR(63),
    marker     VARCHAR(255),
    descript   VARCHAR(1024)
);
COMMIT;

SET TERM ^ ;

/* One configuration row from the central base: added, or brought up to date. */
CREATE OR ALTER PROCEDURE KASS_SYNC_IMP_CONFIGS (
    iconfig_id  INTEGER,
    imodule     VARCHAR(63),
    imarker     VARCHAR(255),
    idescript   VARCHAR(1024))
AS
BEGIN
    UPDATE OR INSERT INTO t_configs (config_id, module, marker, descript)
    VALUES (:iconfig_id, :imodule, :imarker, :idescript)
    MATCHING (config_id);
END^

SET TERM ; ^
COMMIT;
