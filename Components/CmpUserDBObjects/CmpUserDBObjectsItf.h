// The access objects: the tree of objects on which the groups of the user database are granted
// and denied rights, the evaluation of a user's effective rights on an object path, and the
// file ".UserMgmtRightsDB.csv".
//
// Paths: a dotted path names objects from the top down ("Device.PlcLogic.Application"); a path
// that begins with '/' (or "./") is a file path below the object "/", split at '/'
// ("/PlcLogic/Application/file.txt"), and below an object of the file tree a path is always
// split at '/'. Names are compared exactly. Without a start object, the first element of a path
// may name an object of any level of its tree ("PlcLogic.Application" finds
// "Device.PlcLogic.Application" when no top-level "PlcLogic" stands before it); a dotted path
// never finds an object of the file tree, nor a file path one of the dotted trees.
//
// Handles are the addresses of the objects; RTS_INVALID_HANDLE (-1) is the invalid handle.
#pragma once

#include "CmpStd.h"

inline constexpr RTS_UI32 CMPID_CmpUserDBObjects = 145;
inline constexpr RTS_UI32 CMP_VERSION_CmpUserDBObjects = 0x03050F00;
inline constexpr const char* USERDBOBJ_COMPONENT_NAME = "CmpUserDBObjects";

// --- access rights (AccessRights); all 32 bits take part in the evaluation -------------------
inline constexpr RTS_UI32 RIGHT_VIEW = 0x1;
inline constexpr RTS_UI32 RIGHT_MODIFY = 0x2;
inline constexpr RTS_UI32 RIGHT_EXECUTE = 0x4;
inline constexpr RTS_UI32 RIGHT_CREATE_DELETE = 0x8;
inline constexpr RTS_UI32 USERDB_RIGHTS_ALL = 0xFFFFFFFF;

// The object property bit that the symbolic variable access sets on its symbol-set objects.
inline constexpr RTS_UI32 USERDBOBJ_PROP_SYMBOL_SET = 0x1;

// The top-level object of the file tree.
inline constexpr const char* USERDBOBJ_FILE_ROOT = "/";

// Paths longer than this give ERR_BUFFERSIZE. Objects whose full path (and so the line of the
// rights file that names them) would be longer than USERDBOBJ_MAX_STORED_PATH_LEN are refused
// with ERR_BUFFERSIZE too, so that every stored line reads back. Object names follow the
// character rules of user and group names (no ',' '#' ';' '"' '<' '>' '=', no control character).
inline constexpr RTS_UI32 USERDBOBJ_MAX_PATH_LEN = 254;
inline constexpr RTS_UI32 USERDBOBJ_MAX_STORED_PATH_LEN = 215;

inline constexpr const char* USERDBOBJ_FILE_NAME = ".UserMgmtRightsDB.csv";
inline constexpr const char* USERDBOBJ_FILE_NAME_OLD = "UserMgmtRightsDB.csv";

// --- objects -------------------------------------------------------------------------------------
// The object of the path, created with its missing ancestors; an existing object: its handle
// and ERR_OK. ERR_PARAMETER (null path or a refused name), ERR_NOT_INITIALIZED before CH_INIT,
// ERR_BUFFERSIZE (too long), ERR_NO_MEMORY. Every new object gets an entry (rights 0, denied 0)
// for each group that has one at its parent, and one for "Everyone".
RTS_HANDLE UserDBObjectAdd(const char* pszObject, RTS_RESULT* pResult);
// As UserDBObjectAdd; non-zero property bits are OR-ed into the object's property.
RTS_HANDLE UserDBObjectAdd2(const char* pszObject, RTS_UI32 ulProperty, RTS_RESULT* pResult);
// A child of the parent (-1: a top-level object); an object of that name below the parent (any
// object of that name when the parent is -1) is returned as it is.
RTS_HANDLE UserDBObjectAddChild(RTS_HANDLE hFatherObject, const char* pszObject, RTS_RESULT* pResult);
// Removes the object with all objects below it.
RTS_RESULT UserDBObjectRemove(RTS_HANDLE hObject);
RTS_HANDLE UserDBObjectOpen(const char* pszObject, RTS_RESULT* pResult);  // -1, ERR_PARAMETER: not found
RTS_RESULT UserDBObjectClose(RTS_HANDLE hObject);                         // always ERR_OK
// All objects in creation order (a parent before its children); -1 with ERR_NO_OBJECT at the end.
RTS_HANDLE UserDBObjectGetFirst(RTS_RESULT* pResult);
RTS_HANDLE UserDBObjectGetNext(RTS_HANDLE hPrevObject, RTS_RESULT* pResult);
// The children of an object in list order (-1: the top-level objects).
RTS_HANDLE UserDBObjectGetFirstChild(RTS_HANDLE hFatherObject, RTS_RESULT* pResult);
RTS_HANDLE UserDBObjectGetNextChild(RTS_HANDLE hFatherObject, RTS_HANDLE hPrevChild, RTS_RESULT* pResult);
RTS_HANDLE UserDBObjectGetFather(RTS_HANDLE hObject, RTS_RESULT* pResult);  // -1 for a top-level object
// The object's own name: a bounded copy into a given buffer (ERR_BUFFERSIZE when cut);
// *pulMaxLen := name length + 1 in every valid call.
RTS_RESULT UserDBObjectGetName(RTS_HANDLE hObject, char* pszName, RTS_UI32* pulMaxLen);
// The full path: a given buffer is zeroed over *pulMaxLen, then receives the path
// (ERR_BUFFERSIZE when path and terminator do not fit); without a buffer *pulMaxLen := bytes needed.
RTS_RESULT UserDBObjectGetPath(RTS_HANDLE hObject, char* pszPath, RTS_UI32* pulMaxLen);
RTS_RESULT UserDBObjectGetProperties(RTS_HANDLE hObject, RTS_UI32* pulProperty);
// The rights that are meaningful on the object (all for a new object): rights outside them are
// never granted there.
RTS_RESULT UserDBObjectGetUsedRights(RTS_HANDLE hObject, RTS_UI32* pulUsedRights);
// Registers the used rights of the object's path for the lifetime of the component; the first
// value registered for a path stays in force and is what the object gets. A value of 0 only
// restores what was registered (ERR_NO_OBJECT when nothing was).
RTS_RESULT UserDBObjectSetUsedRights(RTS_HANDLE hObject, RTS_UI32 ulUsedRights);
RTS_RESULT UserDBObjectGetID(RTS_HANDLE hObject, RTS_UI32* pulID);
RTS_RESULT UserDBObjectSetID(RTS_HANDLE hObject, RTS_UI32 ulID);

