// The user database: the device's users (name, MD5 digest of the password, property word) and
// groups (property word, member users, member groups), kept in memory and in the file
// ".UserMgmtDB.csv", with the default database that stands while no file exists.
//
// Handles are the addresses of the records; RTS_INVALID_HANDLE (-1) is the invalid handle. A
// handle stays valid until its record is removed; the block of a removed record can come back
// as the handle of a later record, so a caller that keeps handles across removals checks them
// again by name. Names are compared exactly (case-sensitive, whole string). Every list keeps
// insertion order, and every enumeration returns that order.
//
// The user database itself interprets only the property bits USERDB_PROP_ACTIVATED and
// USERDB_PROP_MAY_CHANGE_PASSWORD; the other bits are stored, written and served online.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpUserDB = 100;
inline constexpr RTS_UI32 CMP_VERSION_CmpUserDB = 0x03050F00;
inline constexpr const char* USERDB_COMPONENT_NAME = "CmpUserDB";

// --- property bits (UserProperty) ------------------------------------------------------------
// Outside the mask that an online configuration may set; on the built-in groups "Administrator"
// and "Owner" and on the default user "Administrator".
inline constexpr RTS_UI32 USERDB_PROP_NOT_CONFIGURABLE = 0x00000080;
// The user is activated: the initial password has been replaced. Without it the rights
// evaluation grants only RIGHT_VIEW on "Device", and a login reports that the password must be
// changed.
inline constexpr RTS_UI32 USERDB_PROP_ACTIVATED = 0x00001000;
// The user may change his own password.
inline constexpr RTS_UI32 USERDB_PROP_MAY_CHANGE_PASSWORD = 0x00002000;
// Flags of the online update of the user database; the user-management service group tests them.
inline constexpr RTS_UI32 USERDB_PROP_ONLINE_CHANGE = 0x00000008;         // an existing entry may be changed
inline constexpr RTS_UI32 USERDB_PROP_ONLINE_GROUP_CHANGE = 0x00000002;   // asked too of an existing group
inline constexpr RTS_UI32 USERDB_PROP_ONLINE_GROUP_MEMBERS = 0x00000004;  // asked too, except of "Everyone"
inline constexpr RTS_UI32 USERDB_PROP_ONLINE_DROPPABLE = 0x00000010;      // may be left out of a new database
inline constexpr RTS_UI32 USERDB_PROP_ONLINE_MARK = 0x80000000;           // transient mark of an update

// Values the database assigns.
inline constexpr RTS_UI32 USERDB_PROP_NEW = 0x0FFFFF7F;             // every new user and group
inline constexpr RTS_UI32 USERDB_PROP_EVERYONE = 0x0000004E;        // group "Everyone", forced
inline constexpr RTS_UI32 USERDB_PROP_BUILTIN_GROUP = 0x0000008F;   // groups "Administrator" and "Owner"
inline constexpr RTS_UI32 USERDB_PROP_DEFAULT_ADMIN = 0x0FFFEEFF;   // default user "Administrator", not activated
// The property bits that an online configuration may set, for users and for groups.
inline constexpr RTS_UI32 USERDB_CONFIGURABLE_MASK = 0x0FFFFF7F;

// --- names ---------------------------------------------------------------------------------------
inline constexpr const char* USERDB_GROUP_EVERYONE = "Everyone";
inline constexpr const char* USERDB_GROUP_ADMINISTRATOR = "Administrator";
inline constexpr const char* USERDB_GROUP_OWNER = "Owner";
inline constexpr const char* USERDB_GROUP_DEVELOPER = "Developer";
inline constexpr const char* USERDB_GROUP_SERVICE = "Service";
inline constexpr const char* USERDB_GROUP_WATCH = "Watch";
inline constexpr const char* USERDB_USER_ADMINISTRATOR = "Administrator";
inline constexpr const char* USERDB_USER_ANONYMOUS = "Anonymous";

