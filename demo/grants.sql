/* Opens every table, procedure and sequence of the base to the account the server program
   logs in with (@GRANTEE@): RS on the rep base, RSKASA on the tills and the local kasa etalon. */

SET TERM ^ ;
EXECUTE BLOCK AS
    DECLARE n VARCHAR(63);
BEGIN
    FOR SELECT TRIM(r.rdb$relation_name) FROM rdb$relations r
         WHERE COALESCE(r.rdb$system_flag, 0) = 0 INTO :n DO
        EXECUTE STATEMENT 'GRANT ALL ON "' || n || '" TO USER @GRANTEE@';
    FOR SELECT TRIM(p.rdb$procedure_name) FROM rdb$procedures p
         WHERE COALESCE(p.rdb$system_flag, 0) = 0 INTO :n DO
        EXECUTE STATEMENT 'GRANT EXECUTE ON PROCEDURE "' || n || '" TO USER @GRANTEE@';
    FOR SELECT TRIM(g.rdb$generator_name) FROM rdb$generators g
         WHERE COALESCE(g.rdb$system_flag, 0) = 0 INTO :n DO
        EXECUTE STATEMENT 'GRANT USAGE ON SEQUENCE "' || n || '" TO USER @GRANTEE@';
END^
SET TERM ; ^
COMMIT;
