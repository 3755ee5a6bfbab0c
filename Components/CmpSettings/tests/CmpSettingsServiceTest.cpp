// The settings service (group 6) through the service server, on a real configuration file, with
// event listeners in the test standing in for the components that watch settings.
#include "OnlineTestSupport.h"
#include "FakeChannelClient.h"

#include <atomic>
#include <functional>
#include <map>
#include <thread>

using namespace onlinetest;

namespace {

constexpr RTS_UI32 kGroup = 6;

// The settings the tests write: a section of the runtime with keys of its own the table lets a
// client write (a section no component has is refused online).
constexpr const char* kSection = "CmpWebServer";
// Every key built here starts with the same prefix, so Key("Cycle") is AdditionalMimeType.Cycle.
// The tests can therefore search the file for just "Cycle=40", which matches the tail of that
// line.
std::string Key(const std::string& name) { return "AdditionalMimeType." + name; }

// A request of services 1-5: 0x81 {section, key, the value the builder adds}.
Bytes Value(const std::string& section, const std::string& key, const std::function<void(TagBuilder&)>& value = {}) {
    TagBuilder b;
    b.Begin(0x81).Text(0x10, section).Text(0x11, key);
    // Services 1, 3 and 5 carry no value, so the callback may be left empty; calling an empty
    // std::function would throw.
    if (value) value(b);
    return b.End().Build();
}

// The bytes carry no terminating zero. Passed to Data they make a text without terminator, which
// the service has to refuse; as an expected value they stand for exactly the characters shown.
Bytes Chars(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The reply of services 1-5: tag 0x01 {u16 result, value}.
struct ValueReply {
    // The start value is not a result any case expects, so a reply that could not be parsed fails
    // the comparison with the expected result and cannot pass as ERR_OK.
    RTS_UI16 result = 0xFFFF;
    Bytes rest;  // what follows the result
    // Set when the result came in tag 0x14 instead of 0x01, as happens when the reply has no room
    // for the value.
    bool bufferResult = false;
};
// The function returns a value, so it cannot use the ASSERT macros, which leave with a plain
// return. A wrong number of tags is recorded as a failure and the untouched ValueReply goes back
// with result 0xFFFF.
ValueReply ParseValue(const ServiceReply& reply) {
    ValueReply v;
    EXPECT_TRUE(reply.received && reply.wellFormed);
    if (reply.tags.size() != 1) {
        ADD_FAILURE() << reply.tags.size() << " tags";
        return v;
    }
    const Tag& tag = reply.tags[0];
    // The position plus the two bytes of the result has to be a multiple of 4, which keeps the
    // value behind the result aligned: 6 + 2 = 8.
    EXPECT_EQ(tag.position % 4, 2u);
    v.bufferResult = tag.id == 0x14;
    EXPECT_TRUE(tag.id == 0x01 || tag.id == 0x14) << tag.id;
    v.result = Code(tag);
    // The result takes the first two bytes of the content, so the value starts at offset 2.
    // Reading the integer 25 leaves {25, 0, 0, 0} here, a successful write leaves nothing.
    v.rest.assign(tag.content.begin() + 2, tag.content.end());
    return v;
}

// Puts the four bytes together with the lowest first, so {40, 0, 0, 0} gives 40 and {44, 1, 0, 0}
// would give 44 + 256 = 300. Any other length gives -999, a number no test expects, so a missing
// or cut value shows up as a mismatch.
RTS_I32 IntOf(const ValueReply& v) {
    return v.rest.size() == 4 ? static_cast<RTS_I32>(v.rest[0] | v.rest[1] << 8 | v.rest[2] << 16 | v.rest[3] << 24)
                              : -999;
}

// What a listener saw of an access.
struct Seen {
    // Reads and writes go through the same callback; this tells them apart.
    RTS_UI32 eventId;
    std::string category;
    std::string section;
    std::string key;
    RTS_UI32 kind;
    RTS_UI32 valueType;
    // Stays 0 for a selection, because OnAccess takes the size only for values.
    RTS_UI32 size;
    std::string text;  // the text value or selection
    RTS_I32 integer;
    RTS_UI32 session;
    // The result as it stood when the listener was called, taken before the listener's own answer
    // replaces it.
    RTS_RESULT resultIn;
};

// Fixture whose listeners record each access and can answer it. Listen registers a callback with
// the fixture as user parameter, OnAccess appends to seen_ and looks up verdicts_, and a test then
// compares the reply, the record and the file. Verdicts are looked up at the time of the event, so
// a test may set them after registering, but before the call they are meant for.
class SettingsService : public OnlineTest {
protected:
    // The callbacks hold a pointer to this fixture, so they are unregistered before the base class
    // tears down and before the object is gone. Unregistering uses the same handle, function and
    // user parameter as the registration did.
    void TearDown() override {
        for (auto& [h, fn] : listeners_) {
            EventUnregisterCallbackFunction2(h, fn, this);
            EventClose(h);
        }
        listeners_.clear();
        OnlineTest::TearDown();
    }

    void Listen(RTS_UI32 eventId, PFEVENTCALLBACKFUNCTION fn) {
        // Starts as a failure so that an EventOpen that never writes the result is noticed by the
        // check below.
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = EventOpen(eventId, CMPID_CmpSettings, &result);
        ASSERT_EQ(result, ERR_OK) << std::hex << eventId;
        ASSERT_EQ(EventRegisterCallbackFunction2(h, fn, 0, this), ERR_OK);
        // Reached only when opening and registering both succeeded, because a failed ASSERT leaves
        // the function earlier. TearDown therefore unregisters nothing that was never registered.
        // The ASSERT ends only this helper, not the test that called it.
        listeners_.emplace_back(h, fn);
    }
    void ListenToAccesses() {
        Listen(EVT_SettgReadAccess, &OnAccess);
        Listen(EVT_SettgWriteAccess, &OnAccess);
    }

    // Static because the event interface takes a plain function pointer; the fixture comes back
    // through pUserParameter. The strings are copied into the record, so it does not depend on the
    // event's pointers once the callback has returned.
    static void OnAccess(EventParameter* p) {
        auto* self = static_cast<SettingsService*>(p->pUserParameter);
        auto* param = static_cast<SettgEventParameter*>(p->pParameter);
        const SettgSettingInfo& s = param->Setting;
        Seen seen{p->EventId, param->pszCategory, s.pszSection, s.pszKey, s.ulKind, s.ulValueType, 0, "",
                  0,          param->ulSessionId, param->Result};
        // Which member holds the content depends first on the kind and then on the value type. A
        // selection is read from pszSelection, a text from pszValue and the remaining types from
        // iValue; the fields that do not apply keep the 0 or empty text set above.
        if (s.ulKind == SETTG_KIND_SELECTION) {
            seen.text = s.pszSelection;
        } else {
            seen.size = s.ulValueSize;
            if (s.ulValueType == SETTG_TYPE_TEXT)
                seen.text = s.pszValue;
            else
                seen.integer = s.iValue;
        }
        self->seen_.push_back(seen);
        // The lookup goes by key alone, so one entry answers reads and writes in whatever section.
        // A key without an entry leaves Result as it came in, and the access goes on as if nobody
        // had objected.
        auto verdict = self->verdicts_.find(seen.key);
        if (verdict != self->verdicts_.end()) param->Result = verdict->second;
    }

    // Suits services 1 to 5, whose reply is a single tag 0x01 or 0x14. Services 6 and 7 answer
    // with 0x15 tags, which ParseValue would report as a failure, so their tests read the tags
    // themselves.
    ValueReply Value1(RTS_UI16 service, const Bytes& content) { return ParseValue(Call(kGroup, service, content)); }

    std::vector<Seen> seen_;
    std::map<std::string, RTS_RESULT> verdicts_;  // by key: the listeners' answer
    // Both halves are kept because unregistering needs the callback as well as the handle.
    std::vector<std::pair<RTS_HANDLE, PFEVENTCALLBACKFUNCTION>> listeners_;
};

// Runs the single-value services over one file and then checks the file itself, so that a refused
// request is shown to have left nothing behind and not merely to have returned an error.
TEST_F(SettingsService, SingleValuesAreReadWrittenAndRemovedInTheConfigurationFile) {
    Start("[CmpWebServer]\nAdditionalMimeType.Cycle=25\nAdditionalMimeType.Name=Line A\nAdditionalMimeType.Four=abcd\n");
    struct Case {
        const char* what;
        RTS_UI16 service;
        Bytes request;
        RTS_UI16 result;
        Bytes rest;
    };
    const std::string longSection(32, 's');
    // One character below the refused length. A name of 32 characters fails as a parameter, while
    // one of 31 gets past that check and is then denied because no component has such a section.
    const std::string section31(31, 's');
    // The cases share one file and depend on their order: Name and Four are read before they are
    // changed or removed, and the malformed writes to Name come after the good one, so "Line B"
    // must survive them. A failed integer read still carries four zero bytes. A text is filled
    // with zeros to a multiple of 4: "Line A" has 6 characters and gets 2, "abcd" has 4 and gets
    // none.
    const Case cases[] = {
        {"read an integer", 1, Value(kSection, Key("Cycle")), ERR_OK, {25, 0, 0, 0}},
        {"read a missing key", 1, Value(kSection, Key("Missing")), ERR_FAILED, {0, 0, 0, 0}},
        {"read a text", 3, Value(kSection, Key("Name")), ERR_OK, {'L', 'i', 'n', 'e', ' ', 'A', 0, 0}},
        {"four characters: no terminator, no fill", 3, Value(kSection, Key("Four")), ERR_OK, Chars("abcd")},
        {"write an integer", 2, Value(kSection, Key("Cycle"), [](TagBuilder& b) { b.U32(0x12, 40); }), ERR_OK, {}},
        {"a two-byte integer",
         2,
         Value(kSection, Key("Cycle"),
               [](TagBuilder& b) {
                   // Two bytes where the service needs four. The request comes after Cycle was set
                   // to 40, and the read further down shows the value was not touched.
                   b.Data(0x12, {9, 9}, 0, false);
               }),
         ERR_PARAMETER,
         {}},
        {"write a text", 4, Value(kSection, Key("Name"), [](TagBuilder& b) { b.Text(0x13, "Line B"); }), ERR_OK, {}},
        {"remove a key", 5, Value(kSection, Key("Four")), ERR_OK, {}},
        {"no key", 1, TagBuilder().Begin(0x81).Text(0x10, kSection).End().Build(), ERR_PARAMETER, {0, 0, 0, 0}},
        {"a text without terminator",
         4,
         Value(kSection, Key("Name"), [](TagBuilder& b) { b.Data(0x13, Chars("Evil"), 0, false); }),
         ERR_PARAMETER,
         {}},
        {"a key without terminator",
         4,
         TagBuilder().Begin(0x81).Text(0x10, kSection).Data(0x11, Chars(Key("Name")), 0, false).Text(0x13, "x").End().Build(),
         ERR_PARAMETER,
         {}},
        {"a section of 32 characters",
         4,
         Value(longSection, "Key", [](TagBuilder& b) { b.Text(0x13, "x"); }),
         ERR_PARAMETER,
         {}},
        {"an empty section", 4, Value("", "Key", [](TagBuilder& b) { b.Text(0x13, "e"); }), ERR_PARAMETER, {}},
        {"an empty key", 4, Value(kSection, "", [](TagBuilder& b) { b.Text(0x13, "e"); }), ERR_PARAMETER, {}},
        {"read an empty section", 1, Value("", "Cycle"), ERR_PARAMETER, {0, 0, 0, 0}},
        {"a section of 31 characters that no component has",
         4,
         Value(section31, "Key", [](TagBuilder& b) { b.Text(0x13, "y"); }),
         ERR_OPERATION_DENIED,
         {}},
    };
    for (const Case& c : cases) {
        const ValueReply v = Value1(c.service, c.request);
        EXPECT_EQ(v.result, c.result) << c.what;
        EXPECT_EQ(v.rest, c.rest) << c.what;
        EXPECT_FALSE(v.bufferResult) << c.what;
    }
    const std::string file = ConfigText();
    EXPECT_NE(file.find("Cycle=40"), std::string::npos) << file;
    EXPECT_NE(file.find("Name=Line B"), std::string::npos) << file;
    EXPECT_EQ(file.find("Four="), std::string::npos) << file;
    EXPECT_EQ(file.find("Evil"), std::string::npos) << file;
    EXPECT_EQ(file.find(longSection), std::string::npos) << file;
    // A write to an empty section name would have left an empty header, and a write with an empty
    // key a line that starts with the equals sign. Both are searched for because such lines would
    // not be found by looking for a name.
    EXPECT_EQ(file.find("[]"), std::string::npos) << file;
    EXPECT_EQ(file.find("\n=e"), std::string::npos) << file;
    EXPECT_EQ(file.find(section31), std::string::npos) << file;
    EXPECT_EQ(IntOf(Value1(1, Value(kSection, Key("Cycle")))), 40);

    // Service 3's result tag has a length field of at least 4 bytes.
    const ServiceReply text = Call(kGroup, 3, Value(kSection, Key("Name")));
    ASSERT_EQ(text.tags.size(), 1u);
    EXPECT_EQ(text.tags[0].position, 6u);
    // A reply without room for the text says so; a request without 0x81 gets an empty reply.
    OpenChannel(20 + 20 + 8);
    // The channel just opened has 48 bytes in all. The text does not fit, so the answer comes in
    // tag 0x14 with ERR_BUFFERSIZE, and ParseValue sets bufferResult for it.
    const ValueReply cut = Value1(3, Value(kSection, Key("Name")));
    EXPECT_TRUE(cut.bufferResult);
    EXPECT_EQ(cut.result, ERR_BUFFERSIZE);
    // Back to a channel with ample room, so that the empty reply that follows comes from the
    // missing 0x81 and not from a lack of space.
    OpenChannel(4096);
    const ServiceReply empty = Call(kGroup, 1, TagBuilder().Text(0x10, kSection).Text(0x11, Key("Cycle")).Build());
    EXPECT_TRUE(empty.received);
    EXPECT_EQ(empty.contentSize, 0u);
    // The group's services run from 1 to 7, so 8 is the first number past the end.
    EXPECT_EQ(Call(kGroup, 8).Error(), ERR_SERVICE_NOT_SUPPORTED);
}

// Shows what a listener's answer does to each kind of access. A denial replaces the read's own
// result and blanks the value; for a write ERR_DONE_BY_LISTENER counts as success although the
// file is left alone, and other errors go back to the client.
TEST_F(SettingsService, ListenersSeeEveryAccessAndMayRefuseOrTakeOverAWrite) {
    Start("[CmpWebServer]\nAdditionalMimeType.Cycle=25\nAdditionalMimeType.Secret=7\nAdditionalMimeType.Name=Line A\n");
    ListenToAccesses();
    verdicts_ = {{Key("Secret"), ERR_OPERATION_DENIED},
                 {Key("Hidden"), ERR_OPERATION_DENIED},
                 {Key("Mine"), ERR_DONE_BY_LISTENER},
                 {Key("Locked"), ERR_OPERATION_DENIED},
                 {Key("Odd"), ERR_FAILED}};
    const ValueReply cycle = Value1(1, Value(kSection, Key("Cycle")));
    EXPECT_EQ(IntOf(cycle), 25);
    ASSERT_EQ(seen_.size(), 1u);
    // The reference is used only up to the next call: another access appends to seen_, which may
    // move the elements of the vector.
    const Seen& read = seen_[0];
    EXPECT_EQ(read.eventId, EVT_SettgReadAccess);
    EXPECT_EQ((std::vector<std::string>{read.category, read.section, read.key}),
              (std::vector<std::string>{"", kSection, Key("Cycle")}));
    EXPECT_EQ((std::vector<RTS_UI32>{read.kind, read.valueType, read.size, read.session, read.resultIn}),
              (std::vector<RTS_UI32>{SETTG_KIND_VALUE, SETTG_TYPE_INTEGER, 4, kSession, ERR_OK}));
    EXPECT_EQ(read.integer, 25);

    // Withheld values are 0 or empty.
    const ValueReply secret = Value1(1, Value(kSection, Key("Secret")));
    EXPECT_EQ(secret.result, ERR_OPERATION_DENIED);
    EXPECT_EQ(IntOf(secret), 0);
    // Hidden is not in the file, so the read itself has already failed when the listener is asked.
    // The listener sees ERR_FAILED, and its denial is what reaches the client.
    const ValueReply hidden = Value1(3, Value(kSection, Key("Hidden")));
    EXPECT_EQ(hidden.result, ERR_OPERATION_DENIED);
    EXPECT_TRUE(hidden.rest.empty());
    EXPECT_EQ(seen_.back().resultIn, ERR_FAILED) << "the read's own result goes in";
    EXPECT_EQ(seen_.back().size, 256u);

    struct Case {
        const char* key;
        RTS_UI16 result;
    } writes[] = {{"Mine", ERR_OK}, {"Locked", ERR_OPERATION_DENIED}, {"Odd", ERR_FAILED}, {"Plain", ERR_OK}};
    for (const Case& c : writes) {
        const ValueReply v = Value1(4, Value(kSection, Key(c.key), [](TagBuilder& b) { b.Text(0x13, "new"); }));
        EXPECT_EQ(v.result, c.result) << c.key;
        EXPECT_EQ(seen_.back().eventId, EVT_SettgWriteAccess);
        EXPECT_EQ(seen_.back().text, "new");
        // The size of a written text counts its characters without the terminator, 3 for "new".
        EXPECT_EQ(seen_.back().size, 3u);
        EXPECT_EQ(seen_.back().valueType, SETTG_TYPE_TEXT);
    }
    const std::string file = ConfigText();
    EXPECT_NE(file.find("Plain=new"), std::string::npos) << file;
    // Mine belongs in this list although its client was told ERR_OK: the listener claimed the
    // write, so the service must not store the value as well.
    for (const char* untouched : {"Mine=", "Locked=", "Odd="})
        EXPECT_EQ(file.find(untouched), std::string::npos) << untouched;
    // Removing a key asks nobody.
    const size_t before = seen_.size();
    EXPECT_EQ(Value1(5, Value(kSection, Key("Plain"))).result, ERR_OK);
    EXPECT_EQ(seen_.size(), before);
}

// The listeners are registered without any verdicts, so a denial here can come only from the
// service. That seen_ stays empty shows the decision falls before the event is raised.
TEST_F(SettingsService, KeysThatWidenOnlineFileAccessAreSetInTheFileOnly) {
    Start("[SysFile]\nForceOnlineFilePath=1\nDenyOnlineAccessCfgFile=1\nForceFilePath=1\n"
          "[CmpSettings]\nFileReference.0=extra.cfg, Extra\n[CmpWebServer]\nAdditionalMimeType.Cycle=25\n");
    ListenToAccesses();
    // Each call returns a closure that keeps its own copy of the number, since the table calls it
    // long after the parameter is gone. The text variant copies only the pointer, which is enough
    // for string literals.
    const auto integer = [](RTS_UI32 value) { return [value](TagBuilder& b) { b.U32(0x12, value); }; };
    const auto text = [](const char* value) { return [value](TagBuilder& b) { b.Text(0x13, value); }; };
    struct Case {
        RTS_UI16 service;
        const char* section;
        const char* key;
        std::function<void(TagBuilder&)> value;
    };
    // Names are matched without regard to case or surrounding blanks, so other spellings of a
    // protected key are refused as well. Some refused keys are not in the file at all, and
    // removing a protected key is refused just like setting it.
    const Case refused[] = {
        {2, "SysFile", "ForceOnlineFilePath", integer(0)},
        {4, "SysFile", "DenyOnlineAccessCfgFile", text("0")},
        {2, "sysfile", "forceonlinefilepath", integer(0)},
        {2, "SysFile", " ForceOnlineFilePath ", integer(0)},
        {2, "SysFile", "WinCE.AllowRootAccess", integer(1)},
        {4, "SysFile", "WinCE.VisuFilePath", text("/")},
        {4, "SysFile", "PlaceholderFilePath.3", text("/, $root$")},
        {4, "SysFile", "FilePath", text("/")},
        {4, "CmpSettings", "FileReference.1", text("other.cfg")},
        {5, "SysFile", "ForceFilePath", {}},
        {5, "CmpSettings", "FileReference.0", {}},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Value1(c.service, Value(c.section, c.key, c.value)).result, ERR_OPERATION_DENIED) << c.key;
    }
    EXPECT_TRUE(seen_.empty()) << "no listener is asked about a refused write";
    // Several at once: each refused, the others written.
    TagBuilder b;
    // The first setting begins with a category, here an empty one, because service 7 writes
    // nothing when the first setting does not start with a data tag. The second setting can do
    // without.
    b.Begin(0x86).Text(0x20, "").Begin(0x87).Text(0x10, "SysFile").Text(0x11, "ForceOnlineFilePath").End();
    b.Begin(0x8A).U32(0x12, 0).End().End();
    b.Begin(0x86).Begin(0x87).Text(0x10, kSection).Text(0x11, Key("Cycle")).End().Begin(0x8A).U32(0x12, 30).End().End();
    std::vector<RTS_UI16> results;
    for (const Tag& tag : Call(kGroup, 7, b.Build()).tags) results.push_back(Code(tag));
    // One result for each setting in the order of the request: the refusal of the first does not
    // stop the second, which sets Cycle to 30.
    EXPECT_EQ(results, (std::vector<RTS_UI16>{ERR_OPERATION_DENIED, ERR_OK}));

    const std::string file = ConfigText();
    for (const char* kept : {"ForceOnlineFilePath=1", "DenyOnlineAccessCfgFile=1", "ForceFilePath=1",
                             "FileReference.0=extra.cfg, Extra", "Cycle=30"}) {
        EXPECT_NE(file.find(kept), std::string::npos) << kept << "\n" << file;
    }
    // Two patterns are shaped to avoid false hits. "FilePath=" is also the tail of
    // ForceFilePath=1, so a line break is put in front of it. The last one is in lower case
    // without its first letter: it finds a line added under the lower-case spelling but not the
    // original ForceOnlineFilePath, since the search respects case.
    for (const char* absent :
         {"AllowRootAccess", "VisuFilePath", "PlaceholderFilePath", "\nFilePath=", "FileReference.1", "orceonlinefile"}) {
        EXPECT_EQ(file.find(absent), std::string::npos) << absent << "\n" << file;
    }
    // Reading them stays allowed.
    EXPECT_EQ(IntOf(Value1(1, Value("SysFile", "ForceOnlineFilePath"))), 1);
}

// One write of service 7: 0x86 {0x20 category, 0x87 {section, key}, 0x88 {selection} or 0x8A {value}}.
Bytes Several(const std::string& section, const std::string& key, RTS_UI32 valueParent,
              const std::function<void(TagBuilder&)>& value) {
    TagBuilder b;
    // The category comes first because the first setting of a request has to begin with a data
    // tag. The End closes 0x87, so the value that follows is a sibling of the name and not part of
    // it.
    b.Begin(0x86).Text(0x20, "").Begin(0x87).Text(0x10, section).Text(0x11, key).End();
    b.Begin(valueParent);
    // Called without a check, unlike in Value, so the caller has to pass a function that adds
    // something to the open tag.
    value(b);
    return b.End().End().Build();
}

// Walks through keys that must be refused, compares the whole file with its earlier text, and only
// then writes some keys that are allowed. The order matters, because the allowed writes change the
// file and would spoil the comparison.
TEST_F(SettingsService, KeysNamingWhatTheRuntimeServesLoadsOrTrustsAreSetInTheFileOnly) {
    Start("[CmpWebServer]\nFileUploadDirectory=visu\nWebServerPortNr=8080\n"
          "[ComponentManager]\nComponent.1=Extra\n[SysFileMap]\nApp.app=100,200\n"
          "[CmpApp]\nApplication.1=App\n[CmpOpenSSL]\nWebServer.Cert=server.cer\n");
    ListenToAccesses();
    // Taken once the runtime has started, so that changes made during the start do not count as
    // the work of a client.
    const std::string before = ConfigText();
    const auto integer = [](RTS_UI32 value) { return [value](TagBuilder& b) { b.U32(0x12, value); }; };
    const auto text = [](const char* value) { return [value](TagBuilder& b) { b.Text(0x13, value); }; };
    struct Case {
        RTS_UI16 service;  // 7: one write of several, as a text value
        const char* section;
        const char* key;
        std::function<void(TagBuilder&)> value;
    };
    // The first entry has to stay first: its log line is checked by name below and the same entry
    // is repeated to test the log. The next two entries name the same key in another spelling and
    // through another service, so the single log line also covers them.
    const Case refused[] = {
        {4, "CmpWebServer", "FileUploadDirectory", text("/")},
        {7, "cmpwebserver", " fileuploaddirectory", text("/")},
        {5, "CmpWebServer", "FileUploadDirectory", {}},
        {2, "SysFile", "PlcLogicPrefix", integer(0)},
        {4, "SysFileMap", "Evil.app", text("1,2")},
        {5, "SysFileMap", "App.app", {}},
        {2, "CmpSettings", "SplitDatabases", integer(1)},
        {2, "ComponentManager", "CmpSettings.SplitDatabases", integer(1)},
        {4, "ComponentManager", "Component.2", text("Evil")},
        {5, "ComponentManager", "Component.1", {}},
        {7, "CmpApp", "Application.2", text("Evil")},
        {4, "CmpApp", "App.Bootproject", text("Evil")},
        {4, "CmpTraceMgr", "Packet.0", text("App.Trace")},
        {4, "CmpCoreDump", "StoragePath", text("visu")},
        {4, "CmpBitmapPool", "BitmapPath", text("/")},
        {4, "CmpOpenSSL", "CertStoreBase", text("/")},
        {4, "CmpOpenSSL", "WebServer.Cert", text("../../x.cer")},
        {7, "CmpOpenSSL", "Mine.PrivateKey", text("x.key")},
        {4, "CmpOpenSSL", "Mine.DHParams", text("x.pem")},
        {4, "CmpSecureChannel", "CertificateHash", text("00")},
        {4, "CmpLog", "Logger.0.Name", text("Other")},
        {4, "SysGraphic", "Graphics.Font.0", text("x.ttf")},
        {4, "VurOvaduzeVari", "TextListPath", text("/")},
        {4, "VurOvaduzeVari", "TextListFile.0", text("x.txt")},
        {4, "CmpTargetVisu", "FileOpenSavePath", text("/")},
        {4, "CmpTargetVisu", "FileOpenSavePathFallback", text("/")},
        {4, "SysWindowFileDialog", "Headless.Answer", text("/etc/shadow")},
        {4, "SysProcess", "Command", text("AllowAll")},
        {4, "SysProcess", "Command.0", text("sh")},
        {4, "SysCom", "Linux.COM1", text("/dev/mem")},
        {4, "CmpCanDrvSlcan", "Net.0.Device", text("/dev/mem")},
        {4, "CmpCanDrvSocket", "Net.3.Interface", text("can9")},
        {4, "CmpIpc", "SharedMemBaseName", text("x")},
        {4, "CmpVisuClientControllerHost", "IpcBasename", text("x")},
        // Memory the runtime maps or writes through, the interrupts it connects.
        {4, "CmpRetain", "Retain.SRAM.AddressMapped", text("0x1000")},
        {2, "CmpRetain", "Retain.SRAM.Address", integer(0x1000)},
        {2, "CmpRetain", "Retain.SRAM.Size", integer(0x100000)},
        {7, "CmpRetain", "SimulateSRAM", text("1")},
        {2, "SysMem", "WinCE.MemoryAddress", integer(0x1000)},
        {2, "SysShm", "WinCE.MapPhysical", integer(1)},
        {2, "SysInt", "WinCE.UseIRQSysIntrMapping", integer(1)},
        {2, "SysTimer", "WinCE.IRQNumber", integer(5)},
        // Credentials, and whether browsers reach the file services.
        {4, "CmpUserMgr", "PasswordTransportKey", text("0123456789abcdef0123456789abcdef")},
        {4, "CmpUserDB", "DefaultDatabase.AnonymousPasswordMD5", text("0c9669ec677a29edba9daea8a68227df")},
        {2, "CmpWebServerHandlerV3", "AllowFileTransferServices", integer(1)},
        // The host's interfaces and clock, the peers the runtime talks to, the memory it takes.
        {2, "SysTimeRtc", "Linux.SetHostClock", integer(1)},
        {2, "SysSocket", "Adapter.0.EnableSetIpAndMask", integer(1)},
        {4, "SysSocket", "Adapter.1.ipaddress", text("10.0.0.9")},
        {4, "SysSocket", "sysLog.IPAddress", text("192.0.2.1")},
        {2, "CmpBlkDrvTcp", "LocalAccessOnly", integer(0)},
        {4, "CmpBlkDrvTcp", "PeerAddress", text("192.0.2.1")},
        {4, "CmpBlkDrvUdp", "itf.0.ipaddress", text("10.0.0.9")},
        {4, "CmpGwCommDrvTcp", "LocalAddress", text("0.0.0.0")},
        {7, "CmpGwCommDrvTcp", "PeerAddress", text("192.0.2.1")},
        {4, "CmpWebServer", "LocalAddress", text("0.0.0.0")},
        {4, "CmpRouter", "0.MainNet", text("ether 9")},
        {2, "CmpWebServerHandlerV3", "CallVisuServicesDirectly", integer(0)},
        {4, "CmpWebServerHandlerV3", "ForceAddressConnection", text("0001")},
        {2, "CmpIpc", "SharedMemSize", integer(100000000)},
        {2, "CmpQRVStorage", "Memsys5SizeInMB", integer(4000)},
        {2, "CmpChannelServer", "BufferSize", integer(100000000)},
        {2, "SysTask", "StackSize", integer(0x7FFFFFFF)},
        {2, "CmpLog", "Logger.0.MaxEntries", integer(100000000)},
        // What weakens a protection, opens a port or switches the log off.
        {2, "ComponentManager", "DisablingOperations", integer(0)},
        {4, "CmpOpenSSL", "WebServer.VerifyMode", text("0")},
        {2, "CmpBlkDrvTcp", "ListenPort", integer(22)},
        {7, "CmpLog", "Logger.0.Backend.0.ClassId", integer(0)},
        // What makes the device unreachable, lifts a limit, redirects a service or silences a log line.
        {2, "CmpBlkDrvTcp", "MaxServerConnections", integer(0)},
        {2, "CmpBlkDrvTcp", "InactivityTimeout", integer(0)},
        {4, "CmpBlkDrvTcp", "Name", text("Other")},
        {2, "CmpBlkDrvUdp", "MaxInterfaces", integer(0)},
        {2, "CmpBlkDrvUdp", "UdpSysSocketUpdateCycleTime", integer(0)},
        {2, "CmpBlkDrvUdp", "SortOption", integer(1)},
        {2, "CmpChannelServer", "MaxChannels", integer(1)},
        {2, "CmpChannelServer", "EnableLogger", integer(0)},
        {2, "CmpChannelMgr", "ChannelTimeoutMs", integer(600000)},
        {2, "CmpChannelMgr", "PackageLogFilter", integer(0)},
        {2, "CmpChannelMgr", "RtoPrintInterval", integer(1)},
        {2, "CmpRouter", "MaxRouters", integer(1)},
        {2, "CmpRouter", "EnableParallelRouting", integer(0)},
        {2, "CmpRouter", "0.NumSubnets", integer(0)},
        {4, "CmpRouter", "0.Name", text("Router1")},
        {2, "CmpSrv", "Service.0.ServiceGroup", integer(1)},
        {2, "CmpGateway", "MaxClients", integer(100000)},
        {2, "CmpGateway", "MaxClientsPerAddress", integer(100000)},
        {2, "CmpGateway", "SearchesPerAddress", integer(79)},
        {2, "CmpGateway", "SearchesKeptForNewAddresses", integer(0)},
        {2, "CmpWebServer", "SendStallTimeoutMs", integer(60000)},
        {2, "CmpOpenSSL", "CertJobsKeptForNewHosts", integer(0)},
        {2, "CmpGateway", "InactivityTimeoutMs", integer(600000)},
        {2, "CmpWebServer", "EnableLogger", integer(0)},
        {2, "CmpWebServer", "LogFilter", integer(0)},
        {2, "CmpWebServerHandlerV3", "PageTimeoutMs", integer(100000000)},
        {2, "CmpWebServerHandlerV3", "CloseChannelTimeMs", integer(100000000)},
        {2, "CmpWebServerHandlerV3", "ReconnectTimeMs", integer(2000000000)},
        {2, "CmpWebServerHandlerV3", "LogFilter", integer(0)},
        {2, "CmpVisuHandler", "ClientTimeoutMs", integer(100000000)},
        {2, "CmpVisuHandler", "PollingClientTimeoutMs", integer(100000000)},
        {2, "CmpSchedule", "EnableLogger", integer(0)},
        {2, "ComponentManager", "WinCE.CommCycleInterval", integer(100000000)},
        {2, "RazAraZodAvivar", "MaxVariablesPerChannel", integer(100000000)},
        {2, "RazAraZodAvivar", "ConsistencyMonitoring.Timeout", integer(100000000)},
        {2, "DovUruvuvi2", "ConsistencyMonitoring.Timeout", integer(100000000)},
        {2, "CmpApp", "WaitForTaskGapTimeout", integer(100000000)},
        {2, "CmpIecTask", "WaitForStopTimeoutMs", integer(100000000)},
        {2, "SysTime", "WinCE.GetMsTimeFromSchedulerTicks", integer(1)},
        {2, "SysTarget", "TargetVersion", integer(0)},
        {2, "CmpDevice", "OperationMode", integer(1)},
        {2, "CmpApp", "App.LockedState", integer(1)},
    };
    for (const Case& c : refused) {
        // No service returns this value here, so a result that was never assigned cannot pass for
        // a denial.
        RTS_UI16 result = 0xFFFF;
        if (c.service == 7) {
            // Service 7 wraps its result in a 0x15 tag, so the code is read from the tag directly
            // instead of through ParseValue.
            const ServiceReply reply = Call(kGroup, 7, Several(c.section, c.key, 0x8A, c.value));
            ASSERT_EQ(reply.tags.size(), 1u) << c.key;
            result = Code(reply.tags[0]);
        } else {
            result = Value1(c.service, Value(c.section, c.key, c.value)).result;
        }
        EXPECT_EQ(result, ERR_OPERATION_DENIED) << c.section << "." << c.key;
    }
    // The first refusal is written; the others are counted as the same line.
    EXPECT_NE(Logged().find("CmpWebServer.FileUploadDirectory is set in the configuration file only, online change "
                            "refused"),
              std::string::npos)
        << Logged();
    // A client that asks again and again is refused each time, and the log keeps one line.
    const Case& again = refused[0];
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Value1(again.service, Value(again.section, again.key, again.value)).result, ERR_OPERATION_DENIED);
    }
    const std::string line = std::string(again.key) + " is set in the configuration file only";
    size_t lines = 0;
    // Each search starts one character behind the last hit and ends at npos. Logged is fetched
    // anew each time, which keeps the positions valid because no request runs inside the loop.
    for (size_t at = Logged().find(line); at != std::string::npos; at = Logged().find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << Logged();
    EXPECT_TRUE(seen_.empty()) << "no listener is asked about a refused write";
    EXPECT_EQ(ConfigText(), before);

    // Their neighbours stay writable online.
    const Case allowed[] = {
        {2, "CmpWebServer", "TaskInterval", integer(30)},
        {2, "CmpApp", "Bootproject.CreateOnDownload", integer(0)},
        {2, "CmpChannelMgr", "WindowSize", integer(5)},
        {2, "CmpNameServiceClient", "ScanTimeSeconds", integer(20)},
        {2, "CmpQRVCanL2", "Net.0.DefaultBaudrate", integer(500)},
        {2, "ComponentManager", "MinimalCommCycleHookInterval", integer(5)},
        {4, "SysTimer", "WinCE.TimerSource", text("Multimedia")},
    };
    for (const Case& c : allowed) {
        EXPECT_EQ(Value1(c.service, Value(c.section, c.key, c.value)).result, ERR_OK) << c.section << "." << c.key;
    }
    const std::string file = ConfigText();
    for (const char* written : {"TaskInterval=30", "Bootproject.CreateOnDownload=0", "WindowSize=5",
                                "ScanTimeSeconds=20", "MinimalCommCycleHookInterval=5", "WinCE.TimerSource=Multimedia"}) {
        EXPECT_NE(file.find(written), std::string::npos) << written << "\n" << file;
    }
}

