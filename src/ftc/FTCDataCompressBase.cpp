/*
 * Keeps one zeroed work buffer: a request that fits clears and reuses it, a larger one replaces
 * it, and a size of 0 or below changes nothing.
 */
#include "ftc/FTCDataCompressBase.h"

#include <cstring>

FTCDataCompressBase::~FTCDataCompressBase() { delete[] m_pBuffer; }

bool FTCDataCompressBase::PrepareBuffer(int size) {
    if (size <= 0)
        return true;
    const uint32_t want = static_cast<uint32_t>(size);
    if (m_pBuffer && m_nBufferSize >= want) {
        std::memset(m_pBuffer, 0, m_nBufferSize);
        return true;
    }
    delete[] m_pBuffer;
    m_pBuffer = new char[want]();
    m_nBufferSize = want;
    return true;
}
