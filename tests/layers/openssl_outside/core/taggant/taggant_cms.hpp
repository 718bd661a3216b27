#pragma once
// A taggant header that reaches past the crypto layer into OpenSSL: the
// check must refuse it.
#include "core/crypto/openssl/cms.hpp"
#include <openssl/cms.h>