// A key of one of the runtime's own sections that the table has no decision for fails closed:
// refused online and logged.
TEST_F(SettingsService, AKeyWithoutADecisionInARuntimeSectionIsRefused) {
    Start("[CmpWebServer]\nAdditionalMimeType.Cycle=25\n");
    ListenToAccesses();
    const std::string before = ConfigText();
    // The variants cover another case of the section, a blank behind it, and "Adapter" without the
    // number and name that follow it in longer keys. None of them may slip through as an unknown
    // section or as a harmless key.
    for (const auto& [section, key] : std::vector<std::pair<std::string, std::string>>{{"CmpWebServer", "NoSuchKey"},
                                                                                       {"cmpwebserver", "NoSuchKey"},
                                                                                       {"SysSocket", "Adapter"},
                                                                                       {"SysFileMap ", "x"}}) {
        EXPECT_EQ(Value1(4, Value(section, key, [](TagBuilder& b) { b.Text(0x13, "1"); })).result, ERR_OPERATION_DENIED)
            << section << "." << key;
        // Removal is refused as well, even though none of these keys is in the file: the answer
        // depends on the name and not on whether there is something to remove.
        EXPECT_EQ(Value1(5, Value(section, key, {})).result, ERR_OPERATION_DENIED) << section << "." << key;
    }
    EXPECT_EQ(ConfigText(), before);
    EXPECT_TRUE(seen_.empty()) << "no listener is asked about a refused write";
    EXPECT_NE(Logged().find("Settings service: CmpWebServer.NoSuchKey is not released for online change, online "
                            "change refused"),
              std::string::npos)
        << Logged();
    // The same section with a released key is still written, so the refusals above were caused by
    // the keys and did not lock the section.
    EXPECT_EQ(Value1(2, Value(kSection, Key("Cycle"), [](TagBuilder& b) { b.U32(0x12, 30); })).result, ERR_OK);
    EXPECT_NE(ConfigText().find("Cycle=30"), std::string::npos) << ConfigText();
}

