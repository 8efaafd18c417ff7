#include "ftc/FTCDataCompressZlib.h"

#include <zlib.h>

#include <cstring>

#include "common/Logger.h"

bool FTCDataCompressZlib::CompressData(int inLen, const char* in, int outCap, char* out,
                                       int* outLen) {
    if (inLen < 0 || outCap < 0 || (inLen > 0 && !in) || !out || !outLen)
        return false;
    PrepareBuffer(inLen);
    uLongf produced = m_pBuffer ? m_nBufferSize : 0;
    // A buffer the size of the input is enough: a result that does not fit
    // is longer than the block and the block goes raw anyway.
    const int rc = compress(reinterpret_cast<Bytef*>(m_pBuffer ? m_pBuffer : out), &produced,
                            reinterpret_cast<const Bytef*>(in), static_cast<uLong>(inLen));
    if (!m_pBuffer && rc == Z_OK)
        return false;  // nothing to compress into: 0 bytes never compress
    if (rc != Z_OK) {
        LOG_ERROR("compress error, type({}) error({}), insize:{}, outsize:{}", m_nType, rc, inLen,
                  outCap);
        return false;
    }
    if (produced > static_cast<uLongf>(outCap) || produced > static_cast<uLongf>(inLen))
        return false;
    std::memset(out, 0, static_cast<size_t>(outCap));
    std::memcpy(out, m_pBuffer, produced);
    *outLen = static_cast<int>(produced);
    return true;
}
