/* Goods and documents of a central base: the retail system's own tables, as far as the
   server program reads and writes them. is_del: 1 flagged deleted, NULL live.
   kassa_doc_id / kassa_dr_id: the ids on the till a document or line came from; a till's document is
   here once. kassa_<column>: the value the till sent last time, so that a change made here outlives a
   document the till sends again unchanged. doc_lock above 0: the document is locked here, and a till
   drops its unlocked copy. */

CREATE TABLE goods (
    goods_id    BIGINT NOT NULL PRIMARY KEY,
    goods_name  VARCHAR(100),
    goods_price NUMERIC(15,2),
    goods_rest  NUMERIC(15,3) DEFAULT 0,
    is_del      SMALLINT,
    ts          TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE documents (
    document_id BIGINT NOT NULL PRIMARY KEY,
    typedoc_id  INTEGER NOT NULL,
    doc_date    DATE NOT NULL,
    doc_num     VARCHAR(30),
    kassa_id    INTEGER,
    summa       NUMERIC(15,2),
    is_del      SMALLINT,
    ts          TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    kassa_doc_id BIGINT,
    doc_lock    SMALLINT DEFAULT 0,
    kassa_typedoc_id INTEGER,
    kassa_doc_date   DATE,
    kassa_doc_num    VARCHAR(30),
    kassa_summa      NUMERIC(15,2)
);

CREATE TABLE docrec (
    docrec_id   BIGINT NOT NULL PRIMARY KEY,
    document_id BIGINT NOT NULL REFERENCES documents (document_id),
    goods_id    BIGINT,
    quantity    NUMERIC(15,3),
    price       NUMERIC(15,2),
    is_del      SMALLINT,
    kassa_dr_id BIGINT,
    kassa_goods_id BIGINT,
    kassa_quantity NUMERIC(15,3),
    kassa_price    NUMERIC(15,2)
);

CREATE TABLE docgoods (
    docgoods_id BIGINT NOT NULL PRIMARY KEY,
    docrec_id   BIGINT NOT NULL REFERENCES docrec (docrec_id),
    goods_id    BIGINT NOT NULL REFERENCES goods (goods_id),
    quantity    NUMERIC(15,3),
    is_del      SMALLINT
);

CREATE INDEX docrec_document ON docrec (document_id);
CREATE INDEX docgoods_goods ON docgoods (goods_id);
CREATE INDEX docgoods_docrec ON docgoods (docrec_id);
CREATE INDEX documents_date ON documents (doc_date);
CREATE UNIQUE INDEX documents_kassa_doc ON documents (kassa_doc_id, kassa_id);

CREATE GENERATOR gen_goods_id;
CREATE GENERATOR gen_document_id;
CREATE GENERATOR gen_docrec_id;
CREATE GENERATOR gen_docgoods_id;
COMMIT;
