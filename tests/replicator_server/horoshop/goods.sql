/* Three goods: one in stock with a catalogue, one with a presence text, one without a
   catalogue (its id is the greatest, yet it never counts as the last id). */
INSERT INTO t_horoshop_goods (nomen_id, code, full_name, out_price, barcodes, catalog, status, warehouse, rest, maker_name, display)
  VALUES (3, 'C-3', 'Кофе «Утро»', 250, '4820000000031', 'Кофе', NULL, 'Склад 1', 7.5, 'Обжарка', 1);
INSERT INTO t_horoshop_goods (nomen_id, code, full_name, out_price, barcodes, catalog, status, warehouse, rest, maker_name, display)
  VALUES (5, 'S-5', 'Сахар', 40.1, '4820000000055', 'Бакалея', 'Нет в наличии', NULL, NULL, 'Сахарный завод', 0);
INSERT INTO t_horoshop_goods (nomen_id, code, full_name, out_price, barcodes, catalog, status, warehouse, rest, maker_name, display)
  VALUES (9, 'T-9', 'Чай', 99.99, '', NULL, NULL, NULL, 2, NULL, 1);
COMMIT;
