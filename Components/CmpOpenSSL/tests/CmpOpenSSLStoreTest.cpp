// The certificate store: searching a level by subject, dates, usages and thumbprint, removing
// certificates (and own keys), what survives a restart, revocation lists made by `openssl ca`,
// and the certificate applications with the own certificate that serves each best.
#include "CmpEventMgrItf.h"
#include "FileFaults.h"
#include "CmpLogTestEntries.h"
#include "OpenSSLTestCerts.h"
#include "OpenSSLTestInfo.h"
#include "OpenSSLTestSupport.h"
#include "SysFileItf.h"

#include <algorithm>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace ossltest;
using cmplog::testing::CountLogged;

// Levels reported by the store's event, in the order they arrived. The list is file-wide because
// the callback is a plain function that cannot reach the fixture; StartWithEvents empties it, so a
// test sees its own changes alone.
std::vector<X509TrustLevel> g_changes;
// The event's parameter points to the level that changed. The value is copied out, so the list
// does not depend on how long the event's memory lives.
void OnStoreChanged(EventParameter* p) {
    if (p != nullptr && p->pParameter != nullptr) g_changes.push_back(*static_cast<X509TrustLevel*>(p->pParameter));
}

// Fixture that adds the change event and search helpers to OpenSSLTest. A test calls
// StartWithEvents when it checks g_changes; plain Start leaves the event alone. Handles passed
// through Keep go into the base class's handles_, whereas Found closes its own as it goes.
class StoreTest : public OpenSSLTest {
protected:
    // Subscribes after Start, so changes raised while the component starts are not recorded. The
    // expected lists in the tests begin with the first call the test itself makes.
    void StartWithEvents(const std::string& configuration = "") {
        Start(configuration);
        g_changes.clear();
        RTS_RESULT result = ERR_FAILED;
        event_ = EventOpen(EVT_CertStoreChanged, CMPID_CmpOpenSSL, &result);
        ASSERT_NE(event_, RTS_INVALID_HANDLE);
        EventRegisterCallbackFunction(event_, &OnStoreChanged, 0);
    }
    // The callback is taken off before its event is closed, and both happen before the base class
    // tears down. A test that used plain Start has no event handle and skips this.
    void TearDown() override {
        if (event_ != RTS_INVALID_HANDLE) {
            EventUnregisterCallbackFunction(event_, &OnStoreChanged);
            EventClose(event_);
        }
        OpenSSLTest::TearDown();
    }
    // Returns the handle it was given, so a call can be wrapped in place. An invalid handle is
    // passed through but not recorded, which lets failing calls be wrapped too.
    RTS_HANDLE Keep(RTS_HANDLE h) {
        if (h != RTS_INVALID_HANDLE) handles_.push_back(h);
        return h;
    }
    // Parses DER bytes made by a test. The buffer behind the byte string ends with this call, so
    // the returned handle must not depend on it. The handle belongs to no level until it is added
    // to the store.
    RTS_HANDLE Handle(const Bytes& der) {
        Bytes copy = der;
        RtsByteString d = In(copy);
        RTS_RESULT result = ERR_FAILED;
        return Keep(X509ParseCertificate(&d, X509_FORMAT_DER, &result));
    }
    // Every certificate the filters find, as thumbprints, in the order of the search.
    std::vector<std::string> Found(std::vector<X509SearchFilter> filters, RTS_RESULT* pFirst = nullptr) {
        std::vector<std::string> found;
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreSearchGetFirst(store_, filters.data(), static_cast<RTS_UI32>(filters.size()), &result);
        // Only the result of the first step is handed out: ERR_OK when something was found, or the
        // reason the search was refused. The loop below goes on to overwrite result.
        if (pFirst != nullptr) *pFirst = result;
        while (h != RTS_INVALID_HANDLE) {
            // A thumbprint is 20 bytes, so its text is 40 hex digits and the terminating zero: 41
            // characters.
            char text[41] = "";
            cmpopenssl::X509CertGetThumbprintText(h, sizeof(text), text);
            found.push_back(text);
            // The next match is fetched while h is still open, because the search continues from
            // h. Closing h first would hand the store a dead handle.
            RTS_HANDLE next = X509CertStoreSearchGetNext(store_, h, filters.data(), static_cast<RTS_UI32>(filters.size()),
                                                         &result);
            X509CertClose(h);
            h = next;
        }
        return found;
    }
    // Builds the level filter that a search must contain exactly once: without one it ends in
    // ERR_FAILED, with two in ERR_PARAMETER.
    static X509SearchFilter Level(X509TrustLevel level) {
        X509SearchFilter f{};
        f.kind = X509_FILTER_TRUSTLEVEL;
        f.value.trustLevel = level;
        return f;
    }
    // The value stays zeroed. That is enough for the kinds that are mere switches, such as
    // VALID_NOW and EXACT_SUBJECT; for the kinds that take a list it means a null pointer, which
    // the malformed searches below use on purpose.
    static X509SearchFilter Kind(X509SearchFilterKind kind) {
        X509SearchFilter f{};
        f.kind = kind;
        return f;
    }
    // Stays invalid unless StartWithEvents opened the event; TearDown goes by that.
    RTS_HANDLE event_ = RTS_INVALID_HANDLE;
};

