/* Import of till documents into documents/docrec. A document is known by the till it came from
   and its id there (kassa_id, kassa_doc_id), a line by its document and its id on the till
   (kassa_dr_id): a document sent again updates the rows it made the first time. */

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
BEGIN
    odocument_id = NULL;
    SELECT FIRST 1 d.document_id FROM documents d
     WHERE d.kassa_doc_id = :idocument_id AND d.kassa_id = :ikassa_id
      INTO :odocument_id;
    IF (odocument_id IS NULL) THEN
    BEGIN
        odocument_id = GEN_ID(gen_document_id, 1);
        INSERT INTO documents (document_id, typedoc_id, doc_date, doc_num, kassa_id, summa, kassa_doc_id)
        VALUES (:odocument_id, :itypedoc_id, :idoc_date, :idoc_num, :ikassa_id, :idoc_sum, :idocument_id);
    END
    ELSE
        UPDATE documents d
           SET d.typedoc_id = :itypedoc_id, d.doc_date = :idoc_date, d.doc_num = :idoc_num,
               d.summa = :idoc_sum, d.is_del = NULL, d.ts = CURRENT_TIMESTAMP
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
BEGIN
    odocrec_id = NULL;
    SELECT FIRST 1 r.docrec_id FROM docrec r
     WHERE r.document_id = :idocument_id AND r.kassa_dr_id = :idocrec_id
      INTO :odocrec_id;
    IF (odocrec_id IS NULL) THEN
    BEGIN
        odocrec_id = GEN_ID(gen_docrec_id, 1);
        INSERT INTO docrec (docrec_id, document_id, goods_id, quantity, price, kassa_dr_id)
        VALUES (:odocrec_id, :idocument_id, :inomen_id, :ikilk, :iprice, :idocrec_id);
    END
    ELSE
        UPDATE docrec r
           SET r.goods_id = :inomen_id, r.quantity = :ikilk, r.price = :iprice, r.is_del = NULL
         WHERE r.docrec_id = :odocrec_id;
    SUSPEND;
END^

/* Completes an imported document: a sum the till did not give is that of its lines. */
CREATE OR ALTER PROCEDURE kas_sync_close_document_v1 (idocument_id BIGINT)
AS
BEGIN
    UPDATE documents d
       SET d.summa = COALESCE(d.summa, (SELECT SUM(r.quantity * r.price) FROM docrec r
                                         WHERE r.document_id = :idocument_id AND r.is_del IS NULL)),
           d.ts = CURRENT_TIMESTAMP
     WHERE d.document_id = :idocument_id;
END^

SET TERM ; ^
COMMIT;