// User and group names are at most this many characters long and contain none of the characters
// that the database files use for their syntax (',' '#' ';' '"' '<' '>' '=') and no control
// character (below 0x20, 0x7F, 0xFF): UserDBAdd and UserDBGroupAdd refuse such names, so that
// every name written to the file reads back as it was.
inline constexpr RTS_UI32 USERDB_MAX_NAME_LEN = 64;

// The password digest: 32 hexadecimal digits and the terminator.
inline constexpr RTS_UI32 USERDB_MD5_SIZE = 33;
// passwordFormat of a user: 0 until a digest is stored, then 2 (MD5).
inline constexpr RTS_UI32 USERDB_PASSWORD_FORMAT_NONE = 0;
inline constexpr RTS_UI32 USERDB_PASSWORD_FORMAT_MD5 = 2;

// --- the file and the settings ---------------------------------------------------------------
inline constexpr const char* USERDB_FILE_NAME = ".UserMgmtDB.csv";
inline constexpr const char* USERDB_FILE_NAME_OLD = "UserMgmtDB.csv";  // taken over at start when the new one is empty
// The settings of [CmpUserDB]: the password digests (MD5, 32 hexadecimal digits) that the
// default database and UserDBEnforce give the users "Administrator" and "Anonymous". The
// defaults are the digests of the built-in initial password and of the empty password; no
// password stands in the configuration in the clear.
inline constexpr const char* USERDB_SETTINGS_SECTION = "CmpUserDB";
inline constexpr const char* USERDB_KEY_ADMIN_PASSWORD_MD5 = "DefaultDatabase.AdministratorPasswordMD5";
inline constexpr const char* USERDB_KEY_ANONYMOUS_PASSWORD_MD5 = "DefaultDatabase.AnonymousPasswordMD5";

// The longest field of a database file line (the field reader's buffer holds one more byte).
inline constexpr RTS_UI32 USERDB_FIELD_SIZE = 255;

// --- database ----------------------------------------------------------------------------------
// Reads ".UserMgmtDB.csv" into the database without emptying it first. ERR_NO_OBJECT when the
// file cannot be opened. A file that ends before its data were read (a field too long, an empty
// line with data behind it) is logged as damaged, a copy of it is kept under the file name with
// ".damaged" appended (once: a copy there stays), and while the database holds no user, logins
// are refused (UserDBOpen answers ERR_NOT_INITIALIZED) instead of the device being open. A file
// with entries the database refused is kept the same way. Plain-text passwords of such a file are
// not written back as digests: that would write over what the database did not take.
RTS_RESULT UserDBLoad(void);
// Writes the database to ".UserMgmtDB.csv": into a temporary file that is flushed to the medium
// and then put in place of the file in one step. The first error ends the writing and is the
// result (the file keeps its previous content); ERR_NO_OBJECT when the temporary file cannot be
// created. Over a file that was read damaged only once its content is kept as ".damaged"
// (ERR_FAILED, the file unchanged, when it cannot be).
RTS_RESULT UserDBStore(void);
// 1 while the file holds entries behind a damage, or refused, that the last load did not take, and no store
// has written over it since: the database lacks them, and a store that is nobody's change (the
// exit's) must not write it.
RTS_BOOL UserDBFileDamaged(void);
// Empties the database and clears the loaded flag.
RTS_RESULT UserDBRelease(void);
// Turns the default database into a configured one (removes "Anonymous", makes sure an
// administrator exists): ERR_OK (also when a file was loaded: nothing to do), ERR_NOT_INITIALIZED,
// ERR_FAILED.
RTS_RESULT UserDBEnforce(void);
// Both masks receive USERDB_CONFIGURABLE_MASK; null pointers are skipped.
RTS_RESULT UserDBIsConfigurable(RTS_UI32* pulUserMask, RTS_UI32* pulGroupMask);

