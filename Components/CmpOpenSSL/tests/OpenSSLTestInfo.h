// Certificate descriptions (X509CertInfo) built in a test, in the component's own memory as
// X509CertInfoExit expects it. Only while the component runs.
#pragma once

#include "CmpOpenSSLInternal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ossltest {

// Owns one X509CertInfo and fills it through chainable setters, for example
// Info().Subject(...).Valid(-1, 1). Strings and arrays come from the component's allocator because
// X509CertInfoExit releases them in the destructor. Copying is deleted, since two objects would
// release the same memory.
class Info {
public:
    Info() { X509CertInfoInit(&info_, sizeof(info_)); }
    ~Info() { X509CertInfoExit(&info_); }
    Info(const Info&) = delete;
    Info& operator=(const Info&) = delete;

    X509CertInfo* get() { return &info_; }
    X509CertInfo& operator*() { return info_; }
    X509CertInfo* operator->() { return &info_; }

    // A subject entry by its dotted id ("2.5.4.3" CN, "2.5.4.10" O, "2.5.4.6" C).
    Info& Subject(const std::string& oid, const std::string& value) {
        Grow(&info_.subject, info_.subjectCount);
        X509CertInfoEntry& entry = info_.subject[info_.subjectCount++];
        // Grow carries over the old elements and nothing more, so the new slot is cleared before
        // its fields are set.
        entry = X509CertInfoEntry{};
        EXPECT_EQ(RtsOIDCreate(oid.c_str(), &entry.oid), ERR_OK) << oid;
        entry.value = Text(value);
        return *this;
    }
    Info& AltText(X509AltNameType type, const std::string& text) {
        X509CertInfoAltName& name = NewAltName();
        name.type = type;
        name.value.text = Text(text);
        return *this;
    }
    Info& AltIpv4(RTS_UI8 a, RTS_UI8 b, RTS_UI8 c, RTS_UI8 d) {
        X509CertInfoAltName& name = NewAltName();
        name.type = X509_ALTNAME_IPV4;
        // The bytes keep the written order: AltIpv4(192, 168, 7, 3) stores 192 first and 3 last.
        const RTS_UI8 address[4] = {a, b, c, d};
        memcpy(name.value.ipv4, address, 4);
        return *this;
    }
    Info& AltRid(const std::string& oid) {
        X509CertInfoAltName& name = NewAltName();
        name.type = X509_ALTNAME_RID;
        EXPECT_EQ(RtsOIDCreate(oid.c_str(), &name.value.oid), ERR_OK);
        return *this;
    }
    Info& KeyUsage(RTS_UI32 bits) {
        info_.keyUsage = bits;
        return *this;
    }
    Info& ExtKeyUsage(const std::string& oid) {
        Grow(&info_.extKeyUsage, info_.extKeyUsageCount);
        // The count still has its old value here and so indexes the new last slot; it goes up
        // after the slot is filled.
        info_.extKeyUsage[info_.extKeyUsageCount] = RtsOID{};
        EXPECT_EQ(RtsOIDCreate(oid.c_str(), &info_.extKeyUsage[info_.extKeyUsageCount]), ERR_OK);
        ++info_.extKeyUsageCount;
        return *this;
    }
    // Validity relative to now, in days.
    Info& Valid(long fromDays, long untilDays) {
        // Times are milliseconds since the epoch. A negative day count wraps in the unsigned
        // addition and lands in the past: Valid(-1, 1) starts 86400000 ms before now and ends as
        // much after it.
        const RTS_UI64 now = static_cast<RTS_UI64>(time(nullptr)) * 1000;
        info_.validFrom = now + fromDays * 86400000LL;
        info_.validUntil = now + untilDays * 86400000LL;
        return *this;
    }

private:
    static char* Text(const std::string& text) {
        // The extra byte holds the terminating zero: "abc" takes four bytes.
        auto* copy = static_cast<char*>(cmpopenssl::Alloc(text.size() + 1));
        memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    }
    // Arrays grow one element at a time, in the component's memory.
    template <typename T>
    static void Grow(T** ppArray, RTS_UI32 count) {
        // With count 2 this allocates three elements, copies two and frees the old array. The
        // bytewise copy moves nested pointers along, so the strings they point to pass to the new
        // array and must not be freed with the old one.
        auto* grown = static_cast<T*>(cmpopenssl::Alloc((count + 1) * sizeof(T)));
        if (count > 0) memcpy(grown, *ppArray, count * sizeof(T));
        cmpopenssl::Free(*ppArray);
        *ppArray = grown;
    }
    // The reference holds until the next alternative name is added, because that moves the array.
    X509CertInfoAltName& NewAltName() {
        Grow(&info_.altNames, info_.altNameCount);
        X509CertInfoAltName& name = info_.altNames[info_.altNameCount++];
        name = X509CertInfoAltName{};
        return name;
    }

    X509CertInfo info_{};
};

inline constexpr const char* kOidCommonName = "2.5.4.3";
inline constexpr const char* kOidOrganization = "2.5.4.10";
inline constexpr const char* kOidCountry = "2.5.4.6";
inline constexpr const char* kOidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* kOidClientAuth = "1.3.6.1.5.5.7.3.2";

}  // namespace ossltest
