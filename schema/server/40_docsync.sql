/* Import of till documents into documents/docrec. A document is known by the till it came from
   and its id there (kassa_id, kassa_doc_id), a line by its document and its id on the till
   (kassa_dr_id). The unique key of (kassa_doc_id, kassa_id) makes a second import of one document
   at the same time fail instead of making it twice (its lines come only with it). A document sent
   again updates the rows it made the first time, but what this base decided stays: a document
   deleted (is_del = 1) or locked (doc_lock > 0) here is left as it is, a line deleted here stays
   deleted, and a value is taken from the till only when the till changed it since it last sent it
   (kassa_<column>). */

SET TERM ^ ;

CREATE OR ALTER PROCEDURE kas_sync_imp_document_v3 (
    idocument_id      BIGINT,
    idoc_date         DATE,
    idoc_num          VARCHAR(30),
    idoc_mark         VARCHAR(30),
    itypedoc_id       INTEGER,
    iobjects_id       INTEGER,
    iclients_id       INTEGER,
    istaff_id         INTEGER,
    idate_cr          DATE,
    idoc_sum          NUMERIC(15,2),
    idoc_lock         SMALLINT,
    iuser_name        VARCHAR(63),
    iblok             SMALLINT,
    iauth_id          INTEGER,
    idiscont_id       INTEGER,
    idisc_persent     NUMERIC(5,2),
    ilock_date        TIMESTAMP,
    ioplata_state     SMALLINT,
    ioplata_type      SMALLINT,
    itime_cr          TIME,
    idelay_pay        INTEGER,
    inotarization     SMALLINT,
    ikards_id         INTEGER,
    itime_fix         TIMESTAMP,
    ikasses_id        INTEGER,
    imaker_id         INTEGER,
    ireserving_time   TIMESTAMP,
    iprew_document_id BIGINT,
    its               TIMESTAMP,
    ilight            SMALLINT,
    icoupon_ean_id    INTEGER,
    istore_doc_id     BIGINT,
    iis_bonuses       SMALLINT,
    iuuid             VARCHAR(36),
    ikassa_id         INTEGER)
RETURNS (odocument_id BIGINT)
AS
DECLARE VARIABLE closed SMALLINT;
BEGIN
    odocument_id = NULL;
    SELECT FIRST 1 d.document_id, IIF(d.is_del = 1 OR d.doc_lock > 0, 1, 0) FROM documents d
     WHERE d.kassa_doc_id = :idocument_id AND d.kassa_id = :ikassa_id
      INTO :odocument_id, :closed;
    IF (odocument_id IS NULL) THEN
    BEGIN
        odocument_id = GEN_ID(gen_document_id, 1);
        INSERT INTO documents (document_id, typedoc_id, doc_date, doc_num, kassa_id, summa, kassa_doc_id,
                               kassa_typedoc_id, kassa_doc_date, kassa_doc_num, kassa_summa)
        VALUES (:odocument_id, :itypedoc_id, :idoc_date, :idoc_num, :ikassa_id, :idoc_sum, :idocument_id,
                :itypedoc_id, :idoc_date, :idoc_num, :idoc_sum);
    END
    ELSE IF (closed = 0) THEN
        UPDATE documents d
           SET d.typedoc_id = IIF(:itypedoc_id IS DISTINCT FROM d.kassa_typedoc_id, :itypedoc_id, d.typedoc_id),
               d.doc_date = IIF(:idoc_date IS DISTINCT FROM d.kassa_doc_date, :idoc_date, d.doc_date),
               d.doc_num = IIF(:idoc_num IS DISTINCT FROM d.kassa_doc_num, :idoc_num, d.doc_num),
               d.summa = IIF(:idoc_sum IS DISTINCT FROM d.kassa_summa, :idoc_sum, d.summa),
               d.kassa_typedoc_id = :itypedoc_id, d.kassa_doc_date = :idoc_date, d.kassa_doc_num = :idoc_num,
               d.kassa_summa = :idoc_sum, d.ts = CURRENT_TIMESTAMP
         WHERE d.document_id = :odocument_id;
    SUSPEND;
END^