// --- users ---------------------------------------------------------------------------------------
// A new user (property USERDB_PROP_NEW, no password), also made a member of "Everyone" (created
// when missing, its property set to USERDB_PROP_EVERYONE). An existing user of that name: its
// handle and ERR_DUPLICATE. -1 with ERR_PARAMETER for a null name or one with a refused
// character, ERR_BUFFERSIZE for a name longer than USERDB_MAX_NAME_LEN, ERR_NO_MEMORY,
// ERR_NOT_INITIALIZED before CH_INIT.
RTS_HANDLE UserDBAdd(const char* pszUser, RTS_RESULT* pResult);
// ERR_NOT_SUPPORTED when the user is the only user of the group "Administrator".
RTS_RESULT UserDBRemove(RTS_HANDLE hUser);
// -1 with ERR_PARAMETER for a null or unknown name. A database without any user: ERR_NOT_IMPLEMENTED
// ("no user management") when it is empty by a deliberate write (a file without users was
// loaded); ERR_NOT_INITIALIZED when it is not initialised, was only emptied, or its file is damaged.
RTS_HANDLE UserDBOpen(const char* pszUser, RTS_RESULT* pResult);
// Releases nothing: ERR_OK for a user of the database, else ERR_PARAMETER.
RTS_RESULT UserDBClose(RTS_HANDLE hUser);
RTS_HANDLE UserDBGetFirst(RTS_RESULT* pResult);                          // -1, ERR_NO_OBJECT: none
RTS_HANDLE UserDBGetNext(RTS_HANDLE hPrevUser, RTS_RESULT* pResult);     // -1, ERR_NO_OBJECT: after the last
// With a buffer: a bounded copy of the name, always terminated (ERR_BUFFERSIZE when cut), *pulMaxLen
// unchanged. Without a buffer: *pulMaxLen := name length + 1. An invalid user zeroes a given
// buffer over *pulMaxLen and gives ERR_PARAMETER.
RTS_RESULT UserDBGetName(RTS_HANDLE hUser, char* pszUser, RTS_UI32* pulMaxLen);
RTS_RESULT UserDBGetProperty(RTS_HANDLE hUser, RTS_UI32* pulProperty);
// Adds USERDB_PROP_MAY_CHANGE_PASSWORD to a value that has neither it nor USERDB_PROP_ACTIVATED.
RTS_RESULT UserDBSetProperty(RTS_HANDLE hUser, RTS_UI32 ulProperty);
// Stores the digest of the password; ERR_DUPLICATE when it equals the stored one.
RTS_RESULT UserDBSetPassword(RTS_HANDLE hUser, const char* pszPassword);
// *pulSize must be 33 (else *pulSize := 33 and ERR_BUFFERSIZE). A null digest stores nothing
// (ERR_OK); a digest equal to the stored one gives ERR_DUPLICATE; a digest that is not 32
// hexadecimal digits gives ERR_PARAMETER. It is stored as given (only upper-case digits match
// a password check).
RTS_RESULT UserDBSetPasswordMD5(RTS_HANDLE hUser, const char* pszPasswordMD5, RTS_UI32* pulSize);
// *pulSize must be at least 33 (else *pulSize := 33 and ERR_BUFFERSIZE); copies the 33 bytes of
// the digest (all zero for a user that never had a password) into a given buffer.
RTS_RESULT UserDBGetPasswordMD5(RTS_HANDLE hUser, char* pszPasswordMD5, RTS_UI32* pulSize);
// ERR_OK when the digest of the password equals the stored one, ERR_FAILED when not (always for
// a user that never had a password), ERR_PARAMETER for an invalid user or a null password.
RTS_RESULT UserDBCheckPassword(RTS_HANDLE hUser, const char* pszPassword);
// The groups that have the user as a direct member, in group-list order; -1 with ERR_NO_OBJECT
// at the end (also when the given group is not in the database).
RTS_HANDLE UserDBGetFirstGroup(RTS_HANDLE hUser, RTS_RESULT* pResult);
RTS_HANDLE UserDBGetNextGroup(RTS_HANDLE hUser, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult);

