// The key the signature target trusts and its seeds are signed with.
#pragma once

#include "sign/mendsign.h"

namespace fuzz {

// Made from a fixed seed, so that every build makes the same one.
const SignSecretKey& SigningKey();

}  // namespace fuzz
