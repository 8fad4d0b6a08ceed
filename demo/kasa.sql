/* One demo till (@ID@ is its id in the rep base's client list, @UUID@ its identity): three
   receipts of the day with their lines, the same lines as sales rows, and the cashiers with
   the last receipt number each wrote here. Ids come from the identity columns of the fresh
   base: receipts 1 to 3, lines 1 to 7. Goods and configuration come from the rep base. */

INSERT INTO t_rep_kasses (id, uuid) VALUES (@ID@, CHAR_TO_UUID('@UUID@'));

INSERT INTO t_users (user_id, user_login, user_keyword, last_doc) VALUES (1, 'OLENA', 'demo-olena', @ID@ + 1);
INSERT INTO t_users (user_id, user_login, user_keyword, last_doc) VALUES (2, 'TARAS', 'demo-taras', 2 * @ID@);

INSERT INTO t_documents (typedoc_id, doc_num, doc_sum, user_name, kasses_id, ts)
VALUES (1, 'K@ID@-0001', 112.30, 'OLENA', @ID@, DATEADD(-50 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (1, 1, 1, 24.50, 'OLENA', 24.50, DATEADD(-50 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (1, 2, 2, 38.90, 'OLENA', 77.80, DATEADD(-50 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (1, 10, 0.5, 20.00, 'OLENA', 10.00, DATEADD(-50 MINUTE TO CURRENT_TIMESTAMP));

INSERT INTO t_documents (typedoc_id, doc_num, doc_sum, user_name, kasses_id, ts)
VALUES (1, 'K@ID@-0002', 616.30, 'TARAS', @ID@, DATEADD(-35 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (2, 6, 1, 545.00, 'TARAS', 545.00, DATEADD(-35 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (2, 7, 1, 71.30, 'TARAS', 71.30, DATEADD(-35 MINUTE TO CURRENT_TIMESTAMP));

INSERT INTO t_documents (typedoc_id, doc_num, doc_sum, user_name, kasses_id, ts)
VALUES (1, 'K@ID@-0003', 472.24, 'OLENA', @ID@, DATEADD(-10 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (3, 4, 1.040, 389.00, 'OLENA', 404.56, DATEADD(-10 MINUTE TO CURRENT_TIMESTAMP));
INSERT INTO t_doc_rec (document_id, nomen_id, kilk, price, user_cr, insum, ts)
VALUES (3, 9, 1.840, 36.75, 'OLENA', 67.62, DATEADD(-10 MINUTE TO CURRENT_TIMESTAMP));

/* The receipt lines as sales rows, one time stamp apart each. */
INSERT INTO t_sales (kassa_id, goods_id, quantity, price, cashier, ts)
SELECT @ID@, r.nomen_id, r.kilk, r.price, r.user_cr, DATEADD(r.docrec_id SECOND TO r.ts)
  FROM t_doc_rec r ORDER BY r.docrec_id;
COMMIT;