// --- groups --------------------------------------------------------------------------------------
// A new group (property USERDB_PROP_NEW); an existing one: its handle and ERR_DUPLICATE. Names
// as for UserDBAdd.
RTS_HANDLE UserDBGroupAdd(const char* pszGroup, RTS_RESULT* pResult);
// Any group may be removed, with its entries at every access object.
RTS_RESULT UserDBGroupRemove(RTS_HANDLE hGroup);
RTS_HANDLE UserDBGroupOpen(const char* pszGroup, RTS_RESULT* pResult);  // -1, ERR_PARAMETER: not found
RTS_RESULT UserDBGroupClose(RTS_HANDLE hGroup);
RTS_HANDLE UserDBGroupGetFirst(RTS_RESULT* pResult);                    // -1, ERR_PARAMETER: none
RTS_HANDLE UserDBGroupGetNext(RTS_HANDLE hPrevGroup, RTS_RESULT* pResult);
RTS_RESULT UserDBGroupGetName(RTS_HANDLE hGroup, char* pszGroup, RTS_UI32* pulMaxLen);
RTS_RESULT UserDBGroupGetProperty(RTS_HANDLE hGroup, RTS_UI32* pulProperty);
RTS_RESULT UserDBGroupSetProperty(RTS_HANDLE hGroup, RTS_UI32 ulProperty);  // stored unchanged

// --- membership ----------------------------------------------------------------------------------
// Member users: ERR_OK also when the user already is a member (no second entry).
RTS_RESULT UserDBGroupAddUser(RTS_HANDLE hGroup, RTS_HANDLE hUser);
RTS_RESULT UserDBGroupRemoveUser(RTS_HANDLE hGroup, RTS_HANDLE hUser);     // ERR_PARAMETER: not a member
// ERR_OK member, ERR_FAILED not a member, ERR_PARAMETER invalid.
RTS_RESULT UserDBGroupHasUser(RTS_HANDLE hGroup, RTS_HANDLE hUser);
RTS_HANDLE UserDBGroupGetFirstUser(RTS_HANDLE hGroup, RTS_RESULT* pResult);
RTS_HANDLE UserDBGroupGetNextUser(RTS_HANDLE hGroup, RTS_HANDLE hPrevUser, RTS_RESULT* pResult);
// Member groups are stored, written and listed; they pass no rights on. ERR_DUPLICATE when the
// group already is a member.
RTS_RESULT UserDBGroupAddMember(RTS_HANDLE hGroup, RTS_HANDLE hGroupMember);
RTS_RESULT UserDBGroupRemoveMember(RTS_HANDLE hGroup, RTS_HANDLE hGroupMember);
RTS_RESULT UserDBGroupHasMember(RTS_HANDLE hGroup, RTS_HANDLE hGroupMember);
// -1 with ERR_PARAMETER for an invalid group and for a group without member group.
RTS_HANDLE UserDBGroupGetFirstMember(RTS_HANDLE hGroup, RTS_RESULT* pResult);
RTS_HANDLE UserDBGroupGetNextMember(RTS_HANDLE hGroup, RTS_HANDLE hPrevGroupMember, RTS_RESULT* pResult);

// --- the text syntax of the database files (shared with the rights database file) -----------
// A line consists of fields separated by ','; a field is an element: '<', a kind word,
// attributes (a space, the name, '=' and the value; names quoted), and "/>". '#' and ';' start
// comments; lines end with CR LF (LF alone is read too).
//
// Reads one field of at most ulBufferSize - 1 characters into the buffer (zeroed first):
// ERR_OK; ERR_NO_MORE_ENTRIES at the end of the data or at an empty field at a line end;
// ERR_BUFFERSIZE for a field that does not fit; ERR_PARAMETER for a null buffer or size 0.
// *pbEndOfLine tells whether the field ended its line.
RTS_RESULT UserDBReadField(RTS_HANDLE hFile, char* pszBuffer, RTS_UI32 ulBufferSize, RTS_BOOL* pbEndOfLine);
// Finds the attribute in the text from pszText on (attributes are found only in the order in
// which they are asked for): its value, terminated in place, or null when it is absent.
// *pbQuoted tells whether the value was quoted; *ppszCursor moves behind the value (it stays
// when the attribute is absent). pbQuoted and ppszCursor may be null.
char* UserDBGetAttribute(char* pszText, const char* pszAttribute, RTS_BOOL* pbQuoted, char** ppszCursor);

