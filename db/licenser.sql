-- The installation database "licenser.fdb": the company list, the installation's settings, the blob
-- storage account and the console's mail settings table.
-- Created with the default character set ISO8859_1 (fb::CreateDatabaseFromScript does so).

-- One row per company. EPOSTDEDOVIVOZI: 'J' when the sync worker serves the company, else 'N'.
CREATE TABLE companies (
    GUID            VARCHAR(100) NOT NULL,
    DATABAS         VARCHAR(30)  NOT NULL,
    NAME            VARCHAR(30)  NOT NULL,
    EPOSTGUID       VARCHAR(100),
    EPOSTADRESS     VARCHAR(100),
    EPOSTDEDOVIVOZI CHAR(1)      NOT NULL,
    EPOSTREMINDER   VARCHAR(100),
    CONSTRAINT PK_COMPANIES PRIMARY KEY (GUID)
);

-- Named settings (group, user id, id). No key: rows are matched by their values, and duplicates can
-- exist. The blank user is stored as two spaces. No column is required.
CREATE TABLE defaults (
    GRUPP      VARCHAR(50),
    USERID     VARCHAR(16),
    DATA       VARCHAR(50),
    ID         VARCHAR(50),
    TEXTER     VARCHAR(1024),
    DATABINARY BLOB SUB_TYPE 0
);

-- The blob storage account; only the first row is read.
CREATE TABLE instans (
    ACCOUNTNAME VARCHAR(100),
    ACCOUNTKEY  VARCHAR(255)
);

-- Opened by the console after its login and read by nothing, so its columns are open: a plain
-- numbered name/value table.
CREATE TABLE emailsettings (
    ID     INTEGER NOT NULL,
    NAMN   VARCHAR(50),
    VARDE  VARCHAR(1024),
    CONSTRAINT PK_EMAILSETTINGS PRIMARY KEY (ID)
);