// Fills the trusted level with four certificates, three from files and one added by call, and
// narrows it with one filter after another. Filters in a search are combined, so each one added
// can only shrink the result. The signer's certificate is removed halfway, so counts of four hold
// only before that point.
TEST_F(StoreTest, SearchesALevelBySubjectDatesUsagesAndThumbprint) {
    // The files have to lie in the folder before Start, which is when the level is loaded from it.
    for (const std::string& cert : {Fixtures().caCert, Fixtures().serverCert, Fixtures().signerCert}) {
        PlaceCert("trusted/cert", cert);
    }
    Start();
    Key key = LoadKey(Fixtures().signerKey);
    // Both ends of the validity, -30 and -1, lie in the past, so this one has already expired.
    // With no issuer given and its own key as the signing key it is self-signed.
    const Bytes expired = MakeCertDer({"plc.example.test", 9, -30, -1}, key.get(), nullptr, key.get());
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, Handle(expired), X509_TRUSTLEVEL_TRUSTED), ERR_OK);
    const std::string ca = Thumbprint(Fixtures().caCert), server = Thumbprint(Fixtures().serverCert),
                      signer = Thumbprint(Fixtures().signerCert);

    // The level alone: all four, in the order the level is walked.
    const std::vector<std::string> walked = LevelThumbprints(X509_TRUSTLEVEL_TRUSTED);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(walked.size(), 4u);
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED)}), walked);
    // A level with nothing in it is a valid search without a match: it reports ERR_NO_OBJECT, not
    // ERR_OK with an invalid handle and not a parameter error.
    EXPECT_TRUE(Found({Level(X509_TRUSTLEVEL_OWN)}, &result).empty());
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // Subject: every entry of the filter must be there; exact only as a whole.
    Info cn, org;
    // The filters borrow rather than own: the search filter points to the X509NameFilter, which
    // points into the arrays held by the Info objects. All three must stay alive until the last
    // search that uses them.
    cn.Subject(kOidCommonName, "plc.example.test");
    org.Subject(kOidOrganization, "Velmora Test");
    X509NameFilter byCn{cn->subjectCount, cn->subject}, byOrg{org->subjectCount, org->subject};
    X509SearchFilter subjectCn = Kind(X509_FILTER_SUBJECT), subjectOrg = Kind(X509_FILTER_SUBJECT);
    subjectCn.value.subject = &byCn;
    subjectOrg.value.subject = &byOrg;
    // Only the server's subject has this organization. It has a common name as well, which does
    // not stand in the way, since the filter's entries need only be among the subject's.
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), subjectOrg}), std::vector<std::string>{server});
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), subjectCn}).size(), 2u) << "the server and the expired one";
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), subjectCn, Kind(X509_FILTER_EXACT_SUBJECT)}).size(), 1u)
        << "only the expired one has nothing but the common name";
    // Of the two certificates with this common name the date filter drops the expired one, which
    // leaves the server.
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), subjectCn, Kind(X509_FILTER_VALID_NOW)}),
              std::vector<std::string>{server});

    // Usages: every bit and every id asked for.
    X509SearchFilter usage = Kind(X509_FILTER_KEY_USAGE);
    usage.value.keyUsage = X509_KU_DIGITAL_SIGNATURE | X509_KU_KEY_ENCIPHERMENT;
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), usage}), std::vector<std::string>{server});
    // The same filter object is changed and used again. This is sound because each search gets its
    // own copy in the vector passed to Found.
    usage.value.keyUsage = X509_KU_KEY_CERT_SIGN | X509_KU_CRL_SIGN;
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), usage}), std::vector<std::string>{ca});
    Info eku;
    eku.ExtKeyUsage(kOidClientAuth).ExtKeyUsage(kOidServerAuth);
    X509OidFilter usages{eku->extKeyUsageCount, eku->extKeyUsage};
    X509SearchFilter extended = Kind(X509_FILTER_EXT_KEY_USAGE);
    extended.value.extKeyUsage = &usages;
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), extended}), std::vector<std::string>{server});
    // A list with a count of 0 is a valid filter that lets everything pass. It differs from having
    // no list at all, where the pointer to the X509OidFilter itself is null; that is refused
    // further down.
    X509OidFilter none{0, nullptr};
    extended.value.extKeyUsage = &none;
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED), extended}).size(), 4u) << "an empty list asks nothing";

    // Thumbprint: 20 bytes, and the handle belongs to the level searched.
    Bytes digest = FromHex(signer);
    // The filter holds a pointer to this byte string, and the string points to digest. Changing
    // the string later therefore changes the filter already stored in the array.
    RtsByteString thumbprint = In(digest);
    X509SearchFilter byThumbprint = Kind(X509_FILTER_THUMBPRINT);
    byThumbprint.value.thumbprint = &thumbprint;
    X509SearchFilter filters[] = {Level(X509_TRUSTLEVEL_TRUSTED), byThumbprint};
    RTS_HANDLE h = Keep(X509CertStoreSearchGetFirst(store_, filters, 2, &result));
    ASSERT_EQ(result, ERR_OK);
    EXPECT_TRUE(X509CertCompare(h, Parse(Fixtures().signerCert)));
    // The handle came from the search and not from a call that names a level, yet the removal
    // finds the right one: a search hands out handles that carry the level searched. The final 0
    // leaves own keys alone.
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, h, 0), ERR_OK) << "it knows its level";
    // Shortens the thumbprint inside the filter array. 19 bytes are refused as a wrong parameter
    // and not compared as a prefix. The signer's certificate is gone by now, so a search that was
    // carried out would have reported ERR_NO_OBJECT instead.
    thumbprint.size = 19;
    EXPECT_EQ(X509CertStoreSearchGetFirst(store_, filters, 2, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    // Malformed searches.
    EXPECT_TRUE(Found({subjectCn}, &result).empty());
    EXPECT_EQ(result, ERR_FAILED) << "no trust level";
    EXPECT_TRUE(Found({Level(X509_TRUSTLEVEL_TRUSTED), Level(X509_TRUSTLEVEL_OWN)}, &result).empty());
    EXPECT_EQ(result, ERR_PARAMETER);
    // The server would satisfy both subjects, but a second subject filter is refused all the same.
    // Several entries belong into one X509NameFilter.
    EXPECT_TRUE(Found({Level(X509_TRUSTLEVEL_TRUSTED), subjectCn, subjectOrg}, &result).empty());
    EXPECT_EQ(result, ERR_PARAMETER);
    // Kind leaves the list pointer null for these three, so this checks that a missing list is
    // reported and not taken for an empty one.
    for (X509SearchFilterKind kind : {X509_FILTER_SUBJECT, X509_FILTER_EXT_KEY_USAGE, X509_FILTER_THUMBPRINT}) {
        EXPECT_TRUE(Found({Level(X509_TRUSTLEVEL_TRUSTED), Kind(kind)}, &result).empty()) << "no list given";
        EXPECT_EQ(result, ERR_PARAMETER);
    }
    EXPECT_EQ(X509CertStoreSearchGetFirst(store_, nullptr, 1, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);
    // The count of 1 passes only the level filter, so the shortened thumbprint behind it plays no
    // part and the store handle is the only thing wrong.
    EXPECT_EQ(X509CertStoreSearchGetFirst(RTS_INVALID_HANDLE, filters, 1, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
}

// Follows an own certificate and its key file through removal and return. A removal takes its
// level from the certificate's handle, and its last argument says whether the key goes too. Calls
// that succeed each raise one event and refused calls raise none, which the list of changes near
// the end confirms.
TEST_F(StoreTest, RemovesFromTheHandlesLevelAndOwnKeysOnlyWhenAsked) {
    PlaceOwn(Fixtures().serverCert, Fixtures().serverKey);
    StartWithEvents();
    const std::string keyFile = KeyFileName(Fixtures().serverKey) + ".key";
    const std::string certFile = Thumbprint(Fixtures().serverCert) + ".der";
    RTS_RESULT result = ERR_FAILED;
    // Two handles to the same own certificate. Both carry the level OWN, and the checks below show
    // that a removal through one does not update the other.
    RTS_HANDLE own = Keep(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result));
    RTS_HANDLE again = Keep(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_OWN, &result));
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().serverCert), 1), ERR_FAILED)
        << "a handle that belongs to no level";

    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, own, 0), ERR_OK);
    EXPECT_TRUE(FolderFiles("own/cert").empty());
    EXPECT_EQ(FolderFiles("own/key"), std::vector<std::string>{keyFile});
    // The removal through own reset that handle's level, so a second try fails before the level is
    // searched.
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, own, 0), ERR_FAILED) << "its level is none now";
    // This handle still says OWN, so the level is searched and the certificate is no longer there:
    // ERR_NO_OBJECT. The 1 asks for the key as well, but the key file has to stay when no
    // certificate was removed.
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, again, 1), ERR_NO_OBJECT);
    EXPECT_EQ(FolderFiles("own/key"), std::vector<std::string>{keyFile}) << "nothing deleted";

    // The removed handle still holds the certificate and can be added again, which gives it a
    // level once more. The key file was never deleted, so the pair is complete again for the next
    // removal.
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, own, X509_TRUSTLEVEL_OWN), ERR_OK);
    EXPECT_EQ(FolderFiles("own/cert"), std::vector<std::string>{certFile});
    // With 1 as the last argument the key file goes together with the certificate.
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, own, 1), ERR_OK);
    EXPECT_TRUE(FolderFiles("own/key").empty());

    // A chain list is the store handle's own.
    RTS_HANDLE ca = Parse(Fixtures().caCert);
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, ca, X509_TRUSTLEVEL_CHAIN), ERR_OK);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, ca, 0), ERR_OK);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, ca, 0), ERR_FAILED);
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, ca, X509_TRUSTLEVEL_CHAIN), ERR_OK);
    // The handle ca says CHAIN, but the list searched is that of the store handle passed in. The
    // second store's list is empty, so the result is ERR_NO_OBJECT, although the first store holds
    // the certificate at this moment.
    RTS_HANDLE second = X509CertStoreOpen(0x7E53, &result);
    EXPECT_EQ(X509CertStoreRemoveCert(second, RTS_INVALID_HANDLE, ca, 0), ERR_NO_OBJECT);
    EXPECT_EQ(X509CertStoreClose(second), ERR_OK);

    // In order: own removed, own added, own removed with its key, chain added, chain removed,
    // chain added. A removal from OWN reports OWN, while the removal from the chain list reports
    // NONE. The refused calls in between add nothing.
    const std::vector<X509TrustLevel> expected{X509_TRUSTLEVEL_OWN,   X509_TRUSTLEVEL_OWN,  X509_TRUSTLEVEL_OWN,
                                               X509_TRUSTLEVEL_CHAIN, X509_TRUSTLEVEL_NONE, X509_TRUSTLEVEL_CHAIN};
    EXPECT_EQ(g_changes, expected);
    EXPECT_EQ(X509CertStoreRemoveCert(RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, ca, 0), ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, RTS_INVALID_HANDLE, 0), ERR_INVALID_HANDLE);
}

