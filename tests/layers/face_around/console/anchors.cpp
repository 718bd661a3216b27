// A face that reaches around the analysis layer for the crypto layer.
#include "core/analysis/analysis.hpp"
#include "core/crypto/openssl/x509_store.hpp"
