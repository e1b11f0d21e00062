// Signed patches: keys in minisign's formats, the signature record at the end of a file, and
// mendkit applying only what a key of the installation's trust file signed.
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/apply_harness.h"
#include "archive/mendarc.h"
#include "sign/mendsign.h"
#include "tests/support.h"

namespace {

using namespace harness;
using mktest::CurrentDir;
using mktest::Pattern;
using mktest::ReadFile;
using mktest::RunIn;
using mktest::TempDir;
using mktest::WriteFile;
using mktest::WriteText;
namespace fs = std::filesystem;

// Files of the installation get the earlier time, the patch's sources and the patch file itself
// the later one.
constexpr std::int64_t kOldTime = 946684800;      // 2000-01-01
constexpr std::int64_t kSourceTime = 1078099200;  // 2004-03-01

// A function that returns a value cannot use ASSERT, so a failed generation is recorded as a test
// failure and the key is returned all the same.
std::unique_ptr<SignSecretKey> NewKey() {
    auto key = std::make_unique<SignSecretKey>();
    EXPECT_TRUE(SignGenerateKey(key.get()));
    return key;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The decoded base64 line of a key file, and the file rebuilt around changed bytes.
Bytes KeyBlob(const std::string& text) {
    // The key is the second line of the text. The first is a comment and is skipped up to its line
    // end.
    const std::size_t start = text.find('\n') + 1;
    const std::string line = text.substr(start, text.find('\n', start) - start);
    // Base64 spends four characters on three bytes, so a buffer as long as the line is ample; the
    // real length comes back in "got" and the blob is cut to it. A secret key of 158 bytes takes
    // 212 characters.
    Bytes blob(line.size());
    std::size_t got = 0;
    EXPECT_EQ(sodium_base642bin(blob.data(), blob.size(), line.data(), line.size(), nullptr, &got,
                                nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    blob.resize(got);
    return blob;
}
std::string KeyText(const Bytes& blob) {
    // The length libsodium reports counts a terminating NUL, 213 for a blob of 158 bytes. Going
    // through c_str() below drops that NUL, which would otherwise end up inside the key text.
    std::string line(sodium_base64_encoded_len(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(line.data(), line.size(), blob.data(), blob.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return "untrusted comment: test\n" + std::string(line.c_str()) + "\n";
}

// Password callback for SignParseSecretKey. The context is the password itself as a C string, and
// true means that one was given.
bool GivePassword(std::string* password, void* context) {
    *password = static_cast<const char*>(context);
    return true;
}

// ---- Keys ----

TEST(SignKeys, KeysReadBackAsWritten) {
    const auto key = NewKey();
    std::vector<SignPublicKey> pubs;
    std::string why;
    ASSERT_TRUE(SignParsePublicKeys(SignPublicKeyText(key->Public()), &pubs, &why)) << why;
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_EQ(pubs[0], key->Public());
    SignSecretKey back;
    ASSERT_TRUE(SignParseSecretKey(SignSecretKeyText(*key), nullptr, nullptr, &back, &why)) << why;
    EXPECT_EQ(back.Public(), key->Public());
    // Position 39 is the length of "untrusted comment: minisign public key ", 19 characters for
    // the marker and 20 for the words behind it.
    EXPECT_EQ(std::string(SignPublicKeyText(key->Public())).find(SignKeyIdText(key->id)), 39u)
        << "the comment names the key ID as minisign prints it";
}

TEST(SignKeys, DamagedOrUnknownSecretKeysAreRefused) {
    const auto key = NewKey();
    const Bytes good = KeyBlob(SignSecretKeyText(*key));
    // The offsets edited below rest on this size: the algorithm marks lie in bytes 0 to 5, the
    // seed in 62 to 93, the public half in 94 to 125 and the checksum in 126 to 157.
    ASSERT_EQ(good.size(), 158u);
    struct Case {
        const char* name;
        std::function<void(Bytes&)> edit;
    };
    const Case cases[] = {
        {"checksum changed", [](Bytes& b) { b[130] ^= 1; }},
        {"seed changed, checksum cleared", [](Bytes& b) {
             // A checksum of zeros is accepted, as the end of this test shows. Clearing it takes
             // the checksum out of play, so what is left to refuse the key is that its seed no
             // longer yields its public half.
             b[70] ^= 1;
             std::fill(b.begin() + 126, b.end(), 0);
         }},
        {"public half changed, checksum cleared", [](Bytes& b) {
             // The same disagreement from the other side: the seed is intact and the stored public
             // half is not the one it yields.
             b[100] ^= 1;
             std::fill(b.begin() + 126, b.end(), 0);
         }},
        {"unknown key derivation", [](Bytes& b) { b[2] = 'X', b[3] = 'x'; }},
        {"unknown checksum", [](Bytes& b) { b[4] = 'S'; }},
        {"not an Ed25519 key", [](Bytes& b) { b[1] = 'D'; }},
        {"encrypted, no password to ask", [](Bytes& b) { b[2] = 'S', b[3] = 'c'; }},
        {"cut short", [](Bytes& b) { b.pop_back(); }},
    };
    for (const Case& c : cases) {
        Bytes blob = good;
        c.edit(blob);
        SignSecretKey out;
        std::string why;
        // No password callback is passed, so the case marked as encrypted has nobody to ask and
        // must fail rather than wait. Each refusal must also give a reason.
        EXPECT_FALSE(SignParseSecretKey(KeyText(blob), nullptr, nullptr, &out, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    // minisign writes the checksum of an unencrypted key as zeros; that key still loads.
    Bytes zeroSum = good;
    std::fill(zeroSum.begin() + 126, zeroSum.end(), 0);
    SignSecretKey out;
    EXPECT_TRUE(SignParseSecretKey(KeyText(zeroSum), nullptr, nullptr, &out, nullptr));
}

TEST(SignKeys, KeyEncryptedByMinisignOpensWithItsPasswordOnly) {
    const std::string dir = MENDKIT_TEST_KEYS;
    const std::string secret = Text(ReadFile(dir + "/minisign-encrypted.key"));
    std::vector<SignPublicKey> pub;
    ASSERT_TRUE(SignParsePublicKeys(Text(ReadFile(dir + "/minisign-encrypted.pub")), &pub, nullptr));
    SignSecretKey key;
    std::string why;
    // The wrong password is the right one with a letter added, so a comparison of only the
    // beginning would be noticed. The arrays are not const because the callback takes its context
    // as a plain void pointer.
    char right[] = "mendkit test", wrong[] = "mendkit tests";
    ASSERT_TRUE(SignParseSecretKey(secret, GivePassword, right, &key, &why)) << why;
    EXPECT_EQ(key.Public(), pub.at(0));
    EXPECT_FALSE(SignParseSecretKey(secret, GivePassword, wrong, &key, &why));
    EXPECT_NE(why.find("wrong password"), std::string::npos) << why;
}

TEST(SignKeys, TrustFilesHoldKeysOneAfterAnother) {
    const auto a = NewKey(), b = NewKey();
    // The extra line end leaves an empty line between the two keys, which the parser must pass
    // over. The order of the keys is kept: the second one is checked to be b's.
    const std::string two = SignPublicKeyText(a->Public()) + "\n" + SignPublicKeyText(b->Public());
    std::vector<SignPublicKey> keys;
    ASSERT_TRUE(SignParsePublicKeys(two, &keys, nullptr));
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], b->Public());
    // A key without its comment line reads too; a line that is no key, or no key at all, not.
    const std::string bare = SignPublicKeyText(a->Public()).substr(two.find('\n') + 1);
    // The text was cut at the first line end of "two", which is also that of a's own text, since
    // "two" begins with it.
    EXPECT_TRUE(SignParsePublicKeys(bare, &keys, nullptr));
    // One bad line spoils the whole text, even behind two good keys. Blank or empty text is a
    // failure too, not an empty list of keys, and a secret key does not pass for a public one.
    for (const std::string& bad : {two + "not a key\n", std::string("\n\n"), std::string(),
                                  SignSecretKeyText(*a)})
        EXPECT_FALSE(SignParsePublicKeys(bad, &keys, nullptr)) << bad;
}

// ---- Signed patches ----

// A small patch of two files for an installation holding REF.DAT, signed with the vendor's key;
// the installation trusts the vendor.
class SignedPatch : public ::testing::Test {
protected:
    // The patch is built from inside the source folder so that its entries carry bare names. The
    // installation is set up last, and the snapshot taken after that includes the trust file.
    void SetUp() override {
        const std::string src = root_ / "src";
        fs::create_directories(src);
        WriteFile(src + "/REF.DAT", ref_, kSourceTime, 0644);
        WriteFile(src + "/A.TXT", Pattern(300, 2, true), kSourceTime, 0644);
        WriteFile(src + "/B.BIN", Pattern(250, 3, false), kSourceTime, 0644);
        {
            const CurrentDir in(src);
            ASSERT_TRUE(mktest::BuildPatch("patch", {"REF.DAT"}, {"A.TXT", "B.BIN"}));
        }
        unsigned_ = ReadFile(src + "/patch");
        signed_ = Sign(unsigned_, *vendor_);
        ResetInstall(true);
        before_ = Snap(install_);
    }

    // SignAppend works on a file in place, so the bytes go through a scratch file that is written
    // anew for each call. The caller's bytes are untouched, which lets a test sign the same patch
    // with several keys, or a signed one once more.
    Bytes Sign(const Bytes& file, const SignSecretKey& key) {
        const std::string path = root_ / "to-sign";
        WriteFile(path, file);
        std::string why;
        EXPECT_TRUE(SignAppend(path.c_str(), key, "timestamp:1\tfile:patch\thashed", &why)) << why;
        return ReadFile(path);
    }

    // Starts from an empty folder each time. A.TXT is an older text of 200 bytes that the patch
    // replaces with 300, and B.BIN is absent, so an applied patch shows both a replaced and a new
    // file. Without the trust file, mendkit asks for no signature.
    void ResetInstall(bool trust) {
        fs::remove_all(install_);
        fs::create_directories(install_);
        WriteFile(install_ + "/REF.DAT", ref_, kOldTime, 0644);
        WriteFile(install_ + "/A.TXT", Pattern(200, 11, true), kOldTime, 0644);
        if (trust) WriteText(install_ + "/mendkit.trust", SignPublicKeyText(vendor_->Public()));
    }

    // The patch is written beside the installation, not in it, so snapshots of the installation do
    // not see it.
    RunResult Apply(const Bytes& patch) {
        WriteFile(patchPath_, patch, kSourceTime, 0644);
        return RunMendkit(install_, patchPath_);
    }

    // The whole output that goes with exit status 6; tests compare it exactly, so a further line
    // printed by mendkit would fail them.
    std::string Untrusted() const {
        return "Patchfile " + patchPath_ + " is not signed by a trusted key, nothing was changed, aborting.\n";
    }

    // Members are initialised in the order of their declaration. The root has to stay first,
    // because the two paths below are built from it.
    TempDir root_;
    const std::string install_ = root_ / "install";
    const std::string patchPath_ = root_ / "patch";
    const Bytes ref_ = Pattern(100, 1, true);
    std::unique_ptr<SignSecretKey> vendor_ = NewKey(), other_ = NewKey();
    Bytes unsigned_, signed_;
    Snapshot before_;
};

TEST_F(SignedPatch, TheLibraryFindsTheSignerAndChecksTheSignedBytes) {
    const std::string path = root_ / "checked";
    WriteFile(path, signed_);
    const std::vector<SignPublicKey> vendor = {vendor_->Public()}, other = {other_->Public()};
    // With a list of keys the answer says whether one of them signed the file; with a null list it
    // says only that the signature is sound. The same signed file is thus SIGN_TRUSTED, SIGN_VALID
    // or SIGN_UNTRUSTED depending on the list.
    const SignInfo info = SignCheckFile(path.c_str(), &vendor, false);
    EXPECT_EQ(info.status, SIGN_TRUSTED) << info.why;
    EXPECT_EQ(info.signer, vendor_->Public());
    // The signature covers the bytes in front of its own record, here the complete unsigned patch.
    EXPECT_EQ(info.signedBytes, unsigned_.size());
    EXPECT_EQ(info.trustedComment, "timestamp:1\tfile:patch\thashed");
    EXPECT_EQ(SignCheckFile(path.c_str(), nullptr, false).status, SIGN_VALID);
    EXPECT_EQ(SignCheckFile(path.c_str(), &other, false).status, SIGN_UNTRUSTED);
    const SignInfo parsed = SignCheckFile(path.c_str(), nullptr, true);
    EXPECT_EQ(parsed.status, SIGN_VALID);
    EXPECT_EQ(parsed.signer, vendor_->Public());
    WriteFile(path, unsigned_);
    EXPECT_EQ(SignCheckFile(path.c_str(), &vendor, false).status, SIGN_UNSIGNED);
    // The record is the file's last; the scan passes it over, as a build that does not check
    // signatures does, and the patch stays sound.
    WriteFile(path, signed_);
    ASSERT_EQ(ArcOpenForReading(mktest::Os2Name(path).c_str(), nullptr), 1);
    ArcScanReport report;
    EXPECT_EQ(ArcScan(ARC_SCAN_EXPAND, nullptr, nullptr, nullptr, &report), 1) << report.detail;
    // The two files A.TXT and B.BIN; the signature record is not counted as an entry.
    EXPECT_EQ(report.entries, 2u);
    ArcClose();
}

// The signature record's header and its block's head, each byte changed: a record that is not
// one is no signature, one that is must be sound in every field.
TEST_F(SignedPatch, EveryByteOfTheRecordAndBlockHeadsIsChecked) {
    // Signing only appends, so the signature record begins where the unsigned file ended.
    const std::size_t record = unsigned_.size();
    const std::string path = root_ / "changed";
    const struct {
        std::size_t from, to;  // bytes of the record, its header's first
        const char* why;       // empty: no signature found
    } fields[] = {
        {0, 2, "signature record of"},
        {2, 4, ""},
        {4, 10, "signature record header unsound"},
        {10, 14, ""},
        {14, 34, "signature block unsound"},
    };
    // Fourteen bytes of record header are followed by the 20 bytes of the block's head. Changes to
    // the record type (2 to 3) or to bytes 10 to 13 must make the file read as unsigned; in the
    // other ranges the signature is still recognised, and the reason must name the part that is
    // unsound.
    for (const auto& field : fields) {
        for (std::size_t at = field.from; at < field.to; ++at) {
            Bytes changed = signed_;
            // Flipping all eight bits changes the byte whatever its value was.
            changed[record + at] ^= 0xFF;
            WriteFile(path, changed);
            const SignInfo info = SignCheckFile(path.c_str(), nullptr, true);
            EXPECT_NE(info.status, SIGN_VALID) << "byte " << at;
            if (field.why[0] == '\0')
                EXPECT_EQ(info.status, SIGN_UNSIGNED) << "byte " << at << ": " << info.why;
            else
                EXPECT_NE(info.why.find(field.why), std::string::npos)
                    << "byte " << at << ": " << info.why;
        }
    }
}

TEST_F(SignedPatch, EveryByteChangedIsRefusedWithNothingChanged) {
    // Covers the patch header, the entries and the signature record alike. The status must be 6
    // and not 4, so the question of trust is settled before damage is reported. The first failure
    // ends the test, and since nothing may change, the one snapshot from SetUp serves for each
    // round.
    for (std::size_t at = 0; at < signed_.size(); ++at) {
        Bytes changed = signed_;
        changed[at] ^= 0xFF;
        const RunResult run = Apply(changed);
        ASSERT_EQ(run.status, 6) << "byte " << at << ": " << run.out;
        ASSERT_EQ(run.out, Untrusted()) << "byte " << at;
        ASSERT_EQ(Snap(install_), before_) << "byte " << at;
    }
}

TEST_F(SignedPatch, OnlyAWholePatchSignedByATrustedKeyApplies) {
    // Records of a second entry, to add behind the signature.
    const Bytes extra(unsigned_.begin() + PATCHHEADER_SIZE, unsigned_.end());
    const auto cut = [](Bytes b, std::size_t n) { return Bytes(b.begin(), b.end() - static_cast<std::ptrdiff_t>(n)); };
    const auto joined = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // This is byte 271 of the file, which no block checksum covers. Without a trust file it is
    // therefore the signature alone that can show the change.
    Bytes changedHeader = signed_;
    changedHeader[PATCHHEADER_SIZE - 1] ^= 1;  // the third accepted version, unused here
    const std::string applied = " - .\\A.TXT\n - .\\B.BIN\n";
    struct Case {
        const char* name;
        Bytes patch;
        bool trust;
        int status;
    };
    // Status 6 means that the trust file's demand was not met, 4 that the patch is damaged.
    // Without a trust file an unsigned patch applies, but a signature record that is there must
    // still be sound and stand last: cutting 9 bytes off the file gives 6 with a trust file and 4
    // without.
    const Case cases[] = {
        {"signed by the trusted key", signed_, true, 0},
        {"signed by another key", Sign(unsigned_, *other_), true, 6},
        {"unsigned", unsigned_, true, 6},
        {"signature record cut short", cut(signed_, 9), true, 6},
        {"signature record cut off its last byte", cut(signed_, 1), true, 6},
        {"entries added behind the signature", joined(signed_, extra), true, 6},
        // The outer signature holds, but a signature record must be the file's last.
        {"signed twice", Sign(signed_, *vendor_), true, 4},
        {"signed, no trust file", signed_, false, 0},
        {"unsigned, no trust file", unsigned_, false, 0},
        {"changed after signing, no trust file", changedHeader, false, 4},
        {"signature record cut short, no trust file", cut(signed_, 9), false, 4},
        {"entries added behind the signature, no trust file", joined(signed_, extra), false, 4},
    };
    for (const Case& c : cases) {
        ResetInstall(c.trust);
        // The snapshot from SetUp holds a trust file, which some cases lack, so each case takes
        // its own after the reset.
        const Snapshot before = Snap(install_);
        const RunResult run = Apply(c.patch);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out;
        if (c.status == 0) {
            EXPECT_EQ(run.out, applied) << c.name;
            EXPECT_EQ(ReadFile(install_ + "/B.BIN"), Pattern(250, 3, false)) << c.name;
        } else {
            EXPECT_EQ(Snap(install_), before) << c.name;
            // Each refusal has its own exact message, and both promise that nothing was changed,
            // as the snapshot comparison above confirms.
            EXPECT_EQ(run.out, c.status == 6 ? Untrusted()
                                             : "Damaged patchfile " + patchPath_ +
                                                   ", nothing was changed, aborting.\n")
                << c.name;
        }
    }
}

TEST_F(SignedPatch, APatchThatCannotBeReadOrCopiedIsNotOpened) {
    WriteFile(patchPath_, signed_, kSourceTime, 0644);
    struct Case {
        const char* name;
        std::string command;
    };
    // The second case points TMPDIR at a folder that does not exist, so the copy mendkit works
    // from cannot be made. Both failures must end with status 1, apart from the 4 and 6 that judge
    // a patch's contents.
    const Case cases[] = {
        {"no such patch", "mendkit '" + patchPath_ + ".missing'"},
        {"no room for the private copy", "TMPDIR=\"$PWD/none\" mendkit '" + patchPath_ + "'"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunIn(install_, c.command);
        EXPECT_EQ(run.status, 1) << c.name << ": " << run.out;
        EXPECT_NE(run.out.find("Could not open patchfile "), std::string::npos) << c.name;
        EXPECT_EQ(Snap(install_), before_) << c.name;
    }
}

TEST_F(SignedPatch, AnUnfitTrustFileRefusesEveryPatch) {
    const std::string trust = install_ + "/mendkit.trust";
    const std::string vendorKey = SignPublicKeyText(vendor_->Public());
    struct Case {
        const char* name;
        std::function<void()> make;
        int status;
    };
    // The patch carries a good signature of the vendor's, so a refusal can only come from the
    // trust file. A file that exists but is unfit must not count as absent, because without one
    // any sound patch would apply. The last case shows that the vendor's key may stand behind
    // another.
    const Case cases[] = {
        {"writable by its group", [&] { fs::permissions(trust, fs::perms(0664)); }, 6},
        {"writable by others", [&] { fs::permissions(trust, fs::perms(0646)); }, 6},
        {"no key in it", [&] { WriteText(trust, "untrusted comment: nothing\n"); }, 6},
        {"a line that is no key", [&] { WriteText(trust, vendorKey + "garbage\n"); }, 6},
        {"a directory", [&] {
             fs::remove(trust);
             fs::create_directory(trust);
         }, 6},
        {"a link to nothing", [&] {
             // A test that follows the link would find no file there. The link itself has to count
             // as a trust file, and an unreadable one.
             fs::remove(trust);
             fs::create_symlink("nowhere", trust);
         }, 6},
        {"another key, then the vendor's",
         [&] { WriteText(trust, SignPublicKeyText(other_->Public()) + vendorKey); }, 0},
    };
    for (const Case& c : cases) {
        ResetInstall(true);
        c.make();
        // Taken after the edit, so that the changed trust file is part of what must stay the same.
        const Snapshot before = Snap(install_);
        const RunResult run = Apply(signed_);
        EXPECT_EQ(run.status, c.status) << c.name << ": " << run.out;
        if (c.status != 0) {
            EXPECT_EQ(run.out, Untrusted()) << c.name;
            EXPECT_EQ(Snap(install_), before) << c.name;
        }
    }
}

// ---- mendpack and minisign ----

bool HaveProgram(const char* name) {
    // The shell's "command -v" succeeds only if it finds the name, so a missing tool leads to a
    // skipped test and not to a failed one.
    return RunIn(".", std::string("command -v ") + name + " >/dev/null").status == 0;
}

// A workspace for command lines: "inst" holds the old release and "new" the next one, with a
// changed program and an added text. Run starts each command in the root, so changes of folder
// inside a command do not carry over to the next, while the files it makes do.
class SignCli : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(root_ / "inst/APP.EXE", "app 1\n");
        WriteText(root_ / "new/APP.EXE", "app 2\n");
        WriteText(root_ / "new/NEWS.TXT", "news\n");
    }
    RunResult Run(const std::string& command) { return RunIn(root_.path(), command); }
    TempDir root_;
};

TEST_F(SignCli, KeygenSignVerifyListAndTest) {
    RunResult r = Run("mendpack keygen -o vendor && mendpack keygen -q -o other && "
                      "stat -c %a vendor.key vendor.pub");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vendor.pub: public key, key ID "), std::string::npos) << r.out;
    // The modes printed by stat, in the order of its arguments: the secret key is readable by its
    // owner alone, the public key by everyone.
    EXPECT_NE(r.out.find("600\n644\n"), std::string::npos) << r.out;
    std::vector<SignPublicKey> keys;
    ASSERT_TRUE(SignParsePublicKeys(mktest::ReadText(root_ / "vendor.pub"), &keys, nullptr));
    const std::string id = SignKeyIdText(keys.at(0).id);

    // One file from each command that can sign while it writes: patch, archive, undo and diff. The
    // undo patch is made from fix.mpk, so that one has to come first.
    r = Run("cd inst && mendpack patch -o ../fix.mpk -r APP.EXE ../new/APP.EXE ../new/NEWS.TXT "
            "--sign ../vendor.key && cd .. && mendpack archive -o all.arc new/NEWS.TXT "
            "--sign vendor.key && cd inst && mendpack undo ../fix.mpk -o ../undo.mpk "
            "--sign ../vendor.key && cd .. && mendpack diff -q -o update.mpk -r APP.EXE inst new "
            "--sign vendor.key");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"fix.mpk", "all.arc", "undo.mpk", "update.mpk"}) {
        r = Run(std::string("mendpack verify --key vendor.pub ") + file);
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
                  std::string(file) + ": signed by key ID " + id + ", signature verified")
            << file;
        EXPECT_NE(r.out.find(std::string("trusted comment: timestamp:")), std::string::npos);
        // The comment holds the bare file name. fix.mpk was written as ../fix.mpk from inside
        // "inst", yet the folder does not appear.
        EXPECT_NE(r.out.find(std::string("\tfile:") + file + "\thashed\n"), std::string::npos);
    }
    r = Run("mendpack list fix.mpk && mendpack list --json fix.mpk && mendpack test fix.mpk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("signed by key ID " + id + " (trusted comment: timestamp:"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"signature\": {\"keyId\": \"" + id + "\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("signed by key ID " + id + ": the signature verifies"), std::string::npos);
    // Standard input cannot be reopened by name, so the signature has to be checked on what was
    // read from it.
    r = Run("mendpack test - < fix.mpk");
    EXPECT_NE(r.out.find("signed by key ID " + id + ": the signature verifies"), std::string::npos)
        << "standard input: " << r.out << r.err;

    struct Case {
        const char* name;
        const char* command;
        int status;
        const char* err;
    };
    // The cases share one folder and lean on each other, so their order matters: "trusting" and
    // unsigned.mpk are made by earlier cases and used by later ones, and the last case replaces
    // the vendor's keys. Where a command ends in a pipe to grep, the status is grep's and not
    // mendpack's.
    const Case cases[] = {
        {"verify with another key", "mendpack verify -k other.pub fix.mpk", 1,
         "which is not a key of other.pub"},
        {"verify with either key", "cat other.pub vendor.pub > both.pub && "
                                   "mendpack verify -k both.pub fix.mpk", 0, ""},
        {"verify an unsigned file", "mendpack archive -o plain.arc new/NEWS.TXT && "
                                    "mendpack verify -k vendor.pub plain.arc", 1, "not signed"},
        {"verify a file changed after signing",
         "cp fix.mpk bad.mpk && printf x | dd of=bad.mpk bs=1 seek=300 conv=notrunc status=none && "
         "mendpack verify -k vendor.pub bad.mpk", 1, "signature does not verify"},
        {"test a file changed after signing",
         "cp fix.mpk bad.mpk && printf '\\1' | dd of=bad.mpk bs=1 seek=271 conv=notrunc status=none && "
         "mendpack test bad.mpk", 1, "signature does not verify"},
        {"sign with a key others may read",
         "chmod 644 vendor.key && mendpack archive -o x.arc new/NEWS.TXT --sign vendor.key; "
         "s=$?; test ! -e x.arc && exit $s", 1, "may be read by its group or others"},
        {"sign with a public key", "mendpack archive -o x.arc new/NEWS.TXT --sign vendor.pub", 1,
         "vendor.pub"},
        {"test --install, trusted", "mkdir -p trusting && cp inst/APP.EXE trusting/ && "
                                    "cp vendor.pub trusting/mendkit.trust && "
                                    "mendpack test fix.mpk --install trusting | grep -q 'signed by a key of mendkit.trust'", 0, ""},
        {"test --install, another key trusted", "mkdir -p other && cp inst/APP.EXE other/ && "
                                                "cp other.pub other/mendkit.trust && "
                                                "mendpack test fix.mpk --install other", 1,
         "signed by key ID " /* then the vendor's ID */},
        {"test --install, trust file writable by others",
         "chmod 666 trusting/mendkit.trust && mendpack test fix.mpk --install trusting", 1,
         "mendkit.trust refuses every patch: its group or others may write it"},
        {"test --install, unsigned with a trust file",
         "chmod 644 trusting/mendkit.trust && cd inst && "
         "mendpack patch -q -o ../unsigned.mpk -r APP.EXE ../new/APP.EXE && cd .. && "
         "mendpack test unsigned.mpk --install trusting", 1, "asks for a signature"},
        {"test --json --install, unsigned with a trust file",
         "mendpack test --json unsigned.mpk --install trusting | grep -q '\"trusted\": false, "
         "\"trustProblem\": \"not signed'", 0, ""},
        {"verify standard input", "mendpack verify -q -k vendor.pub - < fix.mpk", 0, ""},
        {"keygen onto standard output", "mendpack keygen -o -", 1, "writes two files"},
        {"keygen onto existing keys", "mendpack keygen -o vendor", 1, "exists already"},
        {"keygen replacing them", "mendpack keygen -q --force -o vendor", 0, ""},
    };
    for (const Case& c : cases) {
        r = Run(c.command);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // An empty text means that standard error is not looked at.
        if (c.err[0] != '\0') {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        }
    }
}

TEST_F(SignCli, KeysAndSignaturesWorkWithMinisign) {
    if (!HaveProgram("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/deps.sh installs it)";
    const std::string keys = MENDKIT_TEST_KEYS;
    // A key made by minisign signs a patch; minisign checks the signed bytes mendpack hands out.
    RunResult r = Run("cp '" + keys + "/minisign-plain.key' '" + keys + "/minisign-plain.pub' . && "
                      "chmod 600 minisign-plain.key && cd inst && mendpack patch -o ../fix.mpk "
                      "-r APP.EXE ../new/APP.EXE --sign ../minisign-plain.key && cd .. && "
                      "mendpack verify -k minisign-plain.pub fix.mpk --detach signed && "
                      "minisign -V -p minisign-plain.pub -m signed");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Signature and comment signature verified"), std::string::npos) << r.out;
    // What --detach writes must be the signed bytes only, without the signature record, or
    // minisign would be checking other contents than were signed.
    EXPECT_EQ(mktest::ReadFile(root_ / "signed").size() + 0,
              SignCheckFile((root_ / "fix.mpk").c_str(), nullptr, false).signedBytes);
    // A key made by mendpack signs with minisign, and minisign's public key file verifies.
    r = Run("mendpack keygen -q -o ours && minisign -S -s ours.key -m new/NEWS.TXT && "
            "minisign -V -p ours.pub -m new/NEWS.TXT");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A trust file of minisign's public key lets mendkit apply the patch.
    r = Run("cp minisign-plain.pub inst/mendkit.trust && cd inst && mendkit ../fix.mpk && cat APP.EXE");
    EXPECT_EQ(r.status, 0) << r.out;
    // The first line is mendkit's report of the replaced file, the second the new contents printed
    // by cat.
    EXPECT_EQ(r.out, " - .\\APP.EXE\napp 2\n");
}

TEST_F(SignCli, AnEncryptedKeyAsksForItsPasswordOnTheTerminal) {
    if (!HaveProgram("script")) GTEST_SKIP() << "script (util-linux) is not installed";
    const std::string keys = MENDKIT_TEST_KEYS;
    // "script" runs mendpack on a pseudo-terminal and passes the piped line on as if it were
    // typed. Its -e option hands on the exit status of mendpack, so a failed signing stops the
    // chain before the verify.
    const RunResult r = Run(
        "cp '" + keys + "/minisign-encrypted.key' '" + keys + "/minisign-encrypted.pub' . && "
        "chmod 600 minisign-encrypted.key && "
        "printf 'mendkit test\\n' | script -qec 'mendpack archive -o a.arc new/NEWS.TXT "
        "--sign minisign-encrypted.key' /dev/null && "
        "mendpack verify -k minisign-encrypted.pub a.arc");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Password of the secret key: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a.arc: signed by key ID "), std::string::npos) << r.out;
}

// ---- Signing a finished patch ----

// Names in `dir` that a failed run may have left: temporaries beside the file it signs.
std::vector<std::string> Leftovers(const fs::path& dir) {
    // Looks for ".part-" anywhere in the name and only in this one folder, not below it. Tests
    // compare the result with an empty list, so a failure prints the names that were left.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".part-") != std::string::npos)
            left.push_back(e.path().filename().string());
    return left;
}

// A vendor's keys, an unsigned patch fix.mpk from inst to new, and an installation "trusting"
// of inst's release that applies only what vendor.key signed.
class SignAfterwards : public SignCli {
protected:
    // The base class comes first: the commands here need the "inst" and "new" folders it writes.
    // The unsigned patch is kept in memory because tests sign fix.mpk in place and compare it with
    // this afterwards.
    void SetUp() override {
        SignCli::SetUp();
        const RunResult r = Run(
            "mendpack keygen -q -o vendor && mendpack keygen -q -o other && cd inst && "
            "mendpack patch -q -o ../fix.mpk -r APP.EXE ../new/APP.EXE ../new/NEWS.TXT && cd .. && "
            "mkdir trusting && cp inst/APP.EXE trusting/ && cp vendor.pub trusting/mendkit.trust");
        ASSERT_EQ(r.status, 0) << r.err;
        unsigned_ = ReadFile(root_ / "fix.mpk");
    }
    // Applies `patch` in a fresh copy of the trusting installation.
    RunResult ApplyTrusted(const std::string& patch) {
        // The copy is made afresh on each call, so an earlier application does not influence the
        // next and "trusting" stays at the old release. If mendkit refuses, its status is the
        // result and cat does not run.
        return Run("rm -rf t && cp -a trusting t && cd t && mendkit ../" + patch + " && cat APP.EXE");
    }
    Bytes unsigned_;
};

TEST_F(SignAfterwards, InPlaceOrToAnotherFileTheResultVerifiesAndApplies) {
    RunResult r = ApplyTrusted("fix.mpk");
    EXPECT_EQ(r.status, 6) << "unsigned: " << r.out;
    EXPECT_EQ(mktest::ReadText(root_ / "trusting/APP.EXE"), "app 1\n");

    // To -o: the input stays as it was; the copy is it and a signature.
    r = Run("mendpack sign fix.mpk -k vendor.key -o signed.mpk");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(" by key ID ")), "signed.mpk: signed");
    EXPECT_EQ(ReadFile(root_ / "fix.mpk"), unsigned_);
    const SignInfo copy = SignCheckFile((root_ / "signed.mpk").c_str(), nullptr, false);
    EXPECT_EQ(copy.status, SIGN_VALID) << copy.why;
    EXPECT_EQ(copy.signedBytes, unsigned_.size());
    // The comment names the output, not the fix.mpk that was read.
    EXPECT_NE(copy.trustedComment.find("\tfile:signed.mpk\thashed"), std::string::npos);
    r = ApplyTrusted("signed.mpk");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, " - .\\APP.EXE\n - .\\NEWS.TXT\napp 2\n");

    // In place: the same name, its mode kept, nothing left beside it.
    fs::permissions(root_ / "fix.mpk", fs::perms(0640));
    r = Run("mendpack sign -q fix.mpk -k vendor.key && mendpack verify -q -k vendor.pub fix.mpk && "
            "stat -c %a fix.mpk");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "640\n");
    EXPECT_EQ(Leftovers(root_.path()), std::vector<std::string>{});
    const Bytes inPlace = ReadFile(root_ / "fix.mpk");
    // The beginning of the signed file must equal the unsigned patch byte for byte, so signing in
    // place adds bytes at the end and alters none before.
    EXPECT_EQ(Bytes(inPlace.begin(), inPlace.begin() + static_cast<std::ptrdiff_t>(unsigned_.size())),
              unsigned_);
    r = ApplyTrusted("fix.mpk");
    EXPECT_EQ(r.status, 0) << r.out;

    // Signing again is refused; --force replaces the signature, and the bytes it signed are
    // the unsigned patch's, not the patch and its first signature.
    r = Run("mendpack sign fix.mpk -k other.key");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("fix.mpk: signed already, by key ID "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(--force replaces the signature)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(root_ / "fix.mpk"), inPlace);
    r = Run("mendpack sign --force fix.mpk -k other.key && mendpack verify -q -k other.pub fix.mpk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", in place of key ID "), std::string::npos) << r.out;
    // Had the new signature been put behind the old one, this count would be larger by the length
    // of the first signature record.
    EXPECT_EQ(SignCheckFile((root_ / "fix.mpk").c_str(), nullptr, false).signedBytes, unsigned_.size());
    EXPECT_EQ(ApplyTrusted("fix.mpk").status, 6) << "signed by a key the installation does not trust";

    // Standard input in, standard output out.
    r = Run("mendpack sign - -k vendor.key -o - < signed.mpk --force > piped.mpk && "
            "mendpack verify -q -k vendor.pub piped.mpk");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("standard output: signed by key ID "), std::string::npos) << r.err;
}

TEST_F(SignAfterwards, EncryptedKeysTakeTheirPasswordFromAFile) {
    const std::string keys = MENDKIT_TEST_KEYS;
    // The file "right" has a second line to show that only the first is taken as the password, and
    // "crlf" ends its line with a carriage return that must not become part of it. The trust file
    // is replaced too, so that "trusting" accepts the encrypted key's signatures.
    RunResult r = Run("cp '" + keys + "/minisign-encrypted.key' '" + keys + "/minisign-encrypted.pub' . && "
                      "chmod 600 minisign-encrypted.key && cp minisign-encrypted.pub trusting/mendkit.trust && "
                      "printf 'mendkit test\\nnot the password\\n' > right && printf 'mendkit tests\\n' > wrong && "
                      "printf 'mendkit test\\r\\n' > crlf && : > empty && chmod 600 right wrong crlf empty && "
                      "cp right readable && chmod 640 readable");
    ASSERT_EQ(r.status, 0) << r.err;
    // No terminal to ask on: the password must come from the file. (Each key opened takes
    // minisign's key derivation, seconds and a GiB of memory: the cases are few.)
    const std::string sign = "setsid mendpack sign -q -k minisign-encrypted.key ";
    struct Case {
        const char* name;
        std::string command;
        int status;
        const char* err;  // the start of the one error line
    };
    // The successful cases write to files of their own. The failing sign cases name fix.mpk
    // without -o and so would sign it in place, which makes the comparison after the loop show
    // that each stopped before writing.
    const Case cases[] = {
        {"sign, the right password", sign + "--password-file right fix.mpk -o a.mpk", 0, ""},
        {"a carriage return before the line end", sign + "--password-file crlf fix.mpk -o b.mpk", 0, ""},
        {"undo --sign", "cd inst && setsid mendpack undo -q ../fix.mpk -o ../d.mpk --sign "
                        "../minisign-encrypted.key --password-file ../right", 0, ""},
        {"the wrong password", sign + "--password-file wrong fix.mpk", 1,
         "mendpack: minisign-encrypted.key: wrong password, or a damaged secret key\n"},
        {"a password file its group may read", sign + "--password-file readable fix.mpk", 1,
         "mendpack: readable: password file may be read by its group or others (chmod 600 it)\n"},
        {"an empty password file", sign + "--password-file empty fix.mpk", 1,
         "mendpack: empty: no password on the first line of the password file\n"},
        {"no password file there", sign + "--password-file missing fix.mpk", 1,
         "mendpack: missing: No such file or directory\n"},
        {"a folder as password file", sign + "--password-file inst fix.mpk", 1,
         "mendpack: inst: password file is not a regular file\n"},
        {"diff --sign, a password file its group may read",
         "setsid mendpack diff -q -o e.mpk -r APP.EXE inst new --sign minisign-encrypted.key "
         "--password-file readable; s=$?; test ! -e e.mpk && exit $s", 1,
         "mendpack: readable: password file may be read by its group or others"},
    };
    for (const Case& c : cases) {
        r = Run(c.command);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // Compares only as many characters as the expected text has. For the cases that succeed
        // that text is empty, so this line checks nothing there.
        EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err) << c.name;
        // The password is never shown.
        EXPECT_EQ(r.err.find("mendkit test"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.out.find("mendkit test"), std::string::npos) << c.name << ": " << r.out;
    }
    EXPECT_EQ(ReadFile(root_ / "fix.mpk"), unsigned_);
    for (const char* file : {"a.mpk", "b.mpk", "d.mpk"}) {
        r = Run(std::string("mendpack verify -q -k minisign-encrypted.pub ") + file);
        EXPECT_EQ(r.status, 0) << file << ": " << r.err;
    }
    // This works because the setup command made the encrypted key's public half the trust file of
    // "trusting".
    EXPECT_EQ(ApplyTrusted("a.mpk").status, 0);
}

TEST_F(SignAfterwards, AFailedSignLeavesTheFileByteForByte) {
    // A patch larger than the file size limit below; a signed one whose header changed
    // afterwards (in bytes no block checksum covers), and an unsigned one whose block did.
    WriteFile(root_ / "new/BIG.BIN", Pattern(40000, 7, false));
    // Offset 271 is the last byte of the patch header and 300 lies behind it, inside the first
    // record. The first change is made after signing, the second to a patch that was never signed,
    // so one must be caught by the signature and the other by the block.
    RunResult r = Run("cd inst && mendpack patch -q -o ../big.mpk -r APP.EXE ../new/BIG.BIN && cd .. && "
                      "mendpack sign -q fix.mpk -k vendor.key -o changed.mpk && "
                      "printf '\\1' | dd of=changed.mpk bs=1 seek=271 conv=notrunc status=none && "
                      "mendpack sign -q fix.mpk -k vendor.key -o signed.mpk && "
                      "cp fix.mpk damaged.mpk && printf x | dd of=damaged.mpk bs=1 seek=300 conv=notrunc status=none && "
                      "ln -s fix.mpk link.mpk && printf 'text\\n' > text.mpk && cp vendor.pub pub.key && chmod 600 pub.key");
    ASSERT_EQ(r.status, 0) << r.err;
    struct Case {
        const char* name;
        const char* file;  // what is to stay as it is
        std::string command;
        const char* err;
    };
    // Ignoring XFSZ matters in the first case: the signal would otherwise kill mendpack at the
    // size limit, and it could neither report the failed write nor clean up. The case with --force
    // shows that the option replaces only a signature that still verifies; one that does not is
    // refused, since signing anew would hide the change.
    const Case cases[] = {
        // Writing the copy fails part way: the file size limit makes write fail (EFBIG).
        {"the copy cannot be written", "big.mpk",
         "trap '' XFSZ; ulimit -f 4; mendpack sign big.mpk -k vendor.key", "big.mpk: cannot write: "},
        {"signed already", "signed.mpk", "mendpack sign signed.mpk -k other.key", "signed already"},
        {"changed after signing", "changed.mpk", "mendpack sign --force changed.mpk -k vendor.key",
         "changed.mpk: signature does not verify: "},
        {"damaged", "damaged.mpk", "mendpack sign damaged.mpk -k vendor.key", "damaged.mpk: damaged at offset "},
        {"no patch", "text.mpk", "mendpack sign text.mpk -k vendor.key", "text.mpk: neither a patch nor an archive"},
        {"a link, in place", "link.mpk", "mendpack sign link.mpk -k vendor.key",
         "link.mpk: is not a regular file; give the signed copy a name with -o"},
        {"a public key", "fix.mpk", "mendpack sign fix.mpk -k pub.key", "pub.key: not a secret key"},
    };
    for (const Case& c : cases) {
        const Bytes before = ReadFile(root_ / c.file);
        // Reading follows a link, so equal contents alone would not show that the link had been
        // replaced by a regular file.
        const bool link = fs::is_symlink(root_ / c.file);
        r = Run(c.command);
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(ReadFile(root_ / c.file), before) << c.name;
        EXPECT_EQ(fs::is_symlink(root_ / c.file), link) << c.name;
        // A temporary file made before the failure must be gone as well, even when the disk write
        // itself was what failed.
        EXPECT_EQ(Leftovers(root_.path()), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(SignAfterwards, CommandLineErrors) {
    struct Case {
        const char* command;
        int status;
        const char* err;
    };
    // Status 2 marks a command line that is incomplete or contradicts itself, 1 a well-formed one
    // that cannot be carried out, such as a missing file or a folder given as the patch.
    const Case cases[] = {
        {"mendpack sign -k vendor.key", 2, "file is required"},
        {"mendpack sign fix.mpk", 2, "--key is required"},
        {"mendpack sign fix.mpk -k vendor.key --password-file", 2, "--password-file"},
        {"mendpack sign - -k vendor.key < fix.mpk", 1, "standard input: is signed into a file of its own: give it with -o"},
        {"mendpack sign missing.mpk -k vendor.key", 1, "missing.mpk: No such file or directory"},
        {"mendpack sign inst -k vendor.key", 1, "inst: is a directory"},
        {"mendpack sign fix.mpk -k vendor.key -o 'a\\b.mpk'", 1, "names with backslashes cannot be used"},
        {"mendpack sign fix.mpk -k missing.key", 1, "missing.key: No such file or directory"},
        {"mendpack archive -o x.arc new/NEWS.TXT --password-file vendor.key", 2,
         "--password-file requires --sign"},
    };
    for (const Case& c : cases) {
        const RunResult r = Run(c.command);
        EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.command << ": " << r.err;
    }
    // None of the refused commands may have signed fix.mpk in place, and the archive whose options
    // were rejected must not have been started.
    EXPECT_EQ(ReadFile(root_ / "fix.mpk"), unsigned_);
    EXPECT_FALSE(fs::exists(root_ / "x.arc"));
}

}  // namespace