// Checks what is on the disk after an add, then restarts and compares what was loaded. Duplicates
// have to be recognized in both states: against a certificate added in this run and against one
// read back from its file.
TEST_F(StoreTest, CertificatesSurviveARestartAndADuplicateIsRefused) {
    StartWithEvents();
    RTS_HANDLE server = Parse(Fixtures().serverCert);
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, server, X509_TRUSTLEVEL_TRUSTED), ERR_OK);
    // A second parse gives a separate handle to the same certificate, so the duplicate must be
    // found by content and not by comparing handles.
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().serverCert), X509_TRUSTLEVEL_TRUSTED),
              ERR_DUPLICATE);
    EXPECT_EQ(g_changes, std::vector<X509TrustLevel>{X509_TRUSTLEVEL_TRUSTED}) << "no event for the duplicate";
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().caCert), X509_TRUSTLEVEL_UNTRUSTED),
              ERR_OK);
    // Written through a temporary file that is gone once the file is in place.
    EXPECT_EQ(FolderFiles("trusted/cert"), std::vector<std::string>{Thumbprint(Fixtures().serverCert) + ".der"});
    EXPECT_EQ(ReadFile(Host(".pki/trusted/cert/" + Thumbprint(Fixtures().serverCert) + ".der")),
              CertDer(Fixtures().serverCert));
    // Stopped before the leftover file is written, so that it is the next start that meets it.
    Stop();
    // What an interrupted write leaves behind is not taken for a certificate.
    WriteFile(Host(".pki/trusted/cert/" + Thumbprint(Fixtures().signerCert) + ".der.tmp"), CertDer(Fixtures().signerCert));

    Start();
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_TRUSTED, &result);
    ASSERT_EQ(result, ERR_OK);
    handles_.push_back(h);
    EXPECT_TRUE(X509CertCompare(h, Parse(Fixtures().serverCert)));
    // The level holds exactly one certificate: neither the refused duplicate nor the leftover .tmp
    // file shows up as a second.
    EXPECT_EQ(X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, h, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);
    h = X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_UNTRUSTED, &result);
    handles_.push_back(h);
    EXPECT_TRUE(X509CertCompare(h, Parse(Fixtures().caCert)));
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().serverCert), X509_TRUSTLEVEL_TRUSTED),
              ERR_DUPLICATE);
    // Levels 0 and 6 have nothing to walk.
    for (X509TrustLevel level : {X509TrustLevel{0}, X509_TRUSTLEVEL_CHAIN}) {
        EXPECT_EQ(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, level, &result), RTS_INVALID_HANDLE);
        EXPECT_EQ(result, ERR_NO_OBJECT);
    }
}

