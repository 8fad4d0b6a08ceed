/* A small central base for the cleaning tests; the cut-off date is 2024-06-01.
   101 and 108: sold only in old documents, no rest: cleaned (108 leaves its document live).
   102 and 103: old and without rest, but 103 shares a document line with 104, which has a
   rest, and 102 one with 103, so both are taken back. 104 and 109: rest. 106: also in a new document. 107: never
   sold. 900: in the new document of type 1, which sets the goods limit. 950: above it.
   1005: old and empty; 1008: new and empty. */

INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (101, 'Tea', 0.002);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (102, 'Coffee', 0);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (103, 'Sugar', 0);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (104, 'Milk', 5);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (106, 'Bread', 0);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (107, 'Salt', 0);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (108, 'Honey', -0.002);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (109, 'Jam', 0.003);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (900, 'Juice', 0);
INSERT INTO goods (goods_id, goods_name, goods_rest) VALUES (950, 'Rice', 0);

INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1001, 1, '2024-01-10');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1002, 1, '2024-02-10');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1003, 1, '2024-03-01');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1004, 1, '2024-03-05');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1005, 2, '2024-04-01');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1006, 2, '2024-07-01');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1007, 1, '2024-04-10');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1008, 1, '2024-08-01');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1009, 1, '2024-07-01');
INSERT INTO documents (document_id, typedoc_id, doc_date) VALUES (1010, 1, '2024-05-20');

INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2001, 1001, 101);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2002, 1002, 101);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2003, 1003, 103);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2004, 1004, 102);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2005, 1004, 103);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2006, 1006, 106);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2007, 1007, 106);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2008, 1007, 950);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2009, 1009, 900);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2010, 1010, 108);
INSERT INTO docrec (docrec_id, document_id, goods_id) VALUES (2011, 1010, 109);

INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3001, 2001, 101);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3002, 2002, 101);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3003, 2003, 103);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3004, 2003, 104);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3005, 2004, 102);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3006, 2004, 103);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3007, 2005, 103);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3008, 2006, 106);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3009, 2007, 106);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3010, 2008, 950);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3011, 2009, 900);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3012, 2010, 108);
INSERT INTO docgoods (docgoods_id, docrec_id, goods_id) VALUES (3013, 2011, 109);
COMMIT;
