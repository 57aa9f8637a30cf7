-- A company database: invoices with their accounting rows, suppliers, invoice images, approvals, users,
-- notes, the mail log and the company's settings.
-- Created with the default character set ISO8859_1 (fb::CreateDatabaseFromScript does so).
-- Amounts are DOUBLE PRECISION ("floating point"); time stamps are TIMESTAMP; "memo" texts are text
-- blobs; pictures and documents are binary blobs. The tables are those of the main application:
-- required columns, defaults and keys only where it declares them, so the engine is tested on what it
-- will meet (a plain index stands in where the engine looks rows up).

-- Named settings, as in the installation database.
CREATE TABLE defaults (
    GRUPP      VARCHAR(50),
    USERID     VARCHAR(16),
    DATA       VARCHAR(50),
    ID         VARCHAR(50),
    TEXTER     VARCHAR(1024),
    DATABINARY BLOB SUB_TYPE 0
);

CREATE TABLE leverantorer (
    LEVNR VARCHAR(16),
    NAMN  VARCHAR(50)
);
CREATE INDEX IX_LEVERANTORER_LEVNR ON leverantorer (LEVNR);

-- Invoices. ID is the supplier's LEVNR. STATUS holds a picture status name (psReceived, psGodkand, ...).
-- EXTRASTATUS 1 marks an invoice on hold that got its approvals; EPOSTDISTR 1 means the approval
-- requests go out by mail.
CREATE TABLE levfakturor (
    SYSTEMNR    INTEGER,
    ID          VARCHAR(16),
    LEVFAKTNR   VARCHAR(25),
    DATUM       TIMESTAMP,
    DUEDATUM    TIMESTAMP,
    BELOPP      DOUBLE PRECISION,
    MOMS        DOUBLE PRECISION,
    VALUTA      VARCHAR(3),
    VALUTAKURS  DOUBLE PRECISION,
    KREDIT      VARCHAR(1),
    STATUS      VARCHAR(16),
    EXTRASTATUS INTEGER,
    EPOSTDISTR  INTEGER,
    REFNR       VARCHAR(16),
    NOTIS       VARCHAR(1024)
);
CREATE INDEX IX_LEVFAKTUROR_SYSTEMNR ON levfakturor (SYSTEMNR);

-- Accounting rows of an invoice (FAKTURASYSTEM is the invoice's SYSTEMNR).
CREATE TABLE levtransar (
    FAKTURASYSTEM INTEGER,
    KONTO         VARCHAR(6),
    INFO          VARCHAR(60),
    BELOPP        DOUBLE PRECISION,
    OBJEKT1       VARCHAR(16),
    OBJEKT2       VARCHAR(16)
);
CREATE INDEX IX_LEVTRANSAR_FAKTURA ON levtransar (FAKTURASYSTEM);

-- Invoice images. ID holds the invoice's SYSTEMNR as text (one blank: no invoice yet). JPEG holds PNG
-- data despite its name; PDF the A4-normalised document with its page count in SIDOR (0 for a
-- picture). BATCHGUID is a GUID text in braces; 100 characters as the other GUID columns.
CREATE TABLE bilder (
    SYSTEMNR  INTEGER,
    ID        VARCHAR(16),
    SIDA      INTEGER,
    SIDOR     INTEGER,
    TIDPUNKT  TIMESTAMP,
    BATCHGUID VARCHAR(100),
    STATUS    VARCHAR(16),
    FILNAMN   VARCHAR(50),
    JPEG      BLOB SUB_TYPE 0,
    PDF       BLOB SUB_TYPE 0
);
CREATE INDEX IX_BILDER_SYSTEMNR ON bilder (SYSTEMNR);
CREATE INDEX IX_BILDER_ID ON bilder (ID);

-- Users. USERID is 16 wide here (the approval rows use 6 of it); EPOSTATTEST 'J' means the user gets
-- approval requests by mail at EPOST.
CREATE TABLE users (
    USERID      VARCHAR(16),
    NAMN        VARCHAR(30),
    EPOST       VARCHAR(200),
    EPOSTATTEST VARCHAR(1)
);
CREATE INDEX IX_USERS_USERID ON users (USERID);

-- Approvals. TYP: 1 approved, 2 attested, 1001 approval requested, 1002 attestation requested.
-- KEYCODE is the row's seal. The engine finds a row by (USERID, INVOICEID, TYP); the table declares no key.
CREATE TABLE attest (
    USERID    VARCHAR(6) NOT NULL,
    TIDPUNKT  TIMESTAMP  NOT NULL,
    INVOICEID INTEGER    NOT NULL,
    TYP       INTEGER    NOT NULL,
    KEYCODE   VARCHAR(255),
    NOTERING  VARCHAR(256)
);
CREATE INDEX IX_ATTEST_INVOICE ON attest (INVOICEID);

-- Notes on an invoice (FAKTURASYS is the invoice's SYSTEMNR).
CREATE TABLE noteringar (
    FAKTURASYS INTEGER,
    USERID     VARCHAR(16),
    TIDPUNKT   TIMESTAMP,
    SUBJECT    VARCHAR(256),
    BODY       VARCHAR(1024)
);
CREATE INDEX IX_NOTERINGAR_FAKTURA ON noteringar (FAKTURASYS);

-- The mail log. TYP: 0 request sent, 1 reply taken as approval, 2 as attestation, 3 reminder sent,
-- 4 reminder queued. A row is identified by (GUID, EPOSTTYP), by convention only; request mails leave
-- EPOSTTYP NULL, so the engine matches it with IS NOT DISTINCT FROM.
CREATE TABLE epost (
    GUID         VARCHAR(100),
    EPOSTTYP     INTEGER,
    USERID       VARCHAR(16),
    FAKTSYSTEMNR INTEGER,
    SKICKAT      TIMESTAMP,
    MOTTAGET     TIMESTAMP,
    TYP          INTEGER,
    EPOST        VARCHAR(100),
    STATUS       VARCHAR(16),
    SUBJECT      VARCHAR(200),
    HEADER       BLOB SUB_TYPE 1,
    BODY         BLOB SUB_TYPE 1
);
CREATE INDEX IX_EPOST_GUID ON epost (GUID);
CREATE INDEX IX_EPOST_FAKTURA ON epost (FAKTSYSTEMNR);

-- Numbers of new invoice images.
CREATE GENERATOR G_BILDSYSNR;

CREATE EXCEPTION E_OKAND_GENERATOR 'Generatorn finns inte';

-- The next value of a generator named by its caller. Only an existing user generator is accepted,
-- and its name is taken from the catalogue and quoted, so the text passed in never becomes SQL.
SET TERM ^ ;
CREATE PROCEDURE NYGENERATOR (GENIDNAME VARCHAR(16))
RETURNS (NYTTNUMMER INTEGER)
AS
DECLARE VARIABLE GEN_NAME VARCHAR(63);
BEGIN
    GEN_NAME = NULL;
    SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS
     WHERE RDB$GENERATOR_NAME = UPPER(TRIM(:GENIDNAME))
       AND COALESCE(RDB$SYSTEM_FLAG, 0) = 0
      INTO :GEN_NAME;
    IF (GEN_NAME IS NULL) THEN
        EXCEPTION E_OKAND_GENERATOR 'Generatorn finns inte: ' || COALESCE(GENIDNAME, '');
    EXECUTE STATEMENT 'SELECT CAST(GEN_ID("' || REPLACE(GEN_NAME, '"', '""') || '", 1) AS INTEGER) FROM RDB$DATABASE'
        INTO :NYTTNUMMER;
END^
SET TERM ; ^
