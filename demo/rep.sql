/* The demo's rep base: a small shop's goods, its cashiers, two configuration rows for the
   tills, the two tills it serves and the scenario that runs against each of them.
   @KASA1@/@KASA2@: connection strings of the tills; @UUID1@/@UUID2@: their identities;
   @KASA_USER@/@KASA_PASSWORD@: the account the server program uses on the tills; @UPDATES@: the
   folder of update archives. */

UPDATE t_rep_configs SET log_level = 2;

INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (1, 'Хліб житній', 24.50, 40);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (2, 'Молоко 2,5% 0,9 л', 38.90, 60);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (3, 'Масло вершкове 200 г', 89.00, 25);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (4, 'Сир твердий 1 кг', 389.00, 8.250);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (5, 'Яйця курячі 10 шт', 62.40, 30);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (6, 'Кава зернова 1 кг', 545.00, 12);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (7, 'Чай чорний 100 г', 71.30, 20);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (8, 'Цукор 1 кг', 41.00, 50);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (9, 'Apples Golden 1 kg', 36.75, 70);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (10, 'Water still 1.5 l', 19.90, 120);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (11, 'Chocolate dark 90 g', 58.00, 35);
INSERT INTO goods (goods_id, goods_name, goods_price, goods_rest) VALUES (12, 'Pasta 500 g', 44.20, 45);
ALTER SEQUENCE gen_goods_id RESTART WITH 12;

INSERT INTO t_users (user_id, user_login, user_keyword, last_doc) VALUES (1, 'OLENA', 'demo-olena', 0);
INSERT INTO t_users (user_id, user_login, user_keyword, last_doc) VALUES (2, 'TARAS', 'demo-taras', 0);
INSERT INTO t_users (user_id, user_login, user_keyword, last_doc) VALUES (3, 'IRYNA', 'demo-iryna', 0);

INSERT INTO t_configs (config_id, module, marker, descript) VALUES (1, 'POS', 'receipt_header', 'Demo shop, Market St. 1');
INSERT INTO t_configs (config_id, module, marker, descript) VALUES (2, 'POS', 'currency', 'UAH');

INSERT INTO t_rep_kasses (id, uuid, connection_string, user_name, user_password, is_active)
VALUES (1, CHAR_TO_UUID('@UUID1@'), '@KASA1@', '@KASA_USER@', '@KASA_PASSWORD@', 1);
INSERT INTO t_rep_kasses (id, uuid, connection_string, user_name, user_password, is_active)
VALUES (2, CHAR_TO_UUID('@UUID2@'), '@KASA2@', '@KASA_USER@', '@KASA_PASSWORD@', 1);

/* Update archives are looked for in the run folder; there are none yet (tu_updates is empty). */
INSERT INTO tu_ftp_ini (host, port, login, first_dir, absolute_dir) VALUES ('127.0.0.1', 21, 'demo', '/', '@UPDATES@');

/* Scenario 1, in step order: configuration and goods down to the till, cashiers down (their
   last document numbers travel both ways in step 6), the till's sales lines up by time stamp
   (only its own: kassa_id is its id, 0 on the local kasa, which holds no row of its own), its
   receipts up as documents, and the sync mark. */
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, run_place)
VALUES (1, 1, 'configuration to the till', 'REP_CONFIGS_TO_REMOTE', 'configs');
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, local_table_name, remote_table_name,
                                  by_ts, ts_field_name, run_place)
VALUES (1, 2, 'goods to the till', 'REP_FROM_LOCAL_TO_REMOTE', 'goods', 't_goods', 1, 'ts', 'goods');
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, local_table_name, remote_table_name,
                                  not_transferable, run_place)
VALUES (1, 3, 'cashiers to the till', 'REP_FROM_LOCAL_TO_REMOTE', 't_users', 't_users', 'last_doc', 'users');
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, local_table_name, remote_table_name,
                                  by_ts, ts_field_name, additionall, object_id_field_name,
                                  object_id_value_select_query, run_place)
VALUES (1, 4, 'sales lines from the till', 'REP_FROM_REMOTE_TO_LOCAL', 'kassa_sales', 't_sales', 1, 'ts',
        'kassa_id, sale_id', 'kassa_id', 'select coalesce(max(id), 0) from t_rep_kasses', 'sales');
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, run_place)
VALUES (1, 5, 'receipts from the till', 'REP_DOCUMENTS_FROM_REM_TO_LOC', 'documents');
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, run_place)
VALUES (1, 6, 'last document numbers of the cashiers', 'REP_USER_LAST_DOC', 'last_doc');
INSERT INTO t_rep_scenario_steps (scenario_id, step_id, message, run_object, run_place)
VALUES (1, 7, 'sync mark', 'REP_SET_SYNC_IS_OK', 'mark');
COMMIT;
