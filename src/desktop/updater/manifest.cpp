/*
 * Turns feed JSON into a Manifest and decides whether it may be believed and whether it is newer.
 * parseManifest checks only shape and types, so a parsed manifest proves nothing until Verify has
 * passed it. Verify rebuilds the signed texts from the parsed fields and checks one signature for
 * the main fields and a second for the platform entries. PlatformFor then picks a usable entry,
 * and CompareVersions gives the order of releases.
 */
#include "desktop/updater/manifest.hpp"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "util/base64.hpp"

namespace qv::desktop::updater {

namespace {

// A missing or null member succeeds and leaves out as it was, so required fields are caught later,
// in Verify or PlatformFor.
Status text(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Status::Ok();
    if (!it->is_string()) return Error(std::string(key) + " must be a string");
    out = it->get<std::string>();
    return Status::Ok();
}

Status integer(const nlohmann::json& j, const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Status::Ok();
    // A number written with a fraction fails even when whole: 12 passes, 12.0 does not.
    if (!it->is_number_integer()) return Error(std::string(key) + " must be an integer");
    out = it->get<int64_t>();
    return Status::Ok();
}

bool ed25519Verify(std::string_view key, std::string_view sig, std::string_view message) {
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key.data()), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // No digest is named because Ed25519 does its own hashing, which is also why the one-shot call
    // is used. Only a result of 1 counts, as OpenSSL may return other values for errors.
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

// Leading decimal digits of a piece; 0 when it starts with anything else.
int64_t leadingNumber(std::string_view piece) {
    int64_t n = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') break;
        // The bound leaves room for one more digit, so n * 10 + 9 cannot overflow; once n is past
        // it, further digits are passed over.
        if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
    }
    return n;
}

struct Version {
    int64_t parts[3] = {0, 0, 0};
    std::string suffix;
    bool hasSuffix = false;
};

// "1.4.0-rc1" gives 1, 4, 0 and the suffix "rc1"; "1.4.0-" counts as having no suffix.
Version splitVersion(std::string_view v) {
    Version out;
    if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) {
        out.suffix = std::string(v.substr(cut + 1));
        out.hasSuffix = !out.suffix.empty();
        v = v.substr(0, cut);
    }
    // Absent pieces stay 0, so "2" equals "2.0.0", and anything after a third dot is not read.
    for (int i = 0; i < 3; ++i) {
        const size_t dot = v.find('.');
        out.parts[i] = leadingNumber(v.substr(0, dot));
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
    }
    return out;
}

}  // namespace

Result<Manifest> parseManifest(std::string_view json) {
    // With exceptions turned off, bad JSON comes back as a discarded value.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded()) return Error("invalid JSON");
    if (!j.is_object()) return Error("the manifest must be a JSON object");
    Manifest m;
    // The whole list is evaluated before the loop starts; the loop then returns the first failure
    // in list order.
    for (Status st : {text(j, "product", m.product), text(j, "version", m.version), text(j, "date", m.date),
                      text(j, "notes", m.notes), text(j, "url", m.url), text(j, "sha256", m.sha256),
                      integer(j, "size", m.size), text(j, "sig", m.sig), text(j, "psig", m.psig)})
        if (!st) return st.error();
    if (auto p = j.find("platforms"); p != j.end() && !p->is_null()) {
        if (!p->is_object()) return Error("platforms must be an object");
        for (const auto& [key, entry] : p->items()) {
            if (!entry.is_object()) return Error("platforms." + key + " must be an object");
            // One malformed entry fails the whole manifest, even if it is for another platform; an
            // entry with missing fields is kept for PlatformFor to turn down.
            Platform pl;
            for (Status st :
                 {text(entry, "url", pl.url), text(entry, "sha256", pl.sha256), integer(entry, "size", pl.size)})
                if (!st) return Error("platforms." + key + ": " + st.error().message);
            m.platforms[key] = std::move(pl);
        }
    }
    return m;
}