// A trusted certificate added while the disk fails each step of its file in turn: until the
// replace no file, the step's result, "cannot write" and no trust; after it the file,
// unconfirmed, as the log says, and the trust the file gives. A removal whose file cannot be
// deleted fails and leaves the certificate trusted, in the list and on the disk, as the next
// start would find it.
TEST_F(StoreTest, EachFailingStepOfAFileIsReportedAsItHappened) {
    // Each round adds the same certificate with one fault set and ends with an empty folder, so
    // the rounds do not depend on each other. The removal is tried afterwards with a fault of its
    // own.
    StartWithEvents();
    const std::string file = Thumbprint(Fixtures().serverCert) + ".der";
    struct Case {
        const char* what;
        RTS_UI32 step;
        // The file name the fault waits for. Opening, writing and flushing happen under the .tmp
        // name, while the replace and the directory sync are tied to the final one.
        std::string name;
        // Both the result the failing step gives and the one the add has to return, so a full disk
        // must reach the caller as ERR_DISK_FULL and not as a general failure.
        RTS_RESULT fault;
        // Whether the file is in place although the add reported an error. That is so only for the
        // directory sync, which comes after the replace.
        bool written;
        const char* logged;
    };
    const char* const failed = "The certificate store cannot write";
    const std::vector<Case> cases = {
        {"temporary file opened on a full disk", SYSFILE_STEP_OPEN, file + ".tmp", ERR_DISK_FULL, false, failed},
        {"written to a full disk", SYSFILE_STEP_WRITE, file + ".tmp", ERR_DISK_FULL, false, failed},
        {"flushed to a failing disk", SYSFILE_STEP_FLUSH, file + ".tmp", ERR_FAILED, false, failed},
        {"replace refused", SYSFILE_STEP_RENAME, file, ERR_FAILED, false, failed},
        {"directory not synced", SYSFILE_STEP_SYNC_DIRECTORY, file, ERR_FAILED, true, "The disk did not confirm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RTS_HANDLE server = Parse(Fixtures().serverCert);
        // Taken before the fault because the log keeps growing: four of the five cases expect the
        // same text, so only the increase by one says something about this round.
        const size_t logged = CountLogged(CMPID_CmpOpenSSL, c.logged);
        {
            // The inner scope ends the fault right after the add, so the listing and the cleanup
            // below work on a healthy disk.
            velmora::test::FileFault fault({c.what, c.step, c.fault}, c.name);
            EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, server, X509_TRUSTLEVEL_TRUSTED), c.fault);
        }
        EXPECT_EQ(FolderFiles("trusted/cert"), c.written ? std::vector<std::string>{file} : std::vector<std::string>{});
        EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, c.logged), logged + 1);
        // The level holds what its folder holds: a failed trust is no trust, not even until the
        // next start; a file in place (unconfirmed) is listed as the next start will find it.
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE listed = Keep(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_TRUSTED, &result));
        EXPECT_EQ(result, c.written ? ERR_OK : ERR_NO_OBJECT);
        // Reached only in the directory sync case, the one that leaves a trusted certificate. It
        // is removed so that the next round starts empty.
        if (listed != RTS_INVALID_HANDLE) {
            ASSERT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, listed, 0), ERR_OK);
        }
        EXPECT_TRUE(FolderFiles("trusted/cert").empty());
    }

    RTS_HANDLE server = Parse(Fixtures().serverCert);
    ASSERT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, server, X509_TRUSTLEVEL_TRUSTED), ERR_OK);
    {
        velmora::test::FileFault fault({"the file cannot be deleted", SYSFILE_STEP_DELETE, ERR_FAILED}, file);
        EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, server, 0), ERR_FAILED);
    }
    // The removals in the loop all succeeded, so this one failure accounts for the single entry.
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "cannot delete"), 1u);
    EXPECT_EQ(FolderFiles("trusted/cert"), std::vector<std::string>{file});
    RTS_RESULT result = ERR_FAILED;
    Keep(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_TRUSTED, &result));
    EXPECT_EQ(result, ERR_OK) << "still trusted";
    // Once the fault is gone the same handle works: the failed removal did not take its level
    // away, so the caller can simply try again.
    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, server, 0), ERR_OK);
}