CREATE OR ALTER PROCEDURE kas_sync_imp_doc_rec_v4 (
    idocument_id      BIGINT,
    idocrec_id        BIGINT,
    inomen_id         INTEGER,
    ikilk             NUMERIC(15,3),
    iprice            NUMERIC(15,2),
    idate_cr          DATE,
    itime_cr          TIME,
    iuser_cr          VARCHAR(63),
    idisc_persent     NUMERIC(5,2),
    itypepdv_id       INTEGER,
    itypepdv_pdv      NUMERIC(5,2),
    iinsum_pdv        NUMERIC(15,2),
    iinsum            NUMERIC(15,2),
    iis_in_discount   SMALLINT,
    iuser_confirm     VARCHAR(63),
    its               TIMESTAMP,
    icoupon_ean_id    INTEGER,
    isku_quantity     NUMERIC(15,3),
    idiscount_value   NUMERIC(15,2),
    iwarehouse_id     INTEGER,
    imodifer_val      VARCHAR(100),
    irn               VARCHAR(30),
    izn               VARCHAR(30),
    ino_excise        SMALLINT,
    isg_id            INTEGER)
RETURNS (odocrec_id BIGINT)
AS
DECLARE VARIABLE closed SMALLINT;
DECLARE VARIABLE deleted SMALLINT;
BEGIN
    closed = 1;
    SELECT IIF(d.is_del = 1 OR d.doc_lock > 0, 1, 0) FROM documents d WHERE d.document_id = :idocument_id
      INTO :closed;
    odocrec_id = NULL;
    SELECT FIRST 1 r.docrec_id, r.is_del FROM docrec r
     WHERE r.document_id = :idocument_id AND r.kassa_dr_id = :idocrec_id
      INTO :odocrec_id, :deleted;
    /* A line new to a document closed here is kept, but deleted: the document stays as it was decided. */
    IF (odocrec_id IS NULL) THEN
    BEGIN
        odocrec_id = GEN_ID(gen_docrec_id, 1);
        INSERT INTO docrec (docrec_id, document_id, goods_id, quantity, price, kassa_dr_id, is_del,
                            kassa_goods_id, kassa_quantity, kassa_price)
        VALUES (:odocrec_id, :idocument_id, :inomen_id, :ikilk, :iprice, :idocrec_id, IIF(:closed = 1, 1, NULL),
                :inomen_id, :ikilk, :iprice);
    END
    ELSE IF (closed = 0 AND deleted IS DISTINCT FROM 1) THEN
        UPDATE docrec r
           SET r.goods_id = IIF(:inomen_id IS DISTINCT FROM r.kassa_goods_id, :inomen_id, r.goods_id),
               r.quantity = IIF(:ikilk IS DISTINCT FROM r.kassa_quantity, :ikilk, r.quantity),
               r.price = IIF(:iprice IS DISTINCT FROM r.kassa_price, :iprice, r.price),
               r.kassa_goods_id = :inomen_id, r.kassa_quantity = :ikilk, r.kassa_price = :iprice
         WHERE r.docrec_id = :odocrec_id;
    SUSPEND;
END^

/* Completes an imported document: a line the till no longer sent is deleted, and a sum the till did
   not give is that of the live lines, made again at every import. The lines this transaction imported
   are the ones whose record version is its own. A document closed here is left as it is. */
CREATE OR ALTER PROCEDURE kas_sync_close_document_v1 (idocument_id BIGINT)
AS
BEGIN
    IF (EXISTS (SELECT 1 FROM documents d
                 WHERE d.document_id = :idocument_id AND d.is_del IS DISTINCT FROM 1
                   AND COALESCE(d.doc_lock, 0) <= 0)) THEN
    BEGIN
        UPDATE docrec r
           SET r.is_del = 1
         WHERE r.document_id = :idocument_id AND r.kassa_dr_id IS NOT NULL AND r.is_del IS NULL
           AND r.rdb$record_version <> CURRENT_TRANSACTION;
        UPDATE documents d
           SET d.summa = IIF(d.kassa_summa IS NULL, (SELECT SUM(r.quantity * r.price) FROM docrec r
                                                      WHERE r.document_id = :idocument_id AND r.is_del IS NULL),
                             d.summa),
               d.ts = CURRENT_TIMESTAMP
         WHERE d.document_id = :idocument_id;
    END
END^

SET TERM ; ^
COMMIT;