// --- default database ------------------------------------------------------------------------
// The five groups with their nesting and the users "Administrator" (initial password, not
// activated) and "Anonymous" (empty password); then the default rights on the access objects
// that exist. Built at CH_INIT_SYSTEM_TASKS while no file was loaded, and at a reset to origin.
RTS_RESULT UserDBCreateDefaultUsers(void);
RTS_RESULT UserDBCreateDefaultRights(void);

// --- function types, for components that bind the functions by name (CMGetAPI2) --------------
using PFUSERDBLOAD = decltype(&UserDBLoad);
using PFUSERDBSTORE = decltype(&UserDBStore);
using PFUSERDBRELEASE = decltype(&UserDBRelease);
using PFUSERDBENFORCE = decltype(&UserDBEnforce);
using PFUSERDBISCONFIGURABLE = decltype(&UserDBIsConfigurable);
using PFUSERDBADD = decltype(&UserDBAdd);
using PFUSERDBREMOVE = decltype(&UserDBRemove);
using PFUSERDBOPEN = decltype(&UserDBOpen);
using PFUSERDBCLOSE = decltype(&UserDBClose);
using PFUSERDBGETFIRST = decltype(&UserDBGetFirst);
using PFUSERDBGETNEXT = decltype(&UserDBGetNext);
using PFUSERDBGETNAME = decltype(&UserDBGetName);
using PFUSERDBGETPROPERTY = decltype(&UserDBGetProperty);
using PFUSERDBSETPROPERTY = decltype(&UserDBSetProperty);
using PFUSERDBSETPASSWORD = decltype(&UserDBSetPassword);
using PFUSERDBSETPASSWORDMD5 = decltype(&UserDBSetPasswordMD5);
using PFUSERDBGETPASSWORDMD5 = decltype(&UserDBGetPasswordMD5);
using PFUSERDBCHECKPASSWORD = decltype(&UserDBCheckPassword);
using PFUSERDBGETFIRSTGROUP = decltype(&UserDBGetFirstGroup);
using PFUSERDBGETNEXTGROUP = decltype(&UserDBGetNextGroup);
using PFUSERDBGROUPADD = decltype(&UserDBGroupAdd);
using PFUSERDBGROUPREMOVE = decltype(&UserDBGroupRemove);
using PFUSERDBGROUPOPEN = decltype(&UserDBGroupOpen);
using PFUSERDBGROUPCLOSE = decltype(&UserDBGroupClose);
using PFUSERDBGROUPGETFIRST = decltype(&UserDBGroupGetFirst);
using PFUSERDBGROUPGETNEXT = decltype(&UserDBGroupGetNext);
using PFUSERDBGROUPGETNAME = decltype(&UserDBGroupGetName);
using PFUSERDBGROUPGETPROPERTY = decltype(&UserDBGroupGetProperty);
using PFUSERDBGROUPSETPROPERTY = decltype(&UserDBGroupSetProperty);
using PFUSERDBGROUPADDUSER = decltype(&UserDBGroupAddUser);
using PFUSERDBGROUPREMOVEUSER = decltype(&UserDBGroupRemoveUser);
using PFUSERDBGROUPHASUSER = decltype(&UserDBGroupHasUser);
using PFUSERDBGROUPGETFIRSTUSER = decltype(&UserDBGroupGetFirstUser);
using PFUSERDBGROUPGETNEXTUSER = decltype(&UserDBGroupGetNextUser);
using PFUSERDBGROUPADDMEMBER = decltype(&UserDBGroupAddMember);
using PFUSERDBGROUPREMOVEMEMBER = decltype(&UserDBGroupRemoveMember);
using PFUSERDBGROUPHASMEMBER = decltype(&UserDBGroupHasMember);
using PFUSERDBGROUPGETFIRSTMEMBER = decltype(&UserDBGroupGetFirstMember);
using PFUSERDBGROUPGETNEXTMEMBER = decltype(&UserDBGroupGetNextMember);

extern "C" RTS_RESULT CmpUserDB__Entry(ComponentEntryRecord* pRecord);
