// The OpenSSL handles this program holds, each with its free function.
// Header only: included by the components that link OpenSSL.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "base/c_handle.h"

namespace corvanta::base::openssl {

using Bio = CHandle<BIO, BIO_free>;
using Bignum = CHandle<BIGNUM, BN_free>;
using DecoderCtx = CHandle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;
using EncoderCtx = CHandle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using MdCtx = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;
using Pkey = CHandle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = CHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace corvanta::base::openssl
