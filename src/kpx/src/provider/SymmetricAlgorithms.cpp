// Rows of the symmetric family: block and stream ciphers, MACs, secret-key
// generators and factories, and the IV and RC2 parameter objects. This
// file belongs to the symmetric family; the core only calls it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1

#include <cryptopp/arc4.h>
#include <cryptopp/dmac.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md2.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>

#include "provider/AlgorithmTable.h"
#include "provider/KPXDmac.h"
#include "provider/KPXMacImpl.h"
#include "provider/SecretKeyFactories.h"
#include "provider/SecretKeyGenerator.h"
#include "provider/SymmetricBlockCipher.h"
#include "provider/SymmetricParameters.h"
#include "provider/SymmetricStreamCipher.h"

namespace cryptoapi
{

namespace
{

template <class BC> void addBlockCipherFamily(AlgorithmTable &table, const std::string &family)
{
    table.add<SymmetricBlockCipher<CryptoPP::ECB_Mode, BC>>(Provider::CIPHER, family + "/ECB");
    table.add<SymmetricBlockCipher<CryptoPP::CBC_Mode, BC>>(Provider::CIPHER, family + "/CBC");
    table.add<SymmetricBlockCipher<CryptoPP::OFB_Mode, BC>>(Provider::CIPHER, family + "/OFB");
    table.add<SymmetricBlockCipher<CryptoPP::CFB_Mode, BC>>(Provider::CIPHER, family + "/CFB");
}

using AesKeys = VariableLengthKeyGenerator<128, 128, 256, 64>;
using Rc2Keys = VariableLengthKeyGenerator<128, 8, 1024, 1>;
using Arc4Keys = VariableLengthKeyGenerator<128, 8, 2048, 1>;
using Rc5Keys = VariableLengthKeyGenerator<128, 8, 2040, 1>;

} // namespace

void registerSymmetricAlgorithms(AlgorithmTable &table)
{
    addBlockCipherFamily<CryptoPP::DES>(table, "DES");
    addBlockCipherFamily<CryptoPP::DES_EDE2>(table, "DES2");
    addBlockCipherFamily<CryptoPP::DES_EDE3>(table, "DES3");
    addBlockCipherFamily<CryptoPP::Rijndael>(table, "AES");
    table.add<SymmetricBlockCipher<CryptoPP::CTR_Mode, CryptoPP::Rijndael>>(Provider::CIPHER, "AES/CTR");
    addBlockCipherFamily<CryptoPP::RC2>(table, "RC2");
    addBlockCipherFamily<CryptoPP::RC5>(table, "RC5");
    table.add<SymmetricStreamCipher<CryptoPP::Weak1::ARC4>>(Provider::CIPHER, "ARC4");

    table.add<KPXMacImpl<CryptoPP::DMAC<CryptoPP::DES>>>(Provider::MAC, "MAC-DES");
    // Crypto++'s DMAC keys triple DES beyond its one-block subkeys; ours
    // derives them at full length and agrees with it where a block suffices.
    table.add<KPXMacImpl<symmetric::Dmac<CryptoPP::DES_EDE2>>>(Provider::MAC, "MAC-DES2");
    table.add<KPXMacImpl<symmetric::Dmac<CryptoPP::DES_EDE3>>>(Provider::MAC, "MAC-DES3");
    table.add<KPXMacImpl<CryptoPP::DMAC<CryptoPP::RC2>>>(Provider::MAC, "MAC-RC2");
    table.add<KPXMacImpl<CryptoPP::DMAC<CryptoPP::RC5>>>(Provider::MAC, "MAC-RC5");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::SHA1>>>(Provider::MAC, "HMAC-SHA1");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::SHA256>>>(Provider::MAC, "HMAC-SHA256");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::SHA384>>>(Provider::MAC, "HMAC-SHA384");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::SHA512>>>(Provider::MAC, "HMAC-SHA512");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::SHA224>>>(Provider::MAC, "HMAC-SHA224");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::RIPEMD128>>>(Provider::MAC, "HMAC-RIPEMD128");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::RIPEMD160>>>(Provider::MAC, "HMAC-RIPEMD160");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::RIPEMD256>>>(Provider::MAC, "HMAC-RIPEMD256");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::RIPEMD320>>>(Provider::MAC, "HMAC-RIPEMD320");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::Weak1::MD2>>>(Provider::MAC, "HMAC-MD2");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::Weak1::MD4>>>(Provider::MAC, "HMAC-MD4");
    table.add<KPXMacImpl<CryptoPP::HMAC<CryptoPP::Weak1::MD5>>>(Provider::MAC, "HMAC-MD5");

    table.addKeyGenerator<DesKeyGenerator<64>>("DES");
    table.addKeyGenerator<Des3KeyGenerator<128>>("DES2");
    table.addKeyGenerator<Des3KeyGenerator<192>>("DES3");
    table.addKeyGenerator<AesKeys>("AES");
    table.addKeyGenerator<Rc2Keys>("RC2");
    table.addKeyGenerator<Arc4Keys>("ARC4");
    table.addKeyGenerator<Rc5Keys>("RC5");

    table.addSecretKeyFactory<VariableLengthSecretKeyFactory<128, 128, 256, 64>>("AES");
    table.addSecretKeyFactory<VariableLengthSecretKeyFactory<128, 8, 1024, 1>>("RC2");
    table.addSecretKeyFactory<VariableLengthSecretKeyFactory<128, 8, 2048, 1>>("ARC4");
    table.addSecretKeyFactory<VariableLengthSecretKeyFactory<128, 8, 2040, 1>>("RC5");
    table.addSecretKeyFactory<FixedLengthSecretKeyFactory<64>>("DES");
    table.addSecretKeyFactory<FixedLengthSecretKeyFactory<128>>("DES2");
    table.addSecretKeyFactory<FixedLengthSecretKeyFactory<192>>("DES3");

    table.add<IVAlgorithmParameters>(Provider::ALGORITHM_PARAMETERS, "DES");
    table.add<RC2AlgorithmParameters>(Provider::ALGORITHM_PARAMETERS, "RC2");
}

} // namespace cryptoapi
