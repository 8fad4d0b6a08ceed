/* Sales of the tills as the central base receives them: one row per sale line of a till,
   keyed by the till (kassa_id, the id of its client-list row) and the till's own sale id. ts is
   the till's time stamp of the line, so copies by time stamp continue where they left off. */

CREATE TABLE kassa_sales (
    kassa_id   INTEGER NOT NULL,
    sale_id    BIGINT NOT NULL,
    goods_id   BIGINT,
    quantity   NUMERIC(15,3),
    price      NUMERIC(15,2),
    ts         TIMESTAMP,
    CONSTRAINT kassa_sales_pk PRIMARY KEY (kassa_id, sale_id)
);
CREATE INDEX kassa_sales_ts ON kassa_sales (kassa_id, ts);
COMMIT;