// A section that no component has is read by nobody: every write there, even of a key the table
// lets a client write in any section, would only add sections to the file. Refused, with one line
// naming the client however many names it makes up.
TEST_F(SettingsService, WritesToASectionNoComponentHasAreRefusedWithOneLinePerClient) {
    // The section is present in the file but belongs to no component. Being in the file is thus
    // not enough to make it writable.
    Start("[Plant]\nLine=A\n");
    ListenToAccesses();
    const std::string before = ConfigText();
    const auto text = [](TagBuilder& b) { b.Text(0x13, "B"); };
    const auto integer = [](TagBuilder& b) { b.U32(0x12, 1); };
    struct Case {
        RTS_UI16 service;
        Bytes request;
    };
    // The first two cases aim at a key that exists, the third at a SECURITY key that would be
    // writable in a section of the runtime, and the rest at three different made-up sections. A
    // log that kept one line for each name would show several lines instead of one.
    const Case refused[] = {
        {4, Value("Plant", "Line", text)},
        {5, Value("Plant", "Line")},
        {2, Value("Plant", "SECURITY.Level", integer)},
        {2, Value("Fill1", "Number", integer)},
        {4, Value("Fill2", "Key", text)},
        {7, Several("Fill3", "Key", 0x8A, text)},
    };
    for (const Case& c : refused) {
        // Single writes and service 7 both answer one request with one tag whose content starts
        // with the result, so Code works for every case here without ParseValue.
        const ServiceReply reply = Call(kGroup, c.service, c.request);
        ASSERT_EQ(reply.tags.size(), 1u) << c.service;
        EXPECT_EQ(Code(reply.tags[0]), ERR_OPERATION_DENIED) << c.service;
    }
    EXPECT_EQ(ConfigText(), before);
    EXPECT_TRUE(seen_.empty()) << "no listener is asked about a refused write";
    // The search text stops before the number of the channel and names no section or key, so it
    // would match a line about whichever of the six refusals was logged.
    const std::string line = "Settings service: a write of <peer>channel ";
    size_t lines = 0;
    for (size_t at = Logged().find(line); at != std::string::npos; at = Logged().find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << Logged();
    // Reads of such a section are still answered.
    const ValueReply read = Value1(3, Value("Plant", "Line"));
    EXPECT_EQ(read.result, ERR_OK);
    ASSERT_FALSE(read.rest.empty());
    EXPECT_EQ(read.rest[0], 'A');
}

// Patterns with '*' let a client write keys that nobody reads under a runtime section
// (SECURITY.<anything> in every one, AdditionalMimeType.<anything>): made-up names must not grow
// the configuration (and the store's copy of it in memory) without bound. Keys already there can
// still be changed.
TEST_F(SettingsService, KeysMadeUpUnderAPatternDoNotGrowTheConfigurationWithoutBound) {
    Start("[CmpWebServer]\nAdditionalMimeType.Name=Line A\n");
    const size_t before = ConfigText().size();
    // Sized so that unlimited writing would break the bound below: 600 values of 200 characters
    // are 120000 bytes, while 80 * 1024 is 81920.
    const std::string value(200, 'v');
    int written = 0;
    for (int i = 0; i < 600; ++i) {
        // Even numbers use one pattern and odd numbers the other, giving SECURITY.Fill0,
        // AdditionalMimeType.Fill1 and so on. The bound therefore has to hold for both patterns
        // together.
        const std::string key = (i % 2 == 0 ? "SECURITY.Fill" : "AdditionalMimeType.Fill") + std::to_string(i);
        const ValueReply reply = Value1(4, Value(kSection, key, [&](TagBuilder& b) { b.Text(0x13, value); }));
        if (reply.result == ERR_OK) ++written;
    }
    // Asks only that some write was refused. The exact number of keys the service accepts is left
    // open, so the limit can be adjusted as long as the file stays below the bound.
    EXPECT_LT(written, 600) << "every made-up key was written";
    EXPECT_LT(ConfigText().size(), before + 80 * 1024) << "the configuration grew by " << ConfigText().size() - before;
    // A key that is there is still written.
    EXPECT_EQ(Value1(4, Value(kSection, Key("Name"), [](TagBuilder& b) { b.Text(0x13, "Line B"); })).result, ERR_OK);
    // The made-up keys hold nothing but the letter v, so this text can only come from the write
    // just above.
    EXPECT_NE(ConfigText().find("Line B"), std::string::npos);
}

// Checks both sides of the length limit, 255 and 256 characters, and line breaks in keys and
// values. These requests are well formed, so they are denied with ERR_OPERATION_DENIED and not
// with ERR_PARAMETER.
TEST_F(SettingsService, KeysAndValuesTheFileWouldNotHandBackAreRefused) {
    Start("[CmpWebServer]\nAdditionalMimeType.Name=Line A\n[SysFile]\nForceOnlineFilePath=1\n");
    ListenToAccesses();
    const std::string before = ConfigText();
    const std::string longest(255, 'v');
    // The closure owns a copy of the string, because the long values are temporaries that are gone
    // before the table is used.
    const auto text = [](std::string value) { return [value](TagBuilder& b) { b.Text(0x13, value); }; };
    struct Case {
        const char* what;
        RTS_UI16 service;
        Bytes request;
    };
    // A stored line break would split one value into several lines of the file, so "x" followed by
    // a header and an assignment would reach a key in another section. The long key is 19
    // characters of prefix plus 256, 275 in all. The selection is held to the same limit as a
    // text.
    const Case refused[] = {
        {"a value of 60000 characters", 4, Value(kSection, Key("Name"), text(std::string(60000, 'x')))},
        {"a value of 256 characters", 4, Value(kSection, Key("Name"), text(longest + "v"))},
        {"a value with a line break that would start a section",
         4,
         Value(kSection, Key("Name"), text("x\r\n[SysFile]\r\nForceOnlineFilePath=0"))},
        {"a value with a bare line feed", 4, Value(kSection, Key("Name"), text("x\nEvil=1"))},
        {"a key of 256 characters", 2, Value(kSection, Key(std::string(256, 'k')), [](TagBuilder& b) { b.U32(0x12, 1); })},
        {"a key with a line break", 2, Value(kSection, Key("A\nB"), [](TagBuilder& b) { b.U32(0x12, 1); })},
        {"a selection of 256 characters",
         7,
         Several(kSection, Key("Name"), 0x88, [&](TagBuilder& b) { b.Text(0x23, longest + "v"); })},
    };
    for (const Case& c : refused) {
        const ServiceReply reply = Call(kGroup, c.service, c.request);
        ASSERT_EQ(reply.tags.size(), 1u) << c.what;
        EXPECT_EQ(Code(reply.tags[0]), ERR_OPERATION_DENIED) << c.what;
    }
    EXPECT_NE(Logged().find("Settings service: CmpWebServer.AdditionalMimeType.Name: value longer than 255 characters or with a line break, "
                            "online change refused"),
              std::string::npos)
        << Logged();
    // The log line for the long key is looked for in two parts, its beginning and its reason, so
    // the test does not depend on how much of the key the log shows.
    EXPECT_NE(Logged().find("Settings service: CmpWebServer.AdditionalMimeType.kkkk"), std::string::npos) << Logged();
    EXPECT_NE(Logged().find(": key longer than 255 characters or with a line break"), std::string::npos) << Logged();
    EXPECT_TRUE(seen_.empty()) << "no listener is asked about a refused write";
    EXPECT_EQ(ConfigText(), before);

    // 255 characters are written and read back whole.
    EXPECT_EQ(Value1(4, Value(kSection, Key("Name"), text(longest))).result, ERR_OK);
    const ValueReply read = Value1(3, Value(kSection, Key("Name")));
    EXPECT_EQ(read.result, ERR_OK);
    // The 255 characters are followed by one zero, which makes 256. The comparison includes that
    // zero and so also shows that the value was not cut.
    EXPECT_EQ(std::string(read.rest.begin(), read.rest.end()).substr(0, 256), longest + '\0');
}

// --- listing ---------------------------------------------------------------------------------------

SettgListItem g_items[] = {{0, 1, "Plain", "Without encryption"}, {0, 2, "Encrypted", nullptr}};
// This array, g_text and g_items are global because the settings in the pool only point at them:
// the pointers have to stay valid after AddDeclared has returned and while the reply is being put
// together.
char g_selection[] = "Plain";
char g_text[] = "abc";

// Works in both directions: AddDeclared stores the filter and the session it was given for the
// test to check, while the test sets extra and during to steer what AddDeclared does.
struct Declared {
    std::string filter;
    RTS_UI32 session = 0;
    int extra = 0;  // settings added beyond the three
    // Runs after each setting is added; the test with two threads uses it to let the other thread
    // in between two blocks.
    std::function<void()> during;
};
Declared g_declared;

// Stands in for the components that declare settings. It adds the same three in a fixed order,
// selection, integer, text, and the tests rely on that order when they index the reply. The filter
// is recorded but not applied, so all three are added whatever the client asked for.
void AddDeclared(EventParameter* p) {
    auto* query = static_cast<SettgQueryParameter*>(p->pParameter);
    g_declared.filter = query->pszSectionFilter;
    g_declared.session = query->ulSessionId;
    auto add = [&](const SettgSettingInfo& info) {
        auto* block = static_cast<SettgSettingInfo*>(MemPoolGetBlock2(query->hPool, 1, "Test", nullptr));
        ASSERT_NE(block, nullptr);
        *block = info;
        // The block is filled before it is put on the used list, so the list never holds an entry
        // without content.
        MemPoolAppendUsedBlock(block);
        if (g_declared.during) g_declared.during();
    };
    SettgSettingInfo selection{};
    selection.pszSection = "CmpSecureChannel";
    selection.pszKey = "SECURITY.CommunicationMode";
    selection.pszDescription = "How the channels talk";
    selection.ulKind = SETTG_KIND_SELECTION;
    selection.pszSelection = g_selection;
    // Has to match the number of entries in g_items, since the items are passed as a bare pointer.
    selection.ulNumItems = 2;
    selection.pItems = g_items;
    add(selection);
    SettgSettingInfo integer{};
    integer.pszSection = "CmpUserMgr";
    integer.pszKey = "SECURITY.Retries";
    integer.ulKind = SETTG_KIND_VALUE;
    integer.ulValueSize = 4;
    integer.iValue = 3;
    // Differs from the value on purpose, so the listing has to write a default. The text below has
    // a default equal to its value, which covers the opposite case.
    integer.iDefault = 5;
    integer.ulValueType = SETTG_TYPE_INTEGER;
    add(integer);
    SettgSettingInfo text{};
    text.pszSection = "CmpUserMgr";
    text.pszKey = "SECURITY.Name";
    text.ulKind = SETTG_KIND_VALUE;
    // The three characters of "abc" and the terminator. A written text, by contrast, is reported
    // to listeners without the terminator.
    text.ulValueSize = 4;
    text.pszValue = g_text;
    text.pszDefault = g_text;
    text.ulValueType = SETTG_TYPE_TEXT;
    add(text);
    // The extra settings repeat the integer with the same section and key, so they serve only to
    // be counted and are no use as a cursor.
    for (int i = 0; i < g_declared.extra; ++i) add(integer);
}

// Collects the key of each setting and passes over other tags, such as the result at the end. A
// setting without a key yields "?" instead of being dropped, so the count stays right and the
// mistake is visible in the comparison.
std::vector<std::string> Keys(const ServiceReply& reply) {
    std::vector<std::string> keys;
    for (const Tag& tag : reply.tags) {
        if (tag.id != 0x86) continue;
        const Tag* name = tag.Find(0x87);
        const Tag* key = name != nullptr ? name->Find(0x11) : nullptr;
        keys.emplace_back(key != nullptr ? reinterpret_cast<const char*>(key->content.data()) : "?");
    }
    return keys;
}

// A listing ends with its result in a 0x15 tag behind the settings. When the last tag is something
// else or there is none, 0xFFFF comes back and matches no expected result.
RTS_UI16 ListResult(const ServiceReply& reply) {
    EXPECT_TRUE(reply.wellFormed);
    return !reply.tags.empty() && reply.tags.back().id == 0x15 ? Code(reply.tags.back()) : 0xFFFF;
}

std::string TextOf(const Tag* tag) {
    return tag != nullptr ? reinterpret_cast<const char*>(tag->content.data()) : "<none>";
}

// The section and key sit directly in 0x86 here, whereas a setting in a reply has them one level
// deeper in 0x87.
Bytes Cursor(const std::string& section, const std::string& key) {
    return TagBuilder().Begin(0x86).Text(0x10, section).Text(0x11, key).End().Build();
}

class SettingsListing : public SettingsService {
protected:
    void SetUp() override {
        SettingsService::SetUp();
        // The callback's state is global and outlives a test, so the filter, the session, the
        // extra count and the hook of an earlier test are cleared before each listing test.
        g_declared = Declared{};
    }
};

TEST_F(SettingsListing, TheDeclaredSettingsAreWrittenWithTheirItemsAndValues) {
    Start();
    // This has to come before Listen: with no listener registered the list is empty, which is
    // reported as ERR_NO_OBJECT and not as an empty success.
    EXPECT_EQ(ListResult(Call(kGroup, 6)), ERR_NO_OBJECT) << "nobody declares anything";
    Listen(EVT_SettgQuerySettings, &AddDeclared);
    const ServiceReply reply = Call(kGroup, 6, TagBuilder().Text(0x20, "SECURITY").Build());
    EXPECT_EQ(g_declared.filter, "SECURITY");
    EXPECT_EQ(g_declared.session, kSession);
    // Three settings and the result behind them.
    ASSERT_EQ(reply.tags.size(), 4u);
    EXPECT_EQ(ListResult(reply), ERR_OK);

    const Tag& selection = reply.tags[0];
    const Tag* name = selection.Find(0x87);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(TextOf(name->Find(0x10)), "CmpSecureChannel");
    EXPECT_EQ(TextOf(name->Find(0x11)), "SECURITY.CommunicationMode");
    EXPECT_EQ(TextOf(name->Find(0x21)), "How the channels talk");
    EXPECT_EQ(name->Find(0x21)->position % 4, 2u);
    EXPECT_EQ(name->Find(0x22)->U32(), SETTG_KIND_SELECTION);
    const Tag* choice = selection.Find(0x88);
    ASSERT_NE(choice, nullptr);
    EXPECT_EQ(TextOf(choice->Find(0x23)), "Plain");
    EXPECT_EQ(choice->Find(0x24)->U32(), 2u);
    // The selected name and the number of items come first, then one 0x89 tag for each of the two
    // items. The items are therefore the children at index 2 and 3.
    ASSERT_EQ(choice->children.size(), 4u);
    const Tag& item = choice->children[2];
    EXPECT_EQ(item.id, 0x89u);
    EXPECT_EQ(item.Find(0x31)->U32(), 1u);
    EXPECT_EQ(TextOf(item.Find(0x32)), "Plain");
    EXPECT_EQ(TextOf(item.Find(0x33)), "Without encryption");
    EXPECT_EQ(choice->children[3].Find(0x33), nullptr) << "no description, no tag";

    const Tag* integer = reply.tags[1].Find(0x8A);
    ASSERT_NE(integer, nullptr);
    EXPECT_EQ(reply.tags[1].Find(0x87)->Find(0x21), nullptr);
    EXPECT_EQ(integer->Find(0x31)->U32(), SETTG_TYPE_INTEGER);
    EXPECT_EQ(integer->Find(0x40)->U32(), 3u);
    EXPECT_EQ(integer->Find(0x41)->U32(), 5u) << "the default differs";
    const Tag* text = reply.tags[2].Find(0x8A);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Find(0x31)->U32(), SETTG_TYPE_TEXT);
    EXPECT_EQ(TextOf(text->Find(0x42)), "abc");
    EXPECT_EQ(text->Find(0x43), nullptr) << "the default equals the value";

    // The pool is emptied after every listing, and grows beyond its ten blocks as listeners need.
    g_declared.extra = 12;
    // The three fixed settings and 12 extra make 15, more than the ten blocks the pool starts
    // with.
    EXPECT_EQ(Keys(Call(kGroup, 6)).size(), 15u);
    g_declared.extra = 0;
    // Blocks left over from the previous listing would be listed again and give 18 instead of 3.
    EXPECT_EQ(Keys(Call(kGroup, 6)).size(), 3u);
}

