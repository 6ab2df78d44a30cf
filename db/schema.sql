-- Vantrel Monitor store (KWData.mdb), an SQLite 3 file, or a PostgreSQL
-- database: its form of this text is made at build time
-- (cmake/embed_schema.cmake), so the statements here stay in SQL both take.
-- Made once by "vantrel-admin init-db"; the monitor itself creates no tables.
-- Keys are assigned by the database and never reused, so a key that an
-- event or a report still names never comes to mean another row. Counters
-- and flags that the monitor's inserts leave out start at 0; Protect starts
-- at 1 (kept at the nightly pass). A site, proxy or page has one row even
-- when two monitors sharing a store see it at once: their addresses (and
-- a page's site and text) are unique keys, and an insert that finds the
-- row made meanwhile yields to it. Texts compare exactly (binary
-- collation); table and column names match in any letter case.
-- The address columns (SiteAddress, WorkstationAddress, ProxAddress) are
-- texts of no set length: an IPv4 address dotted ("203.0.113.5"), an
-- IPv6 one in RFC 5952's form ("2001:db8::5"), so one address has one
-- text and its unique key holds.

CREATE TABLE Sites (
  SiteId        INTEGER PRIMARY KEY AUTOINCREMENT,
  SiteAddress   TEXT,
  SiteName      TEXT,
  UsageLevel    INTEGER DEFAULT 1,
  MonitorLevel  INTEGER DEFAULT 1,
  BlockedDate   INTEGER DEFAULT 0,
  Hits          INTEGER DEFAULT 0,
  Blocked       INTEGER DEFAULT 0,
  FirstDate     INTEGER DEFAULT 0,
  FirstTime     INTEGER DEFAULT 0,
  DateInt       INTEGER DEFAULT 0,
  TimeInt       INTEGER DEFAULT 0,
  Proxy         INTEGER DEFAULT 0,
  Protect       INTEGER NOT NULL DEFAULT 1
);
CREATE UNIQUE INDEX Sites_SiteAddress ON Sites (SiteAddress);
CREATE INDEX Sites_DateInt ON Sites (DateInt);
CREATE INDEX Sites_UsageLevel ON Sites (UsageLevel);

-- Sensor: the monitor that saw the workstation (its registry's "Sensor"),
-- on a store several monitors share; empty on an SQLite file, which has one.
CREATE TABLE Workstations (
  WorkstationId          INTEGER PRIMARY KEY AUTOINCREMENT,
  WorkstationAddress     TEXT,
  WorkStationMacAddress  TEXT,
  WorkstationName        TEXT,
  UsageLevel             INTEGER DEFAULT 2,
  MonitorLevel           INTEGER DEFAULT 1,
  Forcelog               INTEGER DEFAULT 0,
  Proxy                  INTEGER DEFAULT 0,
  LType                  TEXT,
  Hits                   INTEGER DEFAULT 0,
  Blocked                INTEGER DEFAULT 0,
  FirstDate              INTEGER DEFAULT 0,
  FirstTime              INTEGER DEFAULT 0,
  DateInt                INTEGER DEFAULT 0,
  TimeInt                INTEGER DEFAULT 0,
  Protect                INTEGER NOT NULL DEFAULT 1,
  Sensor                 TEXT DEFAULT ''
);
-- One row per address and monitor: two monitors named alike (a copied
-- registry) cannot each make their own.
CREATE UNIQUE INDEX Workstations_WorkstationAddress_Sensor ON Workstations (WorkstationAddress, Sensor);
CREATE INDEX Workstations_DateInt ON Workstations (DateInt);

CREATE TABLE Proxys (
  ProxId        INTEGER PRIMARY KEY AUTOINCREMENT,
  ProxAddress   TEXT,
  ProxName      TEXT,
  UsageLevel    INTEGER DEFAULT 1,
  MonitorLevel  INTEGER DEFAULT 1,
  Hits          INTEGER DEFAULT 0,
  Blocked       INTEGER DEFAULT 0,
  FirstDate     INTEGER DEFAULT 0,
  FirstTime     INTEGER DEFAULT 0,
  DateInt       INTEGER DEFAULT 0,
  TimeInt       INTEGER DEFAULT 0,
  Proxy         INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX Proxys_ProxAddress ON Proxys (ProxAddress);

CREATE TABLE Users (
  UserId          INTEGER PRIMARY KEY AUTOINCREMENT,
  Name            TEXT,
  Password        TEXT,
  CapabilityCode  INTEGER DEFAULT 0,
  SetupType       INTEGER DEFAULT 0,
  FirstLogDate    INTEGER DEFAULT 0,
  LastLogDate     INTEGER DEFAULT 0
);
CREATE INDEX Users_Password ON Users (Password);

CREATE TABLE Userstat (
  UserId     INTEGER,
  Hits       INTEGER DEFAULT 0,
  Blocked    INTEGER DEFAULT 0,
  FirstDate  INTEGER DEFAULT 0,
  FirstTime  INTEGER DEFAULT 0,
  DateInt    INTEGER DEFAULT 0,
  TimeInt    INTEGER DEFAULT 0
);
CREATE INDEX Userstat_UserId ON Userstat (UserId);

CREATE TABLE Pages (
  PageId     INTEGER PRIMARY KEY AUTOINCREMENT,
  SiteId     INTEGER,
  PageTitle  TEXT,
  DateInt    INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX Pages_SiteId_PageTitle ON Pages (SiteId, PageTitle);

CREATE TABLE XRef (
  -- Nothing refers to an access row by its key, and this insert runs once
  -- per access: the plain rowid key is enough.
  ID             INTEGER PRIMARY KEY,
  WorkStationId  INTEGER DEFAULT 0,
  SiteId         INTEGER DEFAULT 0,
  PageId         INTEGER DEFAULT 0,
  UserId         INTEGER DEFAULT 0,
  ProxyId        INTEGER DEFAULT 0,
  Violation      INTEGER DEFAULT 0,
  DateInt        INTEGER DEFAULT 0,
  TimeInt        INTEGER DEFAULT 0,
  -- The host name the access named or its workstation resolved (Hosts);
  -- 0 when it had none.
  HostId         INTEGER DEFAULT 0
);
CREATE INDEX XRef_DateInt ON XRef (DateInt);
CREATE INDEX XRef_SiteId ON XRef (SiteId);
CREATE INDEX XRef_WorkStationId ON XRef (WorkStationId);
CREATE INDEX XRef_UserId ON XRef (UserId);
-- The blocked accesses alone (about one in twenty), with what the blocked
-- report reads of them: it reads this instead of the whole table, and an
-- access that passes costs the insert nothing more.
CREATE INDEX XRef_Blocked ON XRef (WorkStationId, SiteId, DateInt, TimeInt) WHERE Violation = 1;

-- The names a site was reached by: one row per site and host name, counted
-- with the access rows (Hits passed, Blocked blocked), so a server that
-- serves many names reports each of them.
CREATE TABLE Hosts (
  HostId     INTEGER PRIMARY KEY AUTOINCREMENT,
  SiteId     INTEGER DEFAULT 0,
  HostName   TEXT,
  Hits       INTEGER DEFAULT 0,
  Blocked    INTEGER DEFAULT 0,
  FirstDate  INTEGER DEFAULT 0,
  DateInt    INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX Hosts_SiteId_HostName ON Hosts (SiteId, HostName);
CREATE INDEX Hosts_HostName ON Hosts (HostName);

-- Host names blocked by name, whatever their server's address: an exact
-- name, or "*.example.org" for every name under example.org.
CREATE TABLE HostBlocks (
  HostBlockId  INTEGER PRIMARY KEY AUTOINCREMENT,
  Pattern      TEXT,
  Level        INTEGER DEFAULT 2,
  DateInt      INTEGER DEFAULT 0,
  TimeInt      INTEGER DEFAULT 0
);
CREATE UNIQUE INDEX HostBlocks_Pattern ON HostBlocks (Pattern);

CREATE TABLE Days (
  DayDate    INTEGER,
  Violation  INTEGER DEFAULT 0,
  Access     INTEGER DEFAULT 0
);

-- The reports' counts of the accesses up to the last daily cleanup, which
-- makes them anew (src/store/report_counts.cpp): per day, and over all the
-- days counted, what a report would count of those XRef rows. A report
-- without a site, workstation or user filter reads these and adds the
-- accesses recorded since (ID above ReportCounted.LastId) from XRef
-- itself, so it gives exactly what counting XRef would, in a few hundred
-- thousand rows rather than every access. Report says which report and
-- which rows (1 sites, 2 workstations, 3 users, 4 pages, 6 days, 7 hours by
-- day; 11 to 14 the first four over all the days, DateInt 0); Key1 and
-- Key2 are the report's group keys; the stamps are DateInt * 1000000 +
-- TimeInt. Nothing here is written by an access.
CREATE TABLE ReportCounts (
  Report      INTEGER,
  DateInt     INTEGER,
  Key1        INTEGER,
  Key2        INTEGER,
  Accesses    INTEGER DEFAULT 0,
  Blocked     INTEGER DEFAULT 0,
  FirstStamp  INTEGER DEFAULT 0,
  LastStamp   INTEGER DEFAULT 0
);
-- Holding every column, so that a report reads its rows from the index
-- alone (made once a night, it costs no access anything).
CREATE INDEX ReportCounts_Report_DateInt ON ReportCounts (Report, DateInt, Key1, Key2, Accesses, Blocked, FirstStamp, LastStamp);
-- The same by key: a range of many days is summed by key as it is read
-- from here, rather than handed over day by day.
CREATE INDEX ReportCounts_Report_Key ON ReportCounts (Report, Key1, Key2, DateInt, Accesses, Blocked, FirstStamp, LastStamp);
-- One row: the XRef rows counted (ID up to LastId, Accesses of them) and
-- their first and last day. A report checks that XRef still holds that
-- many rows up to LastId and counts XRef itself when it does not (rows
-- removed since by hand, or by a monitor that keeps no counts).
CREATE TABLE ReportCounted (
  LastId     INTEGER,
  Accesses   INTEGER DEFAULT 0,
  FirstDate  INTEGER DEFAULT 0,
  LastDate   INTEGER DEFAULT 0
);

CREATE TABLE GroupMask (
  GroupMask  TEXT,
  GroupId    INTEGER DEFAULT 0,
  GroupType  INTEGER DEFAULT 0,
  Control    INTEGER DEFAULT 0
);

CREATE TABLE GroupXRef (
  GroupId    INTEGER,
  AddressId  INTEGER,
  GroupType  INTEGER
);
CREATE INDEX GroupXRef_AddressId_GroupType ON GroupXRef (AddressId, GroupType);

CREATE TABLE IPLicMask (
  Mask  TEXT,
  Type  INTEGER DEFAULT 0
);
CREATE INDEX IPLicMask_Mask ON IPLicMask (Mask);

CREATE TABLE KeyWords (
  KeyWordGroup  TEXT,
  KeyWord       TEXT
);
CREATE INDEX KeyWords_KeyWordGroup ON KeyWords (KeyWordGroup);

CREATE TABLE Parameter (
  Parameter  TEXT,
  Value      TEXT
);

-- "When" is month/day/year hours:minutes:seconds, two digits each, as text.
CREATE TABLE VolStats (
  "When"       TEXT,
  DateInt      INTEGER DEFAULT 0,
  TimeInt      INTEGER DEFAULT 0,
  TotalPkts    INTEGER DEFAULT 0,
  TotalBytes   INTEGER DEFAULT 0,
  IPPkts       INTEGER DEFAULT 0,
  IPBytes      INTEGER DEFAULT 0,
  WWWPkts      INTEGER DEFAULT 0,
  WWWBytes     INTEGER DEFAULT 0,
  FtpPkts      INTEGER DEFAULT 0,
  FtpBytes     INTEGER DEFAULT 0,
  TelnetPkts   INTEGER DEFAULT 0,
  TelnetBytes  INTEGER DEFAULT 0,
  GopherPkts   INTEGER DEFAULT 0,
  GopherBytes  INTEGER DEFAULT 0
);
CREATE INDEX VolStats_DateInt ON VolStats (DateInt);

CREATE TABLE DayAccount (
  RecId          INTEGER PRIMARY KEY AUTOINCREMENT,
  DateInt        INTEGER DEFAULT 0,
  TimeInt        INTEGER DEFAULT 0,
  ApplicationID  INTEGER DEFAULT 0,
  Port           INTEGER DEFAULT 0,
  WorkstationID  INTEGER DEFAULT 0,
  UserID         INTEGER DEFAULT 0,
  SiteID         INTEGER DEFAULT 0,
  Frames         INTEGER DEFAULT 0,
  Bytes          INTEGER DEFAULT 0
);
CREATE INDEX DayAccount_Day ON DayAccount (DateInt, WorkstationID, UserID);

CREATE TABLE SurfTime (
  RecId          INTEGER PRIMARY KEY AUTOINCREMENT,
  DateInt        INTEGER DEFAULT 0,
  TimeInt        INTEGER DEFAULT 0,
  WorkstationID  INTEGER DEFAULT 0,
  UserID         INTEGER DEFAULT 0,
  Transactions   REAL DEFAULT 0,
  Sum            REAL DEFAULT 0,
  SOS            REAL DEFAULT 0
);

CREATE INDEX SurfTime_Day ON SurfTime (DateInt, WorkstationID, UserID);

CREATE TABLE RULES (
  RuleID     INTEGER PRIMARY KEY AUTOINCREMENT,
  EventType  INTEGER DEFAULT 0,
  UserId     INTEGER DEFAULT 0,
  ObjType    INTEGER DEFAULT 0,
  ObjID      INTEGER DEFAULT 0,
  Freq       INTEGER DEFAULT 0,
  Thresh     INTEGER DEFAULT 0,
  Fired      INTEGER DEFAULT 0,
  Trans      REAL DEFAULT 0,
  Sum        REAL DEFAULT 0,
  SOS        REAL DEFAULT 0,
  Descript   TEXT,
  DateInt    INTEGER DEFAULT 0,
  TimeInt    INTEGER DEFAULT 0
);

CREATE TABLE ToDo (
  ToDoID      INTEGER PRIMARY KEY AUTOINCREMENT,
  RuleID      INTEGER DEFAULT 0,
  FunctionID  INTEGER DEFAULT 0,
  ObjID       INTEGER DEFAULT 0
);

CREATE TABLE Event (
  EventId      INTEGER PRIMARY KEY AUTOINCREMENT,
  RuleID       INTEGER DEFAULT 0,
  UserId       INTEGER DEFAULT 0,
  EventType    INTEGER DEFAULT 0,
  Description  TEXT,
  ObjType      INTEGER DEFAULT 0,
  ObjID        INTEGER DEFAULT 0,
  TValue       REAL DEFAULT 0,
  DateInt      INTEGER DEFAULT 0,
  TimeInt      INTEGER DEFAULT 0,
  "Delete"     INTEGER DEFAULT 0
);
CREATE INDEX Event_DateInt ON Event (DateInt);

CREATE TABLE Action (
  ActionId     INTEGER PRIMARY KEY AUTOINCREMENT,
  EventId      INTEGER DEFAULT 0,
  ActionType   INTEGER DEFAULT 0,
  ObjID        INTEGER DEFAULT 0,
  Description  TEXT
);
CREATE INDEX Action_EventId ON Action (EventId);
