/* Where the till's exchange stands: olittle is the time of its newest sync mark, NULL before
   the first; the central base sends the card flyers of the hour before it and after. */

SET TERM ^ ;

CREATE OR ALTER PROCEDURE kas_sel_sync
RETURNS (olittle TIMESTAMP)
AS
BEGIN
    SELECT MAX(s.ts) FROM TL_SYNC s INTO :olittle;
    SUSPEND;
END^

SET TERM ; ^
COMMIT;