// The signer must build the same bytes, so a change to the order, the separator or the number
// format makes existing signatures fail.
std::string Canonical(const Manifest& m) {
    return m.product + "|" + m.version + "|" + m.url + "|" + m.sha256 + "|" + std::to_string(m.size);
}

// Starting with product and version ties the entries to this one release.
std::string PlatformsCanonical(const Manifest& m) {
    std::string out = m.product + "|" + m.version;
    for (const auto& [key, p] : m.platforms)  // std::map: keys in byte order
        out += "|" + key + "|" + p.url + "|" + p.sha256 + "|" + std::to_string(p.size);
    return out;
}

Result<std::string> decodePublicKey(std::string_view text) {
    auto key = base64::decode(text, {.form = base64::kRawUrl});
    // 43 characters of 6 bits make 258 bits, which hold 32 bytes with 2 bits over.
    if (!key || key->size() != 32) return Error("updater: bad embedded public key");
    return *key;
}

bool allowedURL(std::string_view url) {
    if (url.rfind("https://", 0) == 0) return true;
    if (url.rfind("http://", 0) != 0) return false;
    std::string_view host = url.substr(7);
    host = host.substr(0, host.find_first_of("/?#"));
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        host = host.substr(0, colon);
    }
    return host == "127.0.0.1" || host == "localhost";
}

// The cheap field checks come first, and the key must already be the 32 raw bytes from
// decodePublicKey, not their base64url text.
Status Verify(const Manifest& m, std::string_view publicKey) {
    if (m.product != kProduct)
        return Error("updater: manifest is for product \"" + m.product + "\" (want \"" + std::string(kProduct) + "\")");
    if (m.version.empty() || m.url.empty() || m.sha256.empty() || m.size <= 0)
        return Error("updater: manifest missing required fields");
    if (!allowedURL(m.url)) return Error("updater: manifest url must be https");
    auto sig = base64::decode(m.sig, {.form = base64::kRawUrl});
    if (!sig) return Error("updater: signature decode: " + sig.error().message);
    if (sig->size() != 64) return Error("updater: bad signature length");
    if (!ed25519Verify(publicKey, *sig, Canonical(m))) return Error("updater: signature verification FAILED");
    if (m.platforms.empty()) return Status::Ok();
    // The first signature does not cover the platform entries, so they need one of their own.
    if (m.psig.empty()) return Error("updater: platforms present without psig");
    auto psig = base64::decode(m.psig, {.form = base64::kRawUrl});
    if (!psig) return Error("updater: psig decode: " + psig.error().message);
    if (psig->size() != 64) return Error("updater: bad psig length");
    if (!ed25519Verify(publicKey, *psig, PlatformsCanonical(m)))
        return Error("updater: platform signature verification FAILED");
    return Status::Ok();
}

// Verify proves who signed the entries but does not look at their fields, so they are checked
// here; an unusable entry is treated like an absent one.
std::optional<Platform> PlatformFor(const Manifest& m, std::string_view key) {
    auto it = m.platforms.find(std::string(key));
    if (it == m.platforms.end()) return std::nullopt;
    const Platform& p = it->second;
    if (p.url.empty() || p.sha256.empty() || p.size <= 0 || !allowedURL(p.url)) return std::nullopt;
    return p;
}

// Numbers decide first, so "1.10.0" is above "1.9.0"; at equal numbers "1.4.0-rc1" is below
// "1.4.0", and "beta" is below "rc1".
int CompareVersions(std::string_view a, std::string_view b) {
    const Version va = splitVersion(a), vb = splitVersion(b);
    for (int i = 0; i < 3; ++i)
        if (va.parts[i] != vb.parts[i]) return va.parts[i] < vb.parts[i] ? -1 : 1;
    if (va.suffix == vb.suffix) return 0;
    if (!va.hasSuffix) return 1;
    if (!vb.hasSuffix) return -1;
    const int c = va.suffix.compare(vb.suffix);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace qv::desktop::updater