TEST_F(SettingsListing, ACursorContinuesAfterTheClientsLastSettingAndAFullReplyAsksForMore) {
    Start();
    Listen(EVT_SettgQuerySettings, &AddDeclared);
    // The cursor names the second of three settings, so just the third is left and the listing is
    // complete.
    const ServiceReply after = Call(kGroup, 6, Cursor("CmpUserMgr", "SECURITY.Retries"));
    EXPECT_EQ(Keys(after), (std::vector<std::string>{"SECURITY.Name"}));
    EXPECT_EQ(ListResult(after), ERR_OK);
    // A cursor is compared with regard to case, unlike the protected names of a write. A name that
    // is not found gives no settings at all instead of starting again at the beginning.
    const ServiceReply nowhere = Call(kGroup, 6, Cursor("CmpUserMgr", "SECURITY.retries"));
    EXPECT_EQ(nowhere.tags.size(), 1u);
    EXPECT_EQ(ListResult(nowhere), ERR_NO_OBJECT);
    const ServiceReply bad = Call(kGroup, 6, TagBuilder().Data(0x20, Chars("SECU"), 0, false).Build());
    EXPECT_EQ(ListResult(bad), ERR_PARAMETER);

    // Too small for the first setting: only the result, 27.
    OpenChannel(20 + 20 + 40);
    const ServiceReply none = Call(kGroup, 6);
    EXPECT_EQ(none.tags.size(), 1u);
    EXPECT_EQ(ListResult(none), ERR_ENTRIES_REMAINING);

    // Page by page with the last complete setting as the cursor.
    OpenChannel(20 + 20 + 200);
    std::vector<std::string> all;
    Bytes request;
    // The first request is empty and starts at the beginning; each later one carries the last
    // setting received. Every page must bring at least one setting, so three pages would be enough
    // for three settings, and the limit of five ends the loop if the cursor makes no progress.
    for (int page = 0; page < 5; ++page) {
        const ServiceReply reply = Call(kGroup, 6, request);
        const std::vector<std::string> keys = Keys(reply);
        ASSERT_FALSE(keys.empty()) << "page " << page;
        all.insert(all.end(), keys.begin(), keys.end());
        if (ListResult(reply) == ERR_OK) break;
        ASSERT_EQ(ListResult(reply), ERR_ENTRIES_REMAINING);
        // The last tag is the result, as ListResult has just confirmed, and the page holds at
        // least one setting, so the tag before it exists and is the last complete setting.
        const Tag* name = reply.tags[reply.tags.size() - 2].Find(0x87);
        request = Cursor(TextOf(name->Find(0x10)), TextOf(name->Find(0x11)));
    }
    // Equality of the whole list shows that no setting was skipped or sent twice where one page
    // ends and the next begins.
    EXPECT_EQ(all, (std::vector<std::string>{"SECURITY.CommunicationMode", "SECURITY.Retries", "SECURITY.Name"}));
}