// A certificate is what its file holds, not what the file is called: trusted under another name
// than its thumbprint it is trusted (once, whatever the number of its files) and named in the log,
// and its removal deletes every file that holds it or fails while one stays, the trust with it, as
// the next start would find it.
TEST_F(StoreTest, ACertificateIsItsFilesContentWhateverItsNameAndItsRemovalTakesEveryFile) {
    const std::string thumbprintName = Thumbprint(Fixtures().serverCert) + ".der";
    const struct {
        const char* what;
        // The files that hold the server's certificate in this case. The CA's certificate is
        // placed beside them each time.
        std::vector<std::string> names;
        const char* undeletable;  // a file the disk does not let go of
    } cases[] = {
        {"under another name", {"by-hand.der"}, nullptr},
        {"under both names", {"by-hand.der", thumbprintName}, nullptr},
        {"under both names, one staying", {"by-hand.der", thumbprintName}, "by-hand.der"},
    };
    // The files are written while the component is stopped, since it reads the folder when it
    // starts. Each round stops it again and empties the folder for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : c.names) {
            WriteFile(Host(".pki/trusted/cert/" + name), CertDer(Fixtures().serverCert));
        }
        // An unrelated certificate that has to survive the removal. It too lies under a name that
        // is not its thumbprint, which is why the log check below includes the file name
        // by-hand.der.
        WriteFile(Host(".pki/trusted/cert/other.der"), CertDer(Fixtures().caCert));
        StartWithEvents();
        EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "/by-hand.der</file> under another name than its thumbprint"), 1u);
        const std::vector<X509SearchFilter> filters{Level(X509_TRUSTLEVEL_TRUSTED)};
        // One for the server and one for the CA. With both names present there are three files but
        // still two certificates.
        EXPECT_EQ(Found(filters).size(), 2u) << "each certificate once";
        // The handle of the level's entry: a removal names the level through it.
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE server = Keep(X509CertStoreGetFirstCert(store_, RTS_INVALID_HANDLE, X509_TRUSTLEVEL_TRUSTED, &result));
        // The order in which the level is walked is not assumed: if the first entry is the CA's
        // certificate, the server's is the next one.
        if (!X509CertCompare(server, Parse(Fixtures().serverCert))) {
            server = Keep(X509CertStoreGetNextCert(store_, RTS_INVALID_HANDLE, server, &result));
        }
        ASSERT_TRUE(X509CertCompare(server, Parse(Fixtures().serverCert)));

        std::vector<std::string> left = {"other.der"};
        RTS_RESULT removed = ERR_FAILED;
        if (c.undeletable != nullptr) {
            // Only by-hand.der resists. The file under the thumbprint is still deleted, so
            // by-hand.der and other.der are left, the removal as a whole fails, and the
            // certificate stays trusted through the file that remains.
            velmora::test::FileFault fault({"the file cannot be deleted", SYSFILE_STEP_DELETE, ERR_FAILED}, c.undeletable);
            removed = X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, server, 0);
            left.insert(left.begin(), c.undeletable);
        } else {
            removed = X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, server, 0);
        }
        EXPECT_EQ(removed, c.undeletable != nullptr ? ERR_FAILED : ERR_OK);
        EXPECT_EQ(FolderFiles("trusted/cert"), left);
        // Two when a file of the server's certificate stayed behind, otherwise just the CA's. The
        // same number must hold before and after the restart, so that memory and disk agree.
        const size_t trustedNow = c.undeletable != nullptr ? 2u : 1u;
        EXPECT_EQ(Found(filters).size(), trustedNow) << "trusted as long as a file holds it";
        Stop();
        StartWithEvents();
        EXPECT_EQ(Found(filters).size(), trustedNow) << "and so after a restart";
        Stop();
        for (const std::string& name : FolderFiles("trusted/cert")) std::filesystem::remove(Host(".pki/trusted/cert/" + name));
    }
}