// --- group entries -----------------------------------------------------------------------------
// A new entry (rights 0, denied 0) at the end of the object's list; an existing one stays as it is.
RTS_RESULT UserDBObjectAddGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup);
// ERR_PARAMETER (also for the four below) when the object has no entry of the group.
RTS_RESULT UserDBObjectRemoveGroup(RTS_HANDLE hObject, RTS_HANDLE hGroup);
RTS_RESULT UserDBObjectSetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulRights);
RTS_RESULT UserDBObjectSetGroupDeniedRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32 ulDeniedRights);
RTS_RESULT UserDBObjectGetGroupRights(RTS_HANDLE hObject, RTS_HANDLE hGroup, RTS_UI32* pulRights,
                                      RTS_UI32* pulDeniedRights);
RTS_HANDLE UserDBObjectGetFirstGroup(RTS_HANDLE hObject, RTS_RESULT* pResult);
RTS_HANDLE UserDBObjectGetNextGroup(RTS_HANDLE hObject, RTS_HANDLE hPrevGroup, RTS_RESULT* pResult);

// --- evaluation --------------------------------------------------------------------------------
// The user's effective rights on the path: for each right, the nearest object on the path at
// which one of the user's groups grants or denies it decides (a grant beats a denial there);
// "Everyone" decides only what no other group of the user decides; rights outside the used
// rights of the path's object are never granted and always denied. A user that is not
// activated gets RIGHT_VIEW on "Device" and nothing else; a member of "Administrator" or
// "Owner" gets everything. While the rights database is inactive a path without any object is
// granted everything; once it is active, such a path gives nothing (ERR_OK for a one-element
// path, granted and denied 0) or ERR_PARAMETER.
RTS_RESULT UserDBObjectGetRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32* pulRights, RTS_UI32* pulDeniedRights);
// ERR_OK when every requested right is granted, ERR_ACCESS_DENIED when one of them is denied,
// ERR_FAILED when not granted; an error of the evaluation is returned.
RTS_RESULT UserDBObjectHasRights(const char* pszObject, RTS_HANDLE hUser, RTS_UI32 ulRequestedRights);
// Makes the rights database active for the rest of the run (loading the rights file does too).
RTS_RESULT UserDBObjectsActivate(void);

// --- the rights file -----------------------------------------------------------------------------
// Reads ".UserMgmtRightsDB.csv" into the tree (without emptying it first) and activates the
// rights database. Entries of groups that do not exist, and objects whose path cannot be added,
// take no part in the rights; they are kept as the file gave them and written back by every
// store, until a group of the entry's name is added or removed (the entry then belonged to
// another group) or the rights are released. A file that ends before its data were read is logged
// as damaged and kept as ".UserMgmtRightsDB.csv.damaged" (once: a copy there stays), as is one
// with entries whose names a written file would not give back as they are (those are left out).
// ERR_NO_OBJECT when the file cannot be opened.
RTS_RESULT UserDBRightsLoad(void);
// Writes the tree crash-safe (temporary file, flush, replace); ERR_NO_OBJECT when the tree is
// empty (the file stays as it is) or the temporary file cannot be created; otherwise the first
// error of the writing. Over a file that was read damaged only once its content is kept as
// ".damaged" (ERR_FAILED, the file unchanged, when it cannot be).
RTS_RESULT UserDBRightsStore(void);
// 1 while the file holds entries behind a damage, or left out, that the last load did not take, and no store
// has written over it since (a store that is nobody's change, the exit's, must not write it).
RTS_BOOL UserDBRightsFileDamaged(void);
// Removes every object and restarts the object ids at 0; the active flag and the registered used
// rights stay.
RTS_RESULT UserDBRightsRelease(void);

// --- for the user database ---------------------------------------------------------------------
// Removes the entries of a group that is being removed from every object, in one step.
RTS_RESULT UserDBObjectsRemoveGroup(RTS_HANDLE hGroup);
// A group of the name was added or removed: the entries the rights file gave for an unknown group
// of that name belonged to another group, and go.
RTS_RESULT UserDBObjectsForgetGroupName(const char* pszGroup);

extern "C" RTS_RESULT CmpUserDBObjects__Entry(ComponentEntryRecord* pRecord);
