/*
 * Derives one signing key pair from a computed seed on the first call and gives later callers the
 * same object.
 */
#include "fuzz/signing_key.h"

#include <sodium.h>

#include <cstring>

#include "fuzz/workspace.h"

namespace fuzz {

const SignSecretKey& SigningKey() {
    static const SignSecretKey& key = [] () -> const SignSecretKey& {
        static SignSecretKey k;
        // sodium_init returns 1 when the library is already set up, so only a negative result
        // counts.
        if (sodium_init() < 0) Broken("libsodium cannot start");
        unsigned char seed[crypto_sign_SEEDBYTES];
        for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        crypto_sign_seed_keypair(pk, k.key, seed);
        std::memcpy(k.id, "fuzzkey!", sizeof k.id);
        return k;
    }();
    return key;
}

}  // namespace fuzz
