/* The goods procedure breaks off with an arithmetic error after two rows. */
SET TERM ^ ;
ALTER PROCEDURE ps_horoshop_nomens
RETURNS (onomen_id INTEGER, ocode VARCHAR(30), ofull_name VARCHAR(250), oout_price NUMERIC(15, 2),
  obarcodes_cnt VARCHAR(250), ocatalog VARCHAR(100), ostatus VARCHAR(50), owarehouse VARCHAR(50),
  orest NUMERIC(15, 3), omaker_name VARCHAR(100), odisplay SMALLINT)
AS
  DECLARE VARIABLE n INTEGER = 0;
BEGIN
  FOR SELECT nomen_id, code, full_name, out_price, barcodes, catalog, '', '', rest, maker_name, display
        FROM t_horoshop_goods ORDER BY nomen_id
        INTO :onomen_id, :ocode, :ofull_name, :oout_price, :obarcodes_cnt, :ocatalog, :ostatus,
             :owarehouse, :orest, :omaker_name, :odisplay
  DO BEGIN
    n = n + 1;
    IF (n = 3) THEN odisplay = 1 / (3 - n);
    SUSPEND;
  END
END^
SET TERM ; ^
COMMIT;