// The file under a certificate's thumbprint may hold something else: garbage, or another
// certificate put there by hand, which it makes trusted. Adding the certificate of that name
// neither trusts it when its own write failed (the file there is not its file), nor writes over
// the other certificate's only file.
TEST_F(StoreTest, AnAddNeverTakesTheFileUnderItsNameForItsOwn) {
    const std::string name = Thumbprint(Fixtures().serverCert) + ".der";
    const std::string path = Host(".pki/trusted/cert/" + name);
    const std::vector<X509SearchFilter> filters{Level(X509_TRUSTLEVEL_TRUSTED)};
    // Garbage under the very name the add will use. A check that only asked whether the file
    // exists would take it for the certificate's own.
    WriteFile(path, Bytes{'n', 'o', 't', ' ', 'a', ' ', 'c', 'e', 'r', 't'});
    StartWithEvents();
    {
        // The fault hits the temporary file, so the replace is not reached and the garbage stays
        // in place under the final name.
        velmora::test::FileFault fault({"written to a full disk", SYSFILE_STEP_WRITE, ERR_DISK_FULL}, name + ".tmp");
        EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().serverCert), X509_TRUSTLEVEL_TRUSTED),
                  ERR_DISK_FULL);
    }
    EXPECT_EQ(Found(filters), std::vector<std::string>{}) << "a trust the caller was told failed";
    Stop();

    const Bytes ca = CertDer(Fixtures().caCert);
    const std::vector<std::string> onlyCa{Thumbprint(Fixtures().caCert)};
    // Now the name belongs to a valid file with the wrong content: the CA's certificate under the
    // server's thumbprint. It is trusted for what it holds, as the search after the start shows.
    WriteFile(path, ca);
    StartWithEvents();
    ASSERT_EQ(Found(filters), onlyCa);
    // No fault is set here. The add is refused because replacing the file would delete the only
    // copy of the CA's certificate and with it that trust.
    EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().serverCert), X509_TRUSTLEVEL_TRUSTED),
              ERR_FAILED);
    EXPECT_EQ(ReadFile(path), ca) << "the other certificate's file written over";
    EXPECT_EQ(Found(filters), onlyCa);
    EXPECT_EQ(CountLogged(CMPID_CmpOpenSSL, "/" + name + "</file> holds another certificate"), 1u);
    Stop();
    // The restart shows that the refused add left nothing on the disk that would be trusted later.
    StartWithEvents();
    EXPECT_EQ(Found(filters), onlyCa);
}

// Entries of a level's folder that cannot be opened (links to nothing, left after a file was
// moved) are skipped and named in the log: every certificate beside them is loaded, wherever the
// listing puts them. A removal, which cannot tell what they hold, keeps the trust and fails.
TEST_F(StoreTest, AFileThatCannotBeOpenedHidesNoOtherCertificateOfItsFolder) {
    const std::string folder = Host(".pki/trusted/cert/");
    std::vector<std::string> all;
    for (const std::string* pem : {&Fixtures().caCert, &Fixtures().serverCert, &Fixtures().signerCert,
                                   &Fixtures().otherCert}) {
        WriteFile(folder + Thumbprint(*pem) + ".der", CertDer(*pem));
        all.push_back(Thumbprint(*pem));
    }
    // Sorted here and again after the search, because the test is about which certificates are
    // loaded and not about their order.
    std::sort(all.begin(), all.end());
    // Links to a file that does not exist: they appear in the listing but cannot be opened. The
    // names begin with a digit, a capital and small letters from across the alphabet, so they fall
    // at different places among the thumbprints and a load that stopped at one would lose
    // certificates.
    for (const char* link : {"a.der", "m.der", "z.der", "0.der", "Q.der"}) {
        ASSERT_EQ(::symlink((folder + "gone.der").c_str(), (folder + link).c_str()), 0);
    }
    StartWithEvents();
    std::vector<std::string> found = Found({Level(X509_TRUSTLEVEL_TRUSTED)});
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, all);
    // At least one and not exactly one, so the test does not depend on how often the folder is
    // read.
    EXPECT_GE(CountLogged(CMPID_CmpOpenSSL, "/a.der</file>: it is skipped"), 1u);

    EXPECT_EQ(X509CertStoreRemoveCert(store_, RTS_INVALID_HANDLE, Parse(Fixtures().serverCert), 0), ERR_FAILED);
    EXPECT_EQ(Found({Level(X509_TRUSTLEVEL_TRUSTED)}).size(), all.size());
}