TEST_F(SettingsListing, ListingsAtTheSameTimeEachGetTheirOwnSettings) {
    Start();
    Listen(EVT_SettgQuerySettings, &AddDeclared);
    // Give the other listing every chance to run in between.
    g_declared.during = [] { std::this_thread::yield(); };
    // A channel of its own with the same session, so the two listings differ in the channel only
    // and cannot be told apart by their session.
    fakechannel::Client otherChannel(kChannel + 1, 4096, kSession);
    velmora::test::ServiceClient& other = otherChannel.client;
    // Atomic because both threads count into it. It is compared once, after the join.
    std::atomic<int> wrong{0};
    auto run = [&](const std::function<ServiceReply()>& call) {
        for (int i = 0; i < 200; ++i) {
            const ServiceReply reply = call();
            // More than three keys would mean that settings of the other listing got in, fewer
            // that some were lost to it.
            if (Keys(reply).size() != 3 || ListResult(reply) != ERR_OK) ++wrong;
        }
    };
    std::thread second([&] { run([&] { return other.Call(kGroup, 6); }); });
    run([&] { return Call(kGroup, 6); });
    // The second thread uses the client, the counter and the lambda of this function by reference,
    // so it has to end before they are read or go out of scope.
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

// --- several writes ----------------------------------------------------------------------------------

TEST_F(SettingsService, SeveralWritesAreAnsweredOneResultEachInRequestOrder) {
    Start("[CmpWebServer]\nAdditionalMimeType.Cycle=25\n");
    ListenToAccesses();
    verdicts_ = {{Key("Cycle"), ERR_OPERATION_DENIED}};
    TagBuilder b;
    // Only the first setting names a category, yet the listener is expected to see SECURITY with
    // every write: the category stays in force for the settings that follow.
    b.Begin(0x86).Text(0x20, "SECURITY").Begin(0x87).Text(0x10, kSection).Text(0x11, Key("Cycle")).End();
    b.Begin(0x8A).U32(0x12, 77).End().End();
    b.Begin(0x86).Begin(0x87).Text(0x10, kSection).Text(0x11, Key("Name")).End().Begin(0x8A).Text(0x13, "Line C").End().End();
    b.Begin(0x86).Begin(0x87).Text(0x10, kSection).Text(0x11, Key("Mode")).End().Begin(0x88).Text(0x23, "Fast").End().End();
    b.Begin(0x86).Begin(0x87).Text(0x10, kSection).Text(0x11, Key("Bad")).End();
    // A text without terminator in the last place. It gets ERR_PARAMETER before a listener is
    // asked, which is why four results go with only three recorded accesses.
    b.Begin(0x8A).Data(0x13, Chars("nope"), 0, false).End().End();
    const ServiceReply reply = Call(kGroup, 7, b.Build());
    ASSERT_TRUE(reply.wellFormed);
    std::vector<RTS_UI16> results;
    for (const Tag& tag : reply.tags) {
        EXPECT_EQ(tag.id, 0x15u);
        results.push_back(Code(tag));
    }
    // The denial of Cycle by the listener and the malformed text do not affect their neighbours:
    // the two settings between them are written.
    EXPECT_EQ(results, (std::vector<RTS_UI16>{ERR_OPERATION_DENIED, ERR_OK, ERR_OK, ERR_PARAMETER}));
    ASSERT_EQ(seen_.size(), 3u) << "a refused text is not offered to anyone";
    for (const Seen& s : seen_) EXPECT_EQ(s.category, "SECURITY");
    EXPECT_EQ(seen_[0].integer, 77);
    EXPECT_EQ(seen_[2].kind, SETTG_KIND_SELECTION);
    EXPECT_EQ(seen_[2].text, "Fast");
    const std::string file = ConfigText();
    EXPECT_NE(file.find("Cycle=25"), std::string::npos) << file;
    EXPECT_NE(file.find("Name=Line C"), std::string::npos) << file;
    EXPECT_NE(file.find("Mode=Fast"), std::string::npos) << file;
    EXPECT_EQ(file.find("Bad="), std::string::npos) << file;

    // A first setting that does not begin with a data tag: nothing is written.
    const Bytes late = TagBuilder()
                           .Begin(0x86)
                           .Begin(0x87)
                           .Text(0x10, kSection)
                           .Text(0x11, Key("Late"))
                           .End()
                           .Begin(0x8A)
                           .U32(0x12, 1)
                           .End()
                           .End()
                           .Build();
    const ServiceReply nothing = Call(kGroup, 7, late);
    EXPECT_TRUE(nothing.received);
    // The reply arrives but has no content, so a client gets no result tag from which it could
    // conclude that something was written.
    EXPECT_EQ(nothing.contentSize, 0u);
    EXPECT_EQ(ConfigText().find("Late="), std::string::npos);
}

// --- access ---------------------------------------------------------------------------------------

TEST_F(SettingsService, EveryServiceIsRefusedWithTheAccessErrorBlockAndChangesNothing) {
    // The check is switched on and set to deny before the runtime starts, so it already applies to
    // the first request.
    P().accessCheck = true;
    P().answer = ERR_ACCESS_DENIED;
    // This test uses the plain fixture, whose SetUp does not reset the listing state, so it is
    // done by hand for the check of the session at the end.
    g_declared = Declared{};
    Start("[CmpWebServer]\nAdditionalMimeType.Cycle=25\n");
    Listen(EVT_SettgQuerySettings, &AddDeclared);
    // The same request goes to all seven services, although it is laid out for service 2. That is
    // enough here, because the reply must be the access error alone, whatever the content.
    const Bytes write = Value(kSection, Key("Cycle"), [](TagBuilder& b) { b.U32(0x12, 99); });
    for (RTS_UI16 service = 1; service <= 7; ++service) {
        AccessError error;
        ASSERT_TRUE(OnlyAccessError(Call(kGroup, service, write), &error)) << service;
        EXPECT_EQ(error.object, "Device.Settings");
        EXPECT_EQ(error.result, ERR_ACCESS_DENIED);
    }
    std::vector<RTS_UI32> rights;
    for (const AccessCheck& c : P().checks) rights.push_back(c.rights);
    // Services 1, 3 and 6 read and ask for right 1; services 2, 4, 5 and 7 change something and
    // ask for right 2. The comparison also shows that each call is checked exactly once.
    EXPECT_EQ(rights, (std::vector<RTS_UI32>{1, 2, 1, 2, 2, 1, 2}));
    EXPECT_NE(ConfigText().find("Cycle=25"), std::string::npos);
    // AddDeclared would have stored the session of the client, so the 0 set at the start shows
    // that it never ran.
    EXPECT_EQ(g_declared.session, 0u) << "no listing asked the listeners";
}

}  // namespace
