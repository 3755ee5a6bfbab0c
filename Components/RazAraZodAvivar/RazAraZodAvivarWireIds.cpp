// The ids that stand for the runtime's handles on the wire. Clients only echo them; a value from
// a client is looked up here and never used as an address.
//
// Lists and entries: an id per list and per entry, valid on the channel that created the list (an
// entry's id also names its list). Configurations, nodes and type nodes: a table per channel and
// session holding what the services handed to that session; a node or type-node id stands for the
// pair of configuration and node, and a configuration id for one registration (an id of a
// configuration that was unregistered, or registered anew in the same record, is refused).
//
// The tables have a lock of their own: lists go with a closed channel on the thread that reports
// it, outside the component lock.
#include "RazAraZodAvivarService.h"
#include "PalThread.h"

#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace varacc::svc::wire {

namespace {

// The largest table of one session; the oldest ids make room for new ones.
constexpr size_t kMaxSymbolIds = 32768;

// Channels as the service layer passes them, or as the channel-closed event names them
// (0xFFFF0000 and up): the low 16 bits tell them apart.
RTS_UI32 ChannelKey(RTS_UI32 ulChannel) { return ulChannel & 0xFFFF; }

// Ids count up from 1, skipping 0, -1 and ids still in use.
template <typename Map>
RTS_UI32 NextId(RTS_UI32& counter, const Map& used) {
    for (;;) {
        const RTS_UI32 id = counter++;
        if (id != 0 && id != kNone && used.find(id) == used.end()) return id;
    }
}

struct ListSlot {
    const void* object;    // the list or the entry
    RTS_HANDLE hList;      // the list (for an entry, its list)
    RTS_UI32 channel;
};

struct Symbol {
    Kind kind;
    RTS_HANDLE hInterface;
    RTS_UI32 key;  // the registration's number (UserInfoKeyOf)
    RTS_HANDLE handle;
};
using SymbolKey = std::tuple<int, RTS_HANDLE, RTS_UI32, RTS_HANDLE>;

struct SymbolTable {
    RTS_UI32 session = 0;
    RTS_UI32 counter = 1;
    std::unordered_map<RTS_UI32, Symbol> byId;
    std::map<SymbolKey, RTS_UI32> byKey;
    std::deque<RTS_UI32> order;  // oldest first
};

struct Tables {
    pal::CountedLock<std::mutex> lock;
    RTS_UI32 counter = 1;
    std::unordered_map<RTS_UI32, ListSlot> lists;      // lists and entries by id
    std::unordered_map<const void*, RTS_UI32> ids;     // and their ids
    std::unordered_map<RTS_UI32, SymbolTable> symbols;  // by channel key
};
Tables& T() {
    static Tables tables;
    return tables;
}

RTS_UI32 IdOf(const void* pObject, RTS_HANDLE hList, RTS_UI32 ulChannel) {
    Tables& t = T();
    std::lock_guard guard(t.lock);
    auto it = t.ids.find(pObject);
    if (it != t.ids.end()) return it->second;
    const RTS_UI32 id = NextId(t.counter, t.lists);
    t.lists.emplace(id, ListSlot{pObject, hList, ulChannel});
    t.ids.emplace(pObject, id);
    return id;
}

const ListSlot* Find(Tables& t, RTS_UI32 ulId) {
    auto it = t.lists.find(ulId);
    return it != t.lists.end() ? &it->second : nullptr;
}

// The table of the session on the channel: a new session on the channel starts a new table.
SymbolTable& TableOf(Tables& t, RTS_UI32 ulChannel, RTS_UI32 ulSession) {
    SymbolTable& table = t.symbols[ChannelKey(ulChannel)];
    if (table.session != ulSession) {
        table = SymbolTable{};
        table.session = ulSession;
    }
    return table;
}

// A live list of the channel, made for the user: the symbol configuration reads and writes a
// list's entries with the rights of the user it was made for, so another user logged in later
// on the same channel must not reach it.
bool LiveListOf(RTS_HANDLE hList, RTS_UI32 ulChannel, RTS_HANDLE hUser) {
    return IecVarAccCheckVarList(hList, ulChannel) == ERR_OK && static_cast<IecVarAccVarList*>(hList)->hUser == hUser;
}

}  // namespace

RTS_UI32 IdOfList(RTS_HANDLE hList, RTS_UI32 ulChannel) { return IdOf(hList, hList, ulChannel); }

RTS_UI32 IdOfEntry(RTS_HANDLE hList, const IecVarAccVarEntry* pEntry, RTS_UI32 ulChannel) {
    return IdOf(pEntry, hList, ulChannel);
}

RTS_HANDLE ListOf(RTS_UI32 ulId, RTS_UI32 ulChannel, RTS_HANDLE hUser) {
    RTS_HANDLE hList = RTS_INVALID_HANDLE;
    {
        Tables& t = T();
        std::lock_guard guard(t.lock);
        const ListSlot* slot = Find(t, ulId);
        if (slot == nullptr || slot->object != slot->hList || slot->channel != ulChannel) return RTS_INVALID_HANDLE;
        hList = slot->hList;
    }
    return LiveListOf(hList, ulChannel, hUser) ? hList : RTS_INVALID_HANDLE;
}