TEST_F(StoreTest, ACertificateRevokedByAnOpensslCaIsReportedRevoked) {
    // A throwaway CA database around the fixtures' CA, as `openssl ca` keeps one.
    const std::string ca = dir_.path() + "/ca";
    std::filesystem::create_directories(ca + "/new");
    // `openssl ca` expects its database and number file to exist. An empty index is a valid
    // database with no entries yet.
    dir_.write("ca/index.txt", "");
    dir_.write("ca/crlnumber", "01\n");
    dir_.write("ca/ca.cnf",
               "[ca]\ndefault_ca = test\n[test]\ndir = " + ca +
                   "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/new\ncrlnumber = $dir/crlnumber\n"
                   "certificate = " + Fixtures().caCert + "\nprivate_key = " + Fixtures().caKey +
                   "\ndefault_md = sha256\ndefault_crl_days = 30\npolicy = any\n[any]\ncommonName = supplied\n");
    const std::string at = "openssl ca -config '" + ca + "/ca.cnf' ";
    // Revoking comes first because -gencrl builds the list from the database. Made the other way
    // round, the list would not name the server's certificate.
    MustShell(at + "-revoke '" + Fixtures().serverCert + "'");
    MustShell(at + "-gencrl -out '" + ca + "/crl.pem'");
    // The component has not been started yet, so the test makes the folder itself.
    std::filesystem::create_directories(Host(".pki/trusted/crl"));
    // `openssl ca` writes the list as PEM; it is converted to DER for the store's folder.
    MustShell("openssl crl -in '" + ca + "/crl.pem' -outform DER -out '" + Host(".pki/trusted/crl/ca.crl") + "'");
    // The command line's own verdict: error 23, revoked.
    const ossltest::Run verdict = Shell("openssl verify -crl_check -CAfile '" + Fixtures().caCert + "' -CRLfile '" + ca +
                              "/crl.pem' '" + Fixtures().serverCert + "'");
    // Confirms the list with a tool other than the component. If this fails, the fault lies in the
    // setup above and not in the store.
    EXPECT_NE(verdict.out.find("error 23"), std::string::npos) << verdict.out;

    // The CA has to be trusted for the chain to be accepted, and it is also the one that signed
    // the revocation list.
    PlaceCert("trusted/cert", Fixtures().caCert);
    Start("[CmpOpenSSL]\nVerifyUseCRL=1\n");
    EXPECT_EQ(X509CertVerify(store_, Parse(Fixtures().serverCert)), ERR_X509_CERT_REVOKED);
    Key key = LoadKey(Fixtures().signerKey), caKey = LoadKey(Fixtures().caKey);
    Cert caCert = LoadCert(Fixtures().caCert);
    // A counter-check: issued by the same CA but not revoked. It must pass, which shows that the
    // list strikes single certificates and not everything the CA has signed.
    const Bytes fresh = MakeCertDer({"line2.example.test", 77}, key.get(), caCert.get(), caKey.get());
    EXPECT_EQ(X509CertVerify(store_, Handle(fresh)), ERR_OK) << "not on the list";
}

// --- certificate applications --------------------------------------------------------------------

class ApplicationTest : public StoreTest {
protected:
    // Registers what info describes for a component. The result is optional, so a test that
    // expects success can leave it out and go by the handle.
    RTS_HANDLE Register(RTS_UI32 cmpId, Info& info, RTS_RESULT* pResult = nullptr) {
        RTS_RESULT result = ERR_FAILED;
        RTS_HANDLE h = X509CertStoreRegister(store_, cmpId, info.get(), &result);
        if (pResult != nullptr) *pResult = result;
        return h;
    }
    // Adds a certificate to the own level without placing a key file for it. It returns the handle
    // even if the add failed, so the failure is recorded and the test goes on.
    RTS_HANDLE Own(const Bytes& der) {
        RTS_HANDLE h = Handle(der);
        EXPECT_EQ(X509CertStoreAddCert(store_, RTS_INVALID_HANDLE, h, X509_TRUSTLEVEL_OWN), ERR_OK);
        return h;
    }
};

