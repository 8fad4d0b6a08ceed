/* Till goods as the replication tests and the benchmark copy them: `till_goods` is the source,
   `till_goods_copy` the destination; fill_goods(n) makes rows 1..n. */
CREATE TABLE till_goods (
    id        INTEGER NOT NULL PRIMARY KEY,
    name      VARCHAR(100) NOT NULL,
    article   VARCHAR(30),
    barcode   VARCHAR(20),
    price     NUMERIC(15,2),
    quantity  NUMERIC(15,3),
    unit_id   SMALLINT,
    group_id  INTEGER,
    changed   DATE,
    ts        TIMESTAMP
);

CREATE TABLE till_goods_copy (
    id        INTEGER NOT NULL PRIMARY KEY,
    name      VARCHAR(100) NOT NULL,
    article   VARCHAR(30),
    barcode   VARCHAR(20),
    price     NUMERIC(15,2),
    quantity  NUMERIC(15,3),
    unit_id   SMALLINT,
    group_id  INTEGER,
    changed   DATE,
    ts        TIMESTAMP
);
COMMIT;

SET TERM ^ ;
CREATE PROCEDURE fill_goods (n INTEGER)
AS
    DECLARE i INTEGER = 1;
BEGIN
    WHILE (i <= n) DO
    BEGIN
        INSERT INTO till_goods (id, name, article, barcode, price, quantity, unit_id, group_id, changed, ts)
        VALUES (:i, 'Товар №' || :i, IIF(MOD(:i, 5) = 0, NULL, 'А-' || :i), 4820000000000 + :i,
                :i * 1.25, :i / 7.000, MOD(:i, 3), MOD(:i, 10) + 1, DATE '2023-11-01' + MOD(:i, 30),
                DATEADD(:i * 1001 MILLISECOND TO TIMESTAMP '2023-11-17 10:20:30.5'));
        i = i + 1;
    END
END^
SET TERM ; ^
COMMIT;