IecVarAccVarEntry* EntryOf(RTS_UI32 ulId, RTS_HANDLE hList) {
    if (!Valid(hList)) return nullptr;
    Tables& t = T();
    std::lock_guard guard(t.lock);
    const ListSlot* slot = Find(t, ulId);
    if (slot == nullptr || slot->object == slot->hList || slot->hList != hList) return nullptr;
    return static_cast<IecVarAccVarEntry*>(const_cast<void*>(slot->object));
}

IecVarAccVarEntry* EntryOfChannel(RTS_UI32 ulId, RTS_UI32 ulChannel, RTS_HANDLE hUser, RTS_HANDLE* phList) {
    RTS_HANDLE hList = RTS_INVALID_HANDLE;
    IecVarAccVarEntry* pEntry = nullptr;
    {
        Tables& t = T();
        std::lock_guard guard(t.lock);
        const ListSlot* slot = Find(t, ulId);
        if (slot == nullptr || slot->object == slot->hList || slot->channel != ulChannel) return nullptr;
        hList = slot->hList;
        pEntry = static_cast<IecVarAccVarEntry*>(const_cast<void*>(slot->object));
    }
    if (!LiveListOf(hList, ulChannel, hUser)) return nullptr;
    if (phList != nullptr) *phList = hList;
    return pEntry;
}

void Forget(const void* pObject) {
    Tables& t = T();
    std::lock_guard guard(t.lock);
    auto it = t.ids.find(pObject);
    if (it == t.ids.end()) return;
    t.lists.erase(it->second);
    t.ids.erase(it);
}

RTS_UI32 HandOut(RTS_UI32 ulChannel, RTS_UI32 ulSession, Kind kind, RTS_HANDLE hInterface, RTS_HANDLE h) {
    const RTS_UI32 key = UserInfoKeyOf(hInterface);
    if (key == 0) return kNone;
    if (kind == Kind::Interface) h = nullptr;
    Tables& t = T();
    std::lock_guard guard(t.lock);
    SymbolTable& table = TableOf(t, ulChannel, ulSession);
    const SymbolKey symbolKey{static_cast<int>(kind), hInterface, key, h};
    auto it = table.byKey.find(symbolKey);
    if (it != table.byKey.end()) return it->second;
    if (table.byId.size() >= kMaxSymbolIds) {
        const RTS_UI32 oldest = table.order.front();
        table.order.pop_front();
        auto old = table.byId.find(oldest);
        if (old != table.byId.end()) {
            const Symbol& s = old->second;
            table.byKey.erase(SymbolKey{static_cast<int>(s.kind), s.hInterface, s.key, s.handle});
            table.byId.erase(old);
        }
    }
    const RTS_UI32 id = NextId(table.counter, table.byId);
    table.byId.emplace(id, Symbol{kind, hInterface, key, h});
    table.byKey.emplace(symbolKey, id);
    table.order.push_back(id);
    return id;
}

bool Take(RTS_UI32 ulChannel, RTS_UI32 ulSession, RTS_UI32 ulId, Kind kind, RTS_HANDLE* phInterface, RTS_HANDLE* ph) {
    Symbol symbol{};
    {
        Tables& t = T();
        std::lock_guard guard(t.lock);
        auto table = t.symbols.find(ChannelKey(ulChannel));
        if (table == t.symbols.end() || table->second.session != ulSession) return false;
        auto it = table->second.byId.find(ulId);
        if (it == table->second.byId.end() || it->second.kind != kind) return false;
        symbol = it->second;
    }
    if (UserInfoKeyOf(symbol.hInterface) != symbol.key) return false;
    if (phInterface != nullptr) *phInterface = symbol.hInterface;
    if (ph != nullptr) *ph = symbol.handle;
    return true;
}

void ForgetNode(RTS_HANDLE hNode) {
    Tables& t = T();
    std::lock_guard guard(t.lock);
    for (auto& [channel, table] : t.symbols) {
        for (auto it = table.byId.begin(); it != table.byId.end();) {
            const Symbol& s = it->second;
            if (s.kind != Kind::Node || s.handle != hNode) {
                ++it;
                continue;
            }
            table.byKey.erase(SymbolKey{static_cast<int>(s.kind), s.hInterface, s.key, s.handle});
            std::erase(table.order, it->first);
            it = table.byId.erase(it);
        }
    }
}

void DropChannel(RTS_UI32 ulChannel) {
    Tables& t = T();
    std::lock_guard guard(t.lock);
    t.symbols.erase(ChannelKey(ulChannel));
}

void Clear() {
    Tables& t = T();
    std::lock_guard guard(t.lock);
    t.lists.clear();
    t.ids.clear();
    t.symbols.clear();
    t.counter = 1;
}

}  // namespace varacc::svc::wire