// Follows the registry through registering, registering again and unregistering. The handle is the
// address of the record itself, which is why the test can cast it and read the fields directly.
TEST_F(ApplicationTest, RegistrationsKeepTheirOrderAndARegistrationOfTheSameComponentGetsANewId) {
    Start();
    Info server, web;
    server.Subject(kOidCommonName, "plc.example.test").KeyUsage(X509_KU_DIGITAL_SIGNATURE).ExtKeyUsage(kOidServerAuth);
    server.AltText(X509_ALTNAME_DNS, "plc.example.test").AltIpv4(10, 0, 0, 7).AltRid("1.2.3.4");
    web.Subject(kOidCommonName, "web.example.test");
    RTS_RESULT result = ERR_FAILED;
    RTS_HANDLE a = Register(0x7E01, server, &result);
    ASSERT_EQ(result, ERR_OK);
    RTS_HANDLE b = Register(0x7E02, web);
    auto* first = static_cast<X509CertificateApplication*>(a);
    // Ids are counted up from 0 in the order of registration.
    EXPECT_EQ(first->id, 0u);
    EXPECT_EQ(static_cast<X509CertificateApplication*>(b)->id, 1u);
    // A deep copy: the caller's description may go.
    EXPECT_NE(first->info.subject, server->subject);
    EXPECT_STREQ(first->info.subject[0].value, "plc.example.test");
    EXPECT_EQ(first->info.altNameCount, 3u);
    EXPECT_EQ(first->info.altNames[1].value.ipv4[3], 7);
    EXPECT_EQ(cmpopenssl::X509CertAppGetFirst(nullptr), first);
    EXPECT_EQ(cmpopenssl::X509CertAppGetNext(first, &result), b);
    EXPECT_EQ(cmpopenssl::X509CertAppGetNext(static_cast<X509CertificateApplication*>(b), &result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // A component has one record. Registering again keeps the handle but replaces the description
    // completely, so the three alternative names are gone and not merged, and the record gets the
    // next free id, 2 after 0 and 1.
    EXPECT_EQ(Register(0x7E01, web), a) << "the same record";
    EXPECT_EQ(first->id, 2u);
    EXPECT_STREQ(first->info.subject[0].value, "web.example.test");
    EXPECT_EQ(first->info.altNameCount, 0u);
    // Component id 0 is refused as a parameter error.
    EXPECT_EQ(Register(0, web, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_PARAMETER);

    // From here on first must not be read any more. The value of a is still passed in, to show
    // that a stale handle is looked up in the registry and refused.
    EXPECT_EQ(X509CertStoreUnregister(store_, a), ERR_OK);
    EXPECT_EQ(X509CertStoreUnregister(store_, a), ERR_INVALID_HANDLE) << "a handle the registry no longer holds";
    EXPECT_EQ(cmpopenssl::X509CertAppGetFirst(nullptr), b);
    EXPECT_EQ(X509CertStoreGetRegisteredCert(store_, a, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreUnregister(store_, b), ERR_OK);
    EXPECT_EQ(cmpopenssl::X509CertAppGetFirst(&result), nullptr);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // One built-in backend and nothing to enumerate.
    EXPECT_EQ(X509CertStoreGetFirstBackend(), RTS_INVALID_HANDLE);
    EXPECT_EQ(X509CertStoreGetNextBackend(RTS_INVALID_HANDLE), RTS_INVALID_HANDLE);
    EXPECT_EQ(X509CertStorGetBackendInfo(RTS_INVALID_HANDLE, nullptr), ERR_NOT_IMPLEMENTED);
}

// Builds up the own level step by step and asks for the application's certificate after each. The
// application is registered once and not touched again, so each answer must come from what the
// level holds at that moment.
TEST_F(ApplicationTest, AnIssuedCertificateServesBeforeASelfSignedOneThenTheLongerValidOne) {
    Start();
    Key key = LoadKey(Fixtures().signerKey), otherKey = LoadKey(Fixtures().otherKey), caKey = LoadKey(Fixtures().caKey);
    Cert ca = LoadCert(Fixtures().caCert);
    Info app;
    app.Subject(kOidCommonName, "plc.example.test");
    RTS_HANDLE application = Register(0x7E01, app);
    RTS_RESULT result = ERR_FAILED;
    EXPECT_EQ(X509CertStoreGetRegisteredCert(store_, application, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // Neither an expired one nor one of another subject ever serves.
    Own(MakeCertDer({"plc.example.test", 1, -30, -1}, key.get(), nullptr, key.get()));
    Own(MakeCertDer({"other.example.test", 2, -1, 900}, key.get(), nullptr, key.get()));
    EXPECT_EQ(X509CertStoreGetRegisteredCert(store_, application, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_NO_OBJECT);

    // Self-signed, but it fits the subject and is valid now, so it serves as long as nothing
    // better is there.
    RTS_HANDLE selfSigned = Own(MakeCertDer({"plc.example.test", 3, -1, 3650}, key.get(), nullptr, key.get()));
    RTS_HANDLE h = Keep(X509CertStoreGetRegisteredCert(store_, application, &result));
    EXPECT_EQ(result, ERR_OK);
    EXPECT_TRUE(X509CertCompare(h, selfSigned));
    RTS_HANDLE issued = Own(MakeCertDer({"plc.example.test", 4, -1, 365}, otherKey.get(), ca.get(), caKey.get()));
    RTS_HANDLE issuedLonger = Own(MakeCertDer({"plc.example.test", 5, -1, 700}, key.get(), ca.get(), caKey.get()));
    // Three certificates now fit: the self-signed one valid to 3650, and two issued ones valid to
    // 365 and 700. Being issued counts first, which rules out 3650; among the other two 700 beats
    // 365.
    h = Keep(X509CertStoreGetRegisteredCert(store_, application, &result));
    EXPECT_TRUE(X509CertCompare(h, issuedLonger)) << "issued by the CA, and valid longest among those";
    EXPECT_FALSE(X509CertCompare(h, issued));
    EXPECT_EQ(X509CertStoreGetRegisteredCert(RTS_INVALID_HANDLE, application, &result), RTS_INVALID_HANDLE);
    EXPECT_EQ(result, ERR_INVALID_HANDLE);
}

}  // namespace
