// Fuzz target: the signature record and the key formats over arbitrary bytes.
//
// The input is taken as a signed file (checked against the target's own key, whole and by
// parsing its end only, and through mendkit's trust step with a trust file of that key) and as
// the text of public and secret key files.
//
// What must hold besides "no crash, no leak, no undefined behaviour":
// - parsing the end alone and checking the whole file agree on whether a record is there;
// - a file the check finds signed by the trusted key is granted by the trust step, and only
//   then, and its signed bytes stop before the record;
// - the trust step's private copy holds the very bytes of the input.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "sign/mendsign.h"
#include "fuzz/signing_key.h"
#include "fuzz/workspace.h"

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

struct Setup {
    std::string input, trust;
    std::vector<SignPublicKey> keys;
};

const Setup& Prepare() {
    static const Setup setup = [] {
        fuzz::Workspace& ws = fuzz::Workspace::Get();
        Setup s;
        s.input = ws.Path("signed");
        s.trust = ws.Path("mendkit.trust");
        s.keys = {fuzz::SigningKey().Public()};
        const std::string text = SignPublicKeyText(s.keys[0]);
        if (!fuzz::WriteFile(s.trust, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
            fuzz::Broken("cannot write the trust file");
        ::chmod(s.trust.c_str(), 0644);
        return s;
    }();
    return setup;
}

bool Present(SignStatus s) { return s != SIGN_UNSIGNED && s != SIGN_UNREADABLE; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return 0;
    const Setup& s = Prepare();
    if (!fuzz::WriteFile(s.input, data, size)) fuzz::Broken("cannot write the input");

    const SignInfo whole = SignCheckFile(s.input.c_str(), &s.keys, false);
    const SignInfo end = SignCheckFile(s.input.c_str(), nullptr, true);
    if (whole.status == SIGN_UNREADABLE || end.status == SIGN_UNREADABLE)
        fuzz::Broken("cannot read the input");
    if (Present(whole.status) != Present(end.status)) fuzz::Broken("parsing and checking disagree");
    if ((whole.status == SIGN_TRUSTED || whole.status == SIGN_UNTRUSTED) && end.status != SIGN_VALID)
        fuzz::Broken("a signature that verifies does not parse");
    if (Present(whole.status) && whole.signedBytes >= size) fuzz::Broken("signed bytes past the record");

    SignPrivateCopy copy;
    const SignTrustOutcome trust = SignTrustPatch(s.input.c_str(), s.trust.c_str(), &copy);
    if ((trust == SIGN_TRUST_GRANTED) != (whole.status == SIGN_TRUSTED))
        fuzz::Broken("the trust step and the check disagree");
    if (trust == SIGN_TRUST_GRANTED && fuzz::ReadFile(copy.Name()) !=
                                           std::vector<std::uint8_t>(data, data + size))
        fuzz::Broken("the private copy differs from the input");

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<SignPublicKey> keys;
    SignParsePublicKeys(text, &keys, nullptr);
    SignSecretKey secret;
    SignParseSecretKey(text, nullptr, nullptr, &secret, nullptr);
    return 0;
}
